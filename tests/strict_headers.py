#!/usr/bin/env python3
"""Compiles every source file of src/ against the system headers as POSIX
declares them (-U_GNU_SOURCE -D_XOPEN_SOURCE=700) and with the POSIX
fallbacks of the platform seam, so that no call, constant or field outside
POSIX.1-2008 and its XSI option is used where a macOS or BSD build would
not find it.

libstdc++ itself wants glibc's extensions and reports errors in its own
headers under these macros; only the diagnostics in the project's own files
count. (glibc declares some Linux calls, getrandom among them, whatever the
macros say: tests/platform_names.py catches those by name.)

Usage: strict_headers.py COMPILER SRC_DIR [INCLUDE_DIR...]
"""
import concurrent.futures
import os
import re
import subprocess
import sys
from pathlib import Path

FLAGS = ["-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wpedantic",
         "-U_GNU_SOURCE", "-D_XOPEN_SOURCE=700", "-DPEMWRIGHT_POSIX_FALLBACKS"]


def diagnostics(compiler, src, includes, source):
    result = subprocess.run([compiler, *FLAGS, f"-I{src}", *(f"-I{d}" for d in includes),
                             str(source)], capture_output=True, text=True)
    own = re.compile(r"^(" + re.escape(str(src))
                     + r"/[^:]+:\d+:\d+: (?:fatal error|error|warning): .*)$", re.M)
    return own.findall(result.stderr)


def main() -> int:
    compiler, src = sys.argv[1], Path(sys.argv[2]).resolve()
    includes = sys.argv[3:]
    sources = sorted(src.rglob("*.cpp"))
    found = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for lines in pool.map(lambda s: diagnostics(compiler, src, includes, s), sources):
            found.extend(lines)
    found = sorted(set(found))
    for line in found:
        print(line)
    print(f"{len(found)} diagnostic(s) in the project's files under POSIX headers" if found
          else f"{len(sources)} files compile under POSIX headers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
