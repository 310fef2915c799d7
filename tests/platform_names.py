#!/usr/bin/env python3
"""Checks that the calls, flags and paths that exist only on Linux appear in
the platform seam (src/base/platform.h and platform.cpp) and nowhere else in
src/, so that every one of them has its POSIX fallback beside it.

A name counts wherever it stands, comments included: a comment that names
a Linux-only call usually sits beside a use of it.

Usage: platform_names.py SRC_DIR
"""
import re
import sys
from pathlib import Path

SEAM = {"base/platform.h", "base/platform.cpp"}

# Each name, as a pattern, with what it stands for.
LINUX_ONLY = [
    (r"\bgetrandom\b", "getrandom"),
    (r"\bSYS_\w*", "a system call number (SYS_)"),
    (r"\bsyscall\s*\(", "a raw system call (syscall()"),
    (r"\brenameat2\b", "renameat2"),
    (r"\bO_PATH\b", "O_PATH"),
    (r"\bMADV_\w*", "a madvise advice (MADV_)"),
    (r"/proc/", "a path under /proc/"),
]


def main() -> int:
    src = Path(sys.argv[1])
    failures = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        if relative in SEAM:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for pattern, what in LINUX_ONLY:
                if re.search(pattern, line):
                    failures.append(f"{relative}:{number}: {what} outside src/base/platform.*: "
                                    f"{line.strip()}")
    for failure in failures:
        print(failure)
    print(f"{len(failures)} Linux-only name(s) outside the platform seam" if failures
          else "every Linux-only name is in the platform seam")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
