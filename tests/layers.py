#!/usr/bin/env python3
"""Checks that every folder of src/ includes only the folders it builds on.

Each folder is a layer; an #include "folder/file.h" from a file in folder A
is allowed only when that folder is listed for A below. The table is also the
one place that says which layer may call which: pki's layers from DER and
PEM at the bottom to issuance at the top, the command-line framework beside
them, the commands joining both, and main over everything.

Usage: layers.py SRC_DIR
"""
import re
import sys
from pathlib import Path

# Folder -> the folders its files may include (its own always included).
ALLOWED = {
    "base": [],
    "pki/der": ["base"],
    "pki/pem": ["base"],
    "pki/files": ["base"],
    "pki/ossl": ["base"],
    "pki/rsa": ["base", "pki/der", "pki/ossl"],
    "pki/x509": ["base", "pki/der", "pki/ossl", "pki/rsa"],
    "pki": ["base", "pki/der", "pki/pem", "pki/files", "pki/ossl", "pki/rsa", "pki/x509"],
    # The framework's core (command tree, flags, parsing, lookup) knows
    # nothing of help pages or completion; both build on the core, and the
    # help command completes its words through the completion request.
    "cli/completion": ["base", "cli"],
    "cli/help": ["base", "cli", "cli/completion"],
    "cli": ["base"],
    "cmd": ["base", "cli", "cli/help", "cli/completion", "pki", "pki/der", "pki/pem",
            "pki/files", "pki/ossl", "pki/rsa", "pki/x509"],
    ".": ["base", "cmd"],
}
# The framework's entry point assembles the tree with its built-in commands,
# so it alone sees every folder of the framework.
ENTRY_POINTS = {
    "cli/cli.h": ["base", "cli/help", "cli/completion"],
    "cli/cli.cpp": ["base", "cli/help", "cli/completion"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    src = Path(sys.argv[1])
    failures = []
    seen_folders = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(src).as_posix()
        folder = str(Path(relative).parent.as_posix())
        seen_folders.add(folder)
        if folder not in ALLOWED:
            failures.append(f"{relative}: the folder {folder} has no entry in the table of layers")
            continue
        allowed = {folder, *ALLOWED[folder], *ENTRY_POINTS.get(relative, [])}
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = str(Path(included).parent.as_posix())
            if not (src / included).is_file():
                failures.append(f"{relative}: includes {included}, which is not a file of src/")
            elif target not in allowed:
                failures.append(f"{relative}: includes {included}, but {folder} may include only "
                                + ", ".join(sorted(allowed)))
    for folder in sorted(set(ALLOWED) - seen_folders):
        failures.append(f"the table lists {folder}, which holds no source file")
    for failure in failures:
        print(failure)
    print(f"{len(failures)} include(s) out of place" if failures else "every include follows the layers")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
