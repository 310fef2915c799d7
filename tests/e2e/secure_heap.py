"""End-to-end checks of the secure heap that holds the secret numbers of a
run's keys: the program sets it up at start, marked to be left out of core
dumps and locked in memory, and a run whose heap cannot be locked goes on as
usual and says nothing about it."""

import ctypes
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from emulation import STRACE, not_emulated  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "pemwright"
TIMEOUT = 120  # seconds; a bound for one run, far above its real cost
CAP_IPC_LOCK = 14
PR_CAPBSET_DROP = 24

# The lock on the heap (the one call that locks memory in a run) and the
# mark that leaves the same memory out of core dumps.
LOCK = re.compile(r"mlock2?\((0x[0-9a-f]+), (\d+)(?:, MLOCK_ONFAULT)?\) = (-?\d+)")
DONTDUMP = "madvise({}, {}, MADV_DONTDUMP) = 0"


def traced_env():
    """LeakSanitizer, in a sanitizer build, refuses to run under ptrace."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, TZ="UTC", ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")


def strace_works():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True,
                           timeout=TIMEOUT)
    return probe.returncode == 0


def no_locked_memory():
    """In the child: no memory may be locked, also not by root, which loses
    the capability to lock beyond the limit when it runs the program."""
    resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_CAPBSET_DROP, CAP_IPC_LOCK, 0, 0, 0) != 0:
            os._exit(99)


@not_emulated(STRACE)
class SecureHeapTest(unittest.TestCase):
    def setUp(self):
        if not strace_works():
            self.skipTest("strace cannot run here")
        self.dir = tempfile.mkdtemp(prefix="pemwright-heap-")
        self.addCleanup(shutil.rmtree, self.dir)

    def issue(self, name, preexec_fn=None):
        """Runs `issuer` under strace; returns the heap's size and whether its
        lock succeeded, after checking that the run made its pair quietly."""
        trace = os.path.join(self.dir, name + ".trace")
        result = subprocess.run(["strace", "-qq", "-f", "-o", trace, "-e", "trace=madvise,mlock,mlock2",
                                 PROGRAM, "issuer", "-n", name, "-o", self.dir],
                                capture_output=True, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn,
                                env=traced_env(), timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, b"")
        for suffix in (".cert.pem", ".key.pem"):
            self.assertGreater(os.path.getsize(os.path.join(self.dir, name + suffix)), 0)
        with open(trace) as f:
            text = f.read()
        locks = LOCK.findall(text)
        self.assertEqual(len(locks), 1, text)
        address, size, status = locks[0]
        self.assertGreaterEqual(int(size), 65536)
        self.assertIn(DONTDUMP.format(address, size), text)
        return int(size), status == "0"

    def test_heap_is_locked_and_left_out_of_core_dumps(self):
        if resource.getrlimit(resource.RLIMIT_MEMLOCK)[0] < 1 << 20 and os.geteuid() != 0:
            self.skipTest("RLIMIT_MEMLOCK too small to lock the heap")
        _, locked = self.issue("locked")
        self.assertTrue(locked)

    def test_run_without_locked_memory_goes_on_silently(self):
        _, locked = self.issue("unlocked", preexec_fn=no_locked_memory)
        self.assertFalse(locked)


if __name__ == "__main__":
    unittest.main(verbosity=2)
