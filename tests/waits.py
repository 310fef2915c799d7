"""Waiting on what a process under test does, for the end-to-end checks:
each wait ends on the event itself, and its deadline, far above the wait's
real length, only bounds a wait for an event that must come."""

import os
import re
import select
import time


def wait_until(condition, what, seconds=120):
    """Polls `condition` until it gives a true value, which it returns."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.001)


def wait_for_line(process, pattern, seconds=120):
    """Reads the process's standard output (a pipe) until it matches
    `pattern`, a regular expression in multi-line mode; fails after
    `seconds` or when the output ends. Returns what was read and the match."""
    deadline = time.monotonic() + seconds
    seen = b""
    fd = process.stdout.fileno()
    while True:
        text = seen.decode(errors="replace")
        found = re.search(pattern, text, re.MULTILINE)
        if found:
            return text, found
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {pattern!r} within {seconds} s: {text}")
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError(f"the process ended before {pattern!r}: {text}")
            seen += chunk
