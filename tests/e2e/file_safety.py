"""End-to-end checks of how the program leaves its output files: a run
replaces both with a matching new pair or changes nothing, whatever fault
it meets, however many runs race on the same names and wherever a run is
killed; and how it treats its standard descriptors."""

import contextlib
import ctypes
import os
import random
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from output_files import pair_matches, read, temporaries  # noqa: E402
from emulation import EMULATOR  # noqa: E402
from waits import wait_until  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "pemwright"
TIMEOUT = 120  # seconds; a bound for any one run, far above its real cost
CAP_DAC_OVERRIDE = 1
PR_CAPBSET_DROP = 24


def run(args, cwd, preexec_fn=None, stdout=subprocess.PIPE, env=None):
    return subprocess.run([PROGRAM, *args], cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, preexec_fn=preexec_fn,
                          env=env or dict(os.environ, TZ="UTC"), timeout=TIMEOUT)


def traced_env():
    """The environment for a program run under strace. LeakSanitizer, in a
    sanitizer build, refuses to run under ptrace and would abort the run."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, TZ="UTC",
                ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")


def drop_dac_override():
    """In the child: root loses the right to write what its mode bits deny."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0:
        os._exit(99)


def file_size_limit(size):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


def close_fds(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


KEY, CERT = "name.key.pem", "name.cert.pem"
# Standard error of a run that ends well: nothing, or the one line of a run
# that waited for another's lock.
WAITING = (r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d waiting for another process to release the "
           r"lock on \S+ \(\S+/\.pemwright\.lock\)\n)?$")
# How long strace holds a rename at its entry for a kill to land before it:
# far above any wait for the trace, and a bound on the tracer's life after
# the kill.
HELD_RENAME_S = 60


def trace_text(log):
    """What strace has logged so far ("" before it has opened the log)."""
    try:
        return read(log).decode(errors="replace")
    except FileNotFoundError:
        return ""


def traced_calls(trace):
    """The calls that an strace log shows begun, one a line."""
    return re.findall(r"^\d+ +(?:write|rename\w*)\(", trace, re.MULTILINE)


def renames(trace):
    """The renames in an strace log, in order: (the new name, the result),
    where the result is None for a call that has not returned, or never did
    ("= ?" when the process died in it)."""
    calls, open_calls = [], {}
    for line in trace.splitlines():
        pid, _, rest = line.partition(" ")
        rest = rest.lstrip(" ")
        begun = re.match(r"rename\w*\((.*)", rest)
        if begun:
            names = re.findall(r'"((?:[^"\\]|\\.)*)"', begun.group(1))
            if len(names) < 2:
                continue  # a line the tracer is still writing
            result = re.search(r"\) = (-?\d+)", rest)
            calls.append((names[1], int(result.group(1)) if result else None))
            if not result:
                open_calls[pid] = len(calls) - 1
            continue
        resumed = re.match(r"<\.\.\. rename\w* resumed>.*\) = (-?\d+)", rest)
        if resumed and pid in open_calls:
            index = open_calls.pop(pid)
            calls[index] = (calls[index][0], int(resumed.group(1)))
    return calls


def mode_bits_hold():
    """Whether a write that the mode bits forbid fails for this caller
    (root passes them unless its capability is dropped)."""
    probe = tempfile.mkdtemp(prefix="pemwright-probe-")
    try:
        os.chmod(probe, 0o555)
        preexec = drop_dac_override if os.geteuid() == 0 else None
        result = subprocess.run(["/bin/sh", "-c", "echo > x"], cwd=probe, preexec_fn=preexec,
                                capture_output=True, timeout=30)
        return result.returncode != 0
    finally:
        os.chmod(probe, 0o755)
        shutil.rmtree(probe)


class Row:
    """One fault: `setup(out)` prepares the output directory, which holds a
    good pair `name.*.pem` beforehand, and may return a reason to skip.
    `error` is the expected text, or None when the run must succeed."""

    def __init__(self, name, setup, error, args=("issuer", "-o", "out"), preexec_fn=None,
                 check=None, stderr_closed=False):
        self.name, self.setup, self.error, self.args = name, setup, error, args
        self.preexec_fn, self.check, self.stderr_closed = preexec_fn, check, stderr_closed


class FileSafety(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.seed = tempfile.mkdtemp(prefix="pemwright-seed-")
        result = run(["issuer", "-o", "."], cwd=cls.seed)
        assert result.returncode == 0, result.stderr
        cls.old_cert = read(os.path.join(cls.seed, "name.cert.pem"))
        cls.old_key = read(os.path.join(cls.seed, "name.key.pem"))
        cls.mode_bits_hold = mode_bits_hold()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.seed)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pemwright-safety-")
        self.out = os.path.join(self.work, "out")
        self.mounts = []

    def tearDown(self):
        self.empty_work()
        os.rmdir(self.work)

    def empty_work(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", mount], capture_output=True, timeout=30)
        self.mounts = []
        for root, dirs, _ in os.walk(self.work):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        for name in os.listdir(self.work):
            path = os.path.join(self.work, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def put_old_pair(self, directory):
        for name, data, mode in (("name.cert.pem", self.old_cert, 0o644),
                                 ("name.key.pem", self.old_key, 0o600)):
            path = os.path.join(directory, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)

    def mount_tmpfs(self, path, size):
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=755", "tmpfs",
                                 path], capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            return "cannot mount a tmpfs here: " + result.stderr.strip()
        self.mounts.append(path)
        return None

    # -- the fault table ----------------------------------------------------

    def fault_rows(self):
        out = self.out
        cert, key = os.path.join(out, "name.cert.pem"), os.path.join(out, "name.key.pem")
        elsewhere = os.path.join(self.work, "elsewhere")

        def full_tmpfs(_):
            reason = self.mount_tmpfs(out, "64k")
            if reason:
                return reason
            self.put_old_pair(out)
            with open(os.path.join(out, "filler"), "wb", buffering=0) as f:
                with contextlib.suppress(OSError):
                    while True:
                        f.write(b"\0" * 1024)
            return None

        def read_only_dir(_):
            if not self.mode_bits_hold:
                return "this caller writes into a 0555 directory regardless"
            os.chmod(out, 0o555)
            return None

        def unwritable_key(_):
            if not self.mode_bits_hold:
                return "this caller writes a 0400 file regardless"
            os.chmod(key, 0o400)
            return None

        def replace_with(path, make):
            def setup(_):
                os.remove(path)
                make(path)
            return setup

        def link_elsewhere(_):
            os.mkdir(elsewhere)
            os.rename(key, os.path.join(elsewhere, "key"))
            os.symlink("../elsewhere/key", key)

        def linked_key_replaced():
            self.assertTrue(os.path.islink(key))
            self.assertTrue(pair_matches(cert, os.path.join(elsewhere, "key")))
            self.assertEqual(temporaries(elsewhere), [])

        def dangling_into_missing_dir(_):
            os.remove(cert)
            os.symlink("../missing/cert", cert)

        def dangling_into_existing_dir(_):
            os.mkdir(elsewhere)
            os.remove(cert)
            os.symlink("../elsewhere/cert", cert)

        def dangling_target_created():
            self.assertTrue(os.path.islink(cert))
            self.assertTrue(pair_matches(os.path.join(elsewhere, "cert"), key))

        def ca_copy(_):
            shutil.copy(cert, os.path.join(out, "ca.pem"))

        def key_0640(_):
            os.chmod(key, 0o640)

        def key_still_0640():
            self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o640)
            self.assertEqual(stat.S_IMODE(os.stat(cert).st_mode), 0o644)

        dac = drop_dac_override if os.geteuid() == 0 else None
        return [
            Row("full small tmpfs", full_tmpfs,
                "write out/name.cert.pem: no space left on device"),
            Row("read-only directory", read_only_dir, "open out/name.cert.pem: permission denied",
                preexec_fn=dac),
            Row("existing key not writable", unwritable_key,
                "open out/name.key.pem: permission denied", preexec_fn=dac),
            Row("directory at the certificate path", replace_with(cert, os.mkdir),
                "open out/name.cert.pem: is a directory"),
            Row("directory at the key path", replace_with(key, os.mkdir),
                "open out/name.key.pem: is a directory"),
            Row("FIFO at the certificate path", replace_with(cert, os.mkfifo),
                "open out/name.cert.pem: not a regular file"),
            Row("FIFO at the key path", replace_with(key, os.mkfifo),
                "open out/name.key.pem: not a regular file"),
            Row("symlink to a key elsewhere", link_elsewhere, None, check=linked_key_replaced),
            Row("dangling symlink into a missing directory", dangling_into_missing_dir,
                "open out/name.cert.pem: no such file or directory"),
            Row("dangling symlink into an existing directory", dangling_into_existing_dir, None,
                check=dangling_target_created),
            # The certificate (about 1.7 KiB) fits, the key (about 3.2 KiB)
            # does not; the process is not killed by SIGXFSZ.
            Row("file-size limit", lambda _: None, "write out/name.key.pem: file too large",
                preexec_fn=file_size_limit(2048)),
            # With nothing to read on standard error, the status tells, and
            # no error text may land in an output file.
            Row("standard error closed", replace_with(key, os.mkfifo),
                "open out/name.key.pem: not a regular file", preexec_fn=close_fds(2),
                stderr_closed=True),
            Row("CA certificate as output", lambda _: None,
                "output out/name.cert.pem is the CA certificate",
                args=("server", "-c", "out/name.cert.pem", "-k", "out/name.key.pem", "-o", "out")),
            # The certificate output is a copy of the CA certificate, no more.
            Row("CA key as output", ca_copy, "output out/name.key.pem is the CA key",
                args=("server", "-c", "out/ca.pem", "-k", "out/name.key.pem", "-o", "out")),
            Row("existing 0640 key keeps 0640", key_0640, None, check=key_still_0640),
        ]

    def test_each_fault_changes_nothing(self):
        for row in self.fault_rows():
            with self.subTest(row.name):
                self.empty_work()
                os.mkdir(self.out)
                self.put_old_pair(self.out)
                skip = row.setup(self.out)
                if skip:
                    print(f"skipped row {row.name!r}: {skip}", file=sys.stderr)
                    continue
                before = {name: self.snapshot(name) for name in ("name.cert.pem", "name.key.pem")}
                result = run(row.args, cwd=self.work, preexec_fn=row.preexec_fn)
                stderr = result.stderr.decode()
                self.assertEqual(temporaries(self.out), [])
                if row.stderr_closed:
                    self.assertEqual((result.returncode, stderr), (1, ""))
                    self.assertEqual(before, {n: self.snapshot(n) for n in before})
                elif row.error is None:
                    self.assertEqual((result.returncode, stderr), (0, ""))
                    row.check()
                else:
                    lines = stderr.splitlines()
                    self.assertEqual(result.returncode, 1, stderr)
                    self.assertEqual(lines[0], "Error: " + row.error)
                    self.assertRegex(lines[-1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                                     + row.error.replace(".", r"\.") + "$")
                    self.assertEqual(before, {n: self.snapshot(n) for n in before})

    def snapshot(self, name):
        """The bytes of a regular file, or the kind of what stands there."""
        path = os.path.join(self.out, name)
        if os.path.islink(path):
            return ("link", os.readlink(path))
        if not os.path.lexists(path):
            return None
        mode = os.lstat(path).st_mode
        if not stat.S_ISREG(mode):
            return ("kind", stat.S_IFMT(mode))
        return read(path)

    # -- runs at the same time ----------------------------------------------

    def strace_prefix(self, write_delay_us=0, second_rename_delay_us=0, log="/dev/null"):
        """strace slowing every write and, when asked, a run's second rename
        (the certificate's), and logging the writes and renames to `log`;
        None where strace cannot run. Only the syscalls named are stopped
        (seccomp-bpf), so the rest run at speed."""
        if shutil.which("strace") is None:
            return None
        probe = subprocess.run(["strace", "-qq", "-f", "--seccomp-bpf", "-o", "/dev/null",
                                "-e", "trace=write", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            return None
        prefix = ["strace", "-qq", "-f", "--seccomp-bpf", "-o", log,
                  "-e", "trace=write,rename,renameat,renameat2"]
        if write_delay_us:
            prefix += ["-e", f"inject=write:delay_enter={write_delay_us}"]
        if second_rename_delay_us:
            prefix += ["-e", "inject=rename,renameat,renameat2:"
                       f"delay_enter={second_rename_delay_us}:when=2"]
        return prefix

    def test_concurrent_runs_leave_a_matching_pair(self):
        """Slow writes keep the runs side by side through their writing. Each
        run also waits a different time between its two renames, so that
        without the directory lock one run's renames would fall between
        another's and leave its key beside the other's certificate."""
        os.mkdir(self.out)
        self.put_old_pair(self.out)
        runs_per_round = 4
        prefixes = [self.strace_prefix(2000, 1 + 150000 * i) for i in range(runs_per_round)]
        if None in prefixes:
            print("strace cannot run here: concurrent runs at their own pace", file=sys.stderr)
            prefixes = [[] for _ in range(runs_per_round)]
        cert, key = os.path.join(self.out, "name.cert.pem"), os.path.join(self.out, "name.key.pem")
        for round_number in range(4):
            with self.subTest(round=round_number):
                runs = [subprocess.Popen([*prefix, PROGRAM, "issuer", "-o", self.out],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         env=traced_env())
                        for prefix in prefixes]
                for process in runs:
                    _, stderr = process.communicate(timeout=TIMEOUT)
                    # A run kept waiting for the lock a second or more says
                    # so, once.
                    self.assertEqual(process.returncode, 0, stderr)
                    self.assertRegex(stderr.decode(), WAITING)
                self.assertTrue(pair_matches(cert, key))
                self.assertEqual(temporaries(self.out), [])

    # -- runs ended from outside ---------------------------------------------

    def start_traced(self, prefix, log):
        """Starts the program under `prefix` (strace), whose log is `log`.
        Returns the tracer and a pidfd of the program, which signals it and
        becomes readable once it has ended."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(log)
        tracer = subprocess.Popen([*prefix, PROGRAM, "issuer", "-o", self.out],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=traced_env())
        try:
            return tracer, wait_until(lambda: self.traced_program(tracer),
                                      "strace to start the program")
        except BaseException:
            tracer.kill()
            tracer.wait(timeout=TIMEOUT)
            raise

    def traced_program(self, tracer):
        """A pidfd of the program once `tracer` has started it, else None.
        strace may run short-lived children of its own first, so a child
        counts once it runs the program (under emulation: the emulator,
        which the launcher at PROGRAM becomes)."""
        if tracer.poll() is not None:
            self.fail("strace ended before the program could be seen")
        program = os.path.realpath(EMULATOR or PROGRAM)
        with contextlib.suppress(OSError):
            for pid in read(f"/proc/{tracer.pid}/task/{tracer.pid}/children").split():
                if os.readlink(f"/proc/{int(pid)}/exe") != program:
                    continue
                pidfd = os.pidfd_open(int(pid))
                try:
                    # Still the same process once the pidfd holds it.
                    if os.readlink(f"/proc/{int(pid)}/exe") == program:
                        return pidfd
                except OSError:
                    pass
                os.close(pidfd)
        return None

    def end_traced(self, tracer, pidfd, sig=None, log=None):
        """Sends `sig` to the program, if given, then waits until the
        tracer and the program have both ended. With `log`, strace is
        holding one of the program's calls at its entry and would hold it
        to the end of its delay, so once the trace shows the program's
        death strace is ended by its pid: the program is dead by then and
        runs no further call."""
        try:
            if sig is not None:
                # The program may have ended already, aimed at its last call.
                with contextlib.suppress(ProcessLookupError):
                    signal.pidfd_send_signal(pidfd, sig)
            if log is not None:
                wait_until(lambda: re.search(r"(= \?|\+\+\+ killed by SIGKILL \+\+\+)$",
                                             trace_text(log), re.MULTILINE),
                           "the end of the traced program")
                tracer.kill()
            tracer.wait(timeout=TIMEOUT)
        finally:
            if tracer.poll() is None:
                # Killed before its tracer, the program never goes on with a
                # call the tracer holds.
                with contextlib.suppress(ProcessLookupError):
                    signal.pidfd_send_signal(pidfd, signal.SIGKILL)
                tracer.kill()
                tracer.wait(timeout=TIMEOUT)
            ready, _, _ = select.select([pidfd], [], [], TIMEOUT)
            os.close(pidfd)
            self.assertTrue(ready, "the traced program did not end")

    def test_a_killed_run_leaves_the_old_pair_or_the_new_one(self):
        """Each signal is sent once the trace shows a call drawn at random
        among the run's writes and renames, so the kills fall while the
        files are written, synced or renamed; two SIGKILLs are aimed at the
        key's and at the certificate's rename. SIGKILL may leave a
        temporary behind; the others remove theirs. The only mixed pair a
        SIGKILL may leave is the new key beside the old certificate, and
        only when the trace proves that the kill came between the two
        renames."""
        log = os.path.join(self.work, "trace")
        prefix = self.strace_prefix(1000, log=log)
        if prefix is None:
            self.skipTest("strace cannot run here, so the writing cannot be slowed to aim at it")
        os.mkdir(self.out)
        cert, key = os.path.join(self.out, "name.cert.pem"), os.path.join(self.out, "name.key.pem")

        # One whole run tells how many traced calls a run makes: its writes,
        # then the key's rename, then the certificate's.
        self.put_old_pair(self.out)
        tracer, pidfd = self.start_traced(prefix, log)
        self.end_traced(tracer, pidfd)
        self.assertEqual(tracer.returncode, 0)
        calls = len(traced_calls(trace_text(log)))
        self.assertEqual([to for to, _ in renames(trace_text(log))], [KEY, CERT])

        rng = random.Random(os.getpid())
        trials = [(signal.SIGKILL, rng.randint(1, calls)) for _ in range(4)]
        trials += [(signal.SIGKILL, calls - 1), (signal.SIGKILL, calls)]
        trials += [(sig, rng.randint(1, calls))
                   for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]
        outcomes = set()
        for trial, (sig, aim) in enumerate(trials):
            with self.subTest(trial=trial, signal=sig.name, aim=f"call {aim} of {calls}"):
                for name in temporaries(self.out):
                    os.remove(os.path.join(self.out, name))
                self.put_old_pair(self.out)
                tracer, pidfd = self.start_traced(prefix, log)
                try:
                    wait_until(lambda: len(traced_calls(trace_text(log))) >= aim
                               or tracer.poll() is not None, f"traced call {aim}")
                finally:
                    self.end_traced(tracer, pidfd, sig)
                trace = trace_text(log)
                done = {to: result for to, result in renames(trace)}
                new_cert, new_key = read(cert), read(key)
                if (new_cert, new_key) == (self.old_cert, self.old_key):
                    outcome = "old pair"
                    self.assertNotEqual(done.get(KEY), 0, trace)
                elif new_cert == self.old_cert and sig == signal.SIGKILL:
                    outcome = "new key beside the old certificate"
                    self.assertNotEqual(new_key, self.old_key)
                    self.assert_between_the_renames(trace)
                    self.assert_new_key_beside_old_certificate()
                else:
                    outcome = "new pair"
                    self.assertNotEqual(new_cert, self.old_cert)
                    self.assertNotEqual(new_key, self.old_key)
                    self.assertTrue(pair_matches(cert, key))
                    self.assertIn(CERT, done, trace)
                outcomes.add(outcome)
                if sig != signal.SIGKILL:
                    self.assertIn(outcome, ("old pair", "new pair"))
                    self.assertEqual(temporaries(self.out), [])
        print(f"outcomes of the killed runs: {sorted(outcomes)}", file=sys.stderr)
        # A later run pays no heed to temporaries that a killed run left.
        result = run(["issuer", "-o", "out"], cwd=self.work)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(pair_matches(cert, key))

    def test_a_kill_between_the_renames_leaves_the_new_key_beside_the_old_certificate(self):
        """strace holds the run's second rename at its entry; the kill is
        sent once the trace shows the key's rename returned and the
        certificate's begun."""
        log = os.path.join(self.work, "trace")
        prefix = self.strace_prefix(second_rename_delay_us=HELD_RENAME_S * 1000000, log=log)
        if prefix is None:
            self.skipTest("strace cannot run here, so no rename can be held")
        os.mkdir(self.out)
        self.put_old_pair(self.out)
        tracer, pidfd = self.start_traced(prefix, log)
        try:
            wait_until(lambda: len(renames(trace_text(log))) >= 2 or tracer.poll() is not None,
                       "the second rename")
            trace = trace_text(log)
            self.assertEqual(renames(trace), [(KEY, 0), (CERT, None)], trace)
        finally:
            self.end_traced(tracer, pidfd, signal.SIGKILL, log)
        trace = trace_text(log)
        self.assert_between_the_renames(trace)
        self.assertEqual(read(os.path.join(self.out, "name.cert.pem")), self.old_cert)
        self.assertNotEqual(read(os.path.join(self.out, "name.key.pem")), self.old_key)
        self.assert_new_key_beside_old_certificate()

    def assert_between_the_renames(self, trace):
        """The trace shows the key's rename done and the certificate's never
        returned. A key's rename cut by the kill ("= ?") counts as done
        here, as the caller saw the new key in place: the kernel finishes
        a rename it has begun."""
        calls = renames(trace)
        self.assertEqual([to for to, _ in calls], [KEY, CERT][:len(calls)], trace)
        self.assertTrue(calls and calls[0][1] in (0, None), trace)
        self.assertTrue(len(calls) == 1 or calls[1][1] is None, trace)

    def assert_new_key_beside_old_certificate(self):
        """The state that a kill between the two renames leaves: the old
        certificate, the new key, which matches it not, and nothing else but
        the lock file and two temporaries: the new certificate's, which matches the new key,
        and the key's, which the key's rename left holding the old key, so
        that the old pair can be put back."""
        cert, key = os.path.join(self.out, "name.cert.pem"), os.path.join(self.out, "name.key.pem")
        self.assertFalse(pair_matches(cert, key))
        stray = temporaries(self.out)
        self.assertEqual(len(stray), 2, stray)
        cert_temp = [name for name in stray if name.startswith(".name.cert.pem.")]
        key_temp = [name for name in stray if name.startswith(".name.key.pem.")]
        self.assertEqual(len(cert_temp), 1, stray)
        self.assertEqual(len(key_temp), 1, stray)
        for name in stray:
            self.assertRegex(name, r"^\.name\.(cert|key)\.pem\.[0-9A-Za-z]{10}\.tmp$")
        self.assertEqual(sorted(os.listdir(self.out)),
                         sorted(["name.cert.pem", "name.key.pem", ".pemwright.lock", *stray]))
        self.assertTrue(pair_matches(os.path.join(self.out, cert_temp[0]), key))
        self.assertEqual(read(os.path.join(self.out, key_temp[0])), self.old_key)


class StandardDescriptors(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pemwright-fds-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_failed_writes_to_standard_output(self):
        """Help, version, completion scripts and answers that cannot be
        written fail the run; a reader that left is SIGPIPE's business."""
        reason = "no space left on device"
        for args in (["--help"], ["--version"], ["completion", "bash"],
                     ["__complete", "ser"], ["help", "server"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                result = run(args, cwd=self.work, stdout=full)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(result.returncode, 1)
                # A completion request writes its diagnostics first.
                self.assertIn("Error: write standard output: " + reason, lines)
                self.assertTrue(lines[-1].endswith(" write standard output: " + reason))

        for name, ignore_sigpipe, expected_status in (("default SIGPIPE", False, -signal.SIGPIPE),
                                                      ("SIGPIPE ignored", True, 0)):
            with self.subTest(name):
                read_end, write_end = os.pipe()
                os.close(read_end)
                preexec = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) \
                    if ignore_sigpipe else None
                result = run(["--help"], cwd=self.work, stdout=write_end, preexec_fn=preexec)
                os.close(write_end)
                self.assertEqual((result.returncode, result.stderr), (expected_status, b""))

    def test_closed_standard_descriptors_never_become_output_files(self):
        """With 0, 1 and 2 closed, each is taken by /dev/null first, so the
        run still succeeds and no file it opens gets a number below 3."""
        trace = os.path.join(self.work, "trace")
        command = [PROGRAM, "issuer", "-o", "."]
        if shutil.which("strace"):
            command = ["strace", "-qq", "-o", trace, "-e", "trace=open,openat", *command]
        result = subprocess.run(command, cwd=self.work, preexec_fn=close_fds(0, 1, 2),
                                env=traced_env(), timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(pair_matches(os.path.join(self.work, "name.cert.pem"),
                                     os.path.join(self.work, "name.key.pem")))
        if not os.path.exists(trace):
            print("strace cannot run here: descriptor numbers not checked", file=sys.stderr)
            return
        low = []
        for line in read(trace).decode().splitlines():
            # The program's own files have relative names here; the loader's
            # and libraries' absolute ones are opened before main runs.
            if "= " not in line or ', "/' in line or '("/' in line:
                continue
            fd = line.rsplit("= ", 1)[1].split()[0]
            if fd.isdigit() and int(fd) <= 2:
                low.append(line)
        self.assertEqual(low, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
