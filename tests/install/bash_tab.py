"""Types a line into an interactive bash in a pseudo-terminal, presses TAB
one or more times and prints what readline did: the list that bash drew, if
any, and then "BUFFER:" with the line as completion left it.

    bash_tab.py RCFILE LINE TABS

RCFILE is bash's start-up file: it sets the prompt to "PROMPT> " and binds
Control-T to print "BUFFER:" and the line, then "MARK". Every read gives up
after 20 seconds.
"""
import os
import pty
import re
import select
import signal
import sys
import time

TIMEOUT = 20


def read_until(fd, marker, deadline):
    data = b""
    while marker not in data:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(left, 0))
        if not ready:
            sys.exit(f"timed out waiting for {marker!r}; the terminal showed {data!r}")
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            sys.exit(f"bash ended before {marker!r}; the terminal showed {data!r}")
        data += chunk
    return data


def main():
    rcfile, line, tabs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "dumb"
        os.execvp("bash", ["bash", "--noprofile", "--rcfile", rcfile, "-i"])
    deadline = time.monotonic() + TIMEOUT
    try:
        read_until(fd, b"PROMPT> ", deadline)
        # Readline takes the keys one at a time, in order, and finishes each
        # completion before it reads the next key, so they are typed at once
        # and the Control-T that follows reports the line after the last TAB.
        os.write(fd, line.encode() + b"\t" * tabs + b"\x14")
        screen = read_until(fd, b"MARK", deadline).decode(errors="replace")
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    screen = re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]|[\r\a]", "", screen)
    lines = [text if text.startswith("BUFFER:") else text.rstrip() for text in screen.split("\n")]
    # The typed line is echoed first; what follows it is completion's work.
    out = [text for text in lines[1:] if text and not text.startswith("PROMPT> ") and text != "MARK"]
    print("\n".join(out))


main()
