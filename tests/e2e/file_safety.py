"""End-to-end checks of how the program leaves its output files: a run
replaces both with a matching new pair or changes nothing, whatever fault
it meets, however many runs race on the same names and wherever a run is
killed; and how it treats its standard descriptors."""

import contextlib
import ctypes
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization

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


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pair_matches(cert_path, key_path):
    """True when the key file holds the private key of the certificate."""
    try:
        cert = x509.load_pem_x509_certificate(read(cert_path))
        key = serialization.load_pem_private_key(read(key_path), password=None)
    except ValueError:
        return False
    return cert.public_key().public_numbers() == key.public_key().public_numbers()


def temporaries(*dirs):
    return sorted(name for d in dirs if os.path.isdir(d) for name in os.listdir(d)
                  if name.endswith(".tmp"))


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

    def strace_prefix(self, write_delay_us, second_rename_delay_us=0):
        """strace slowing every write and, when asked, a run's second rename
        (the certificate's); None where strace cannot run. Only the
        syscalls named are stopped (seccomp-bpf), so the rest run at speed."""
        if shutil.which("strace") is None:
            return None
        probe = subprocess.run(["strace", "-qq", "-f", "--seccomp-bpf", "-o", "/dev/null",
                                "-e", "trace=write", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            return None
        prefix = ["strace", "-qq", "-f", "--seccomp-bpf", "-o", "/dev/null",
                  "-e", "trace=write,rename,renameat,renameat2",
                  "-e", f"inject=write:delay_enter={write_delay_us}"]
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
                    self.assertEqual((process.returncode, stderr), (0, b""))
                self.assertTrue(pair_matches(cert, key))
                self.assertEqual(temporaries(self.out), [])

    # -- runs ended from outside ---------------------------------------------

    def traced_child(self, tracer):
        """The pid of the program that `tracer` (strace) started."""
        deadline = time.monotonic() + 30
        path = f"/proc/{tracer.pid}/task/{tracer.pid}/children"
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                children = read(path).split()
                if children:
                    return int(children[0])
            time.sleep(0.005)
        self.fail("strace started no program")

    def wait_for_temporary(self, deadline_s=60):
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            if temporaries(self.out):
                return True
            time.sleep(0.002)
        return False

    def test_a_killed_run_leaves_the_old_pair_or_the_new_one(self):
        """Each signal arrives at a random point after the first temporary
        exists: while the files are written, synced or renamed. SIGKILL may
        leave a temporary behind; the others remove theirs."""
        prefix = self.strace_prefix(1000)
        if prefix is None:
            self.skipTest("strace cannot run here, so the writing cannot be slowed to aim at it")
        os.mkdir(self.out)
        cert, key = os.path.join(self.out, "name.cert.pem"), os.path.join(self.out, "name.key.pem")
        rng = random.Random(os.getpid())
        signals = [signal.SIGKILL] * 6 + [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        outcomes = set()
        for trial, sig in enumerate(signals):
            with self.subTest(trial=trial, signal=sig.name):
                for name in temporaries(self.out):
                    os.remove(os.path.join(self.out, name))
                self.put_old_pair(self.out)
                tracer = subprocess.Popen([*prefix, PROGRAM, "issuer", "-o", self.out],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          env=traced_env())
                try:
                    child = self.traced_child(tracer)
                    self.assertTrue(self.wait_for_temporary(), "no temporary appeared")
                    # About 110 line writes of 1 ms each, then sync and rename.
                    time.sleep(rng.uniform(0, 0.15))
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(child, sig)
                    tracer.wait(timeout=TIMEOUT)
                finally:
                    if tracer.poll() is None:
                        tracer.kill()
                        tracer.wait(timeout=30)
                new_cert, new_key = read(cert), read(key)
                if (new_cert, new_key) == (self.old_cert, self.old_key):
                    outcomes.add("old")
                else:
                    self.assertNotEqual(new_cert, self.old_cert)
                    self.assertNotEqual(new_key, self.old_key)
                    self.assertTrue(pair_matches(cert, key))
                    outcomes.add("new")
                if sig != signal.SIGKILL:
                    self.assertEqual(temporaries(self.out), [])
        print(f"outcomes of the killed runs: {sorted(outcomes)}", file=sys.stderr)
        # A later run pays no heed to temporaries that a killed run left.
        result = run(["issuer", "-o", "out"], cwd=self.work)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(pair_matches(cert, key))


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
