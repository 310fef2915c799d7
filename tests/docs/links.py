"""Checks the links between the README and the pages of docs/.

Every relative link in README.md and docs/*.md must name a file that exists
(and, with a #fragment, a heading of that file), and the README must link
every page of docs/, so that no page is left where no reader finds it.

    links.py SOURCE_DIR
"""
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```")


def prose(path):
    """The lines of a Markdown file outside its fenced code blocks."""
    lines, fenced = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
            elif not fenced:
                lines.append(line)
    return lines


def anchors(path):
    """The fragments that the headings of a Markdown file give, as GitHub makes them."""
    result = set()
    for line in prose(path):
        m = re.match(r"^#+\s+(.*?)\s*$", line)
        if m:
            text = re.sub(r"[^\w\- ]", "", m.group(1).lower())
            result.add(text.replace(" ", "-"))
    return result


def main():
    source = os.path.abspath(sys.argv[1])
    docs = os.path.join(source, "docs")
    pages = sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    failures = []
    readme_targets = set()
    for path in [os.path.join(source, "README.md")] + pages:
        for line in prose(path):
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue  # another site: not checked offline
                file_part, _, fragment = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                where = os.path.relpath(path, source)
                if not os.path.isfile(resolved):
                    failures.append(f"{where}: link to {target}: no such file")
                elif fragment and fragment not in anchors(resolved):
                    failures.append(f"{where}: link to {target}: no such heading")
                if path.endswith("README.md"):
                    readme_targets.add(resolved)
    for page in pages:
        if page not in readme_targets:
            failures.append(f"README.md: no link to docs/{os.path.basename(page)}")
    for failure in failures:
        print(failure)
    print(f"{len(pages) + 1} files, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
