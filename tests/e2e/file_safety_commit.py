"""End-to-end checks of how a run commits its pair of files: a certificate
that cannot follow the key puts the old key back; the pair lands in the
directory that the run began in, however the path to it changes; runs in one
folder take turns, also where they cannot read it; a key path and
certificate path that are one file are refused; the key file never keeps
another user's owner, group or bits for others; and a temporary that cannot
be removed is named in the log.

Most cases run as root and drop to the user nobody where they need another
user; those that need a mount (private mount namespace), strace or chattr
are skipped with the reason where these cannot run."""

import contextlib
import fcntl
import grp
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from output_files import pair_matches, read, temporaries  # noqa: E402
from waits import wait_for_line, wait_until  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "pemwright"
TIMEOUT = 120  # seconds; a bound for any one run or wait, far above its real cost
ROOT = os.geteuid() == 0
CALLER = None  # run as the test's own user
NOBODY = (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
SERVICE_GROUP = 4322  # a group that the key is shared with; nobody is in it
LOCK_FILE = ".pemwright.lock"
# The calls a rename may take; strace counts each on its own, so "the first
# of them" is the only count that holds whichever the program uses.
RENAMES = "rename,renameat,renameat2"
LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
WAITING = "waiting for another process to release the lock on out (out/.pemwright.lock)"
REFUSED_LINK = "refusing to follow a link owned by another user in a shared folder"
# A build with the POSIX fallbacks alone (PEMWRIGHT_POSIX_FALLBACKS, set by
# ctest) renames with renameat, keeps an old file by a hard link instead of
# exchanging two names, and cannot open a folder it may search but not read.
POSIX_FALLBACKS = os.environ.get("PEMWRIGHT_POSIX_FALLBACKS") == "1"
RENAME_CALL = "renameat" if POSIX_FALLBACKS else "renameat2"


def write(path, data, mode, owner=None):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if owner:
        os.chown(path, *owner)


def program_env(traced=False):
    """TZ fixed; and for a run under strace, no LeakSanitizer, which in a
    sanitizer build refuses to run under ptrace and would abort the run."""
    if not traced:
        return dict(os.environ, TZ="UTC")
    options = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, TZ="UTC",
                ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def probe(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except OSError as error:
        return str(error)
    return None if result.returncode == 0 else (result.stderr.strip() or "failed")


class Fixture(unittest.TestCase):
    """A scratch folder that the user nobody can pass through, a copy of the
    program that nobody can run, and one old pair to put in place."""

    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="pemwright-bin-")
        os.chmod(cls.bin, 0o755)
        cls.program = os.path.join(cls.bin, "pemwright")
        shutil.copy2(PROGRAM, cls.program)
        os.chmod(cls.program, 0o755)
        result = subprocess.run([cls.program, "issuer", "-n", "x", "-o", cls.bin],
                                capture_output=True, env=program_env(), timeout=TIMEOUT)
        assert result.returncode == 0, result.stderr
        cls.old_cert = read(os.path.join(cls.bin, "x.cert.pem"))
        cls.old_key = read(os.path.join(cls.bin, "x.key.pem"))
        cls.no_strace = probe(["strace", "-qq", "-f", "-o", "/dev/null",
                               "-e", "trace=renameat2", "true"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pemwright-commit-")
        # Another user's runs need to search the work folder; without O_PATH
        # (the POSIX fallbacks) a run opens each folder on its way for
        # reading, so it must be able to read it too.
        os.chmod(self.work, 0o755 if POSIX_FALLBACKS else 0o711)
        self.out = os.path.join(self.work, "out")
        self.cert = os.path.join(self.out, "x.cert.pem")
        self.key = os.path.join(self.out, "x.key.pem")
        self.append_only = []

    def tearDown(self):
        for path in self.append_only:
            subprocess.run(["chattr", "-a", path], capture_output=True, timeout=60)
        shutil.rmtree(self.work)

    def fresh_out(self, mode=0o755, owner=None):
        """An empty `out` with mode `mode` (and owner), holding the old pair."""
        if os.path.lexists(self.out):
            shutil.rmtree(self.out)
        os.mkdir(self.out)
        os.chmod(self.out, mode)
        write(self.cert, self.old_cert, 0o644, owner)
        write(self.key, self.old_key, 0o600, owner)

    def command(self, args, user=CALLER, prefix=()):
        command = [self.program, *args]
        if user:
            command = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups",
                       *command]
        return [*prefix, *command]

    def run_program(self, args, user=CALLER, prefix=()):
        return subprocess.run(self.command(args, user, prefix), cwd=self.work,
                              capture_output=True, stdin=subprocess.DEVNULL,
                              env=program_env(traced="strace" in prefix), timeout=TIMEOUT)

    def strace(self, log, *rules):
        """A strace prefix that writes its trace to `log` and applies the
        injection `rules`, each "SYSCALL:ACTION:when=N". (Not with
        --seccomp-bpf, under which strace 6.1 delivers no injected signal.)"""
        syscalls = sorted({rule.split(":")[0] for rule in rules})
        prefix = ["strace", "-qq", "-f", "-o", log,
                  "-e", "trace=" + ",".join(syscalls)]
        for rule in rules:
            prefix += ["-e", "inject=" + rule]
        return prefix

    def start_stopped(self, args, syscall, when, user=CALLER):
        """Starts a run that stops (SIGSTOP) right after its `when`-th call of
        `syscall` and waits until it has stopped. Returns the strace process
        and the program's pid; SIGCONT to the pid lets the run go on.

        The run gets a session of its own. In the test's process group it
        would be resumed and hung up by the kernel (SIGCONT and SIGHUP) should
        that group lose its last parent outside it while the run is stopped,
        as when the shell that started the tests exits."""
        log = os.path.join(self.work, f"trace-{time.monotonic_ns()}")
        process = subprocess.Popen(
            self.command(args, user, self.strace(log, f"{syscall}:signal=SIGSTOP:when={when}")),
            cwd=self.work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, env=program_env(traced=True), start_new_session=True)

        def stopped():
            with contextlib.suppress(FileNotFoundError):
                found = re.search(r"^(\d+)\s+--- stopped by SIGSTOP ---$", read(log).decode(), re.M)
                if found:
                    return int(found.group(1))
            if process.poll() is not None:
                raise AssertionError(f"the run ended without stopping after {syscall} #{when}: "
                                     + process.stderr.read().decode())
            return None
        try:
            return process, wait_until(stopped, f"the run to stop after {syscall} #{when}")
        except BaseException:
            process.kill()
            process.wait(timeout=TIMEOUT)
            raise

    def finish(self, process, pid):
        os.kill(pid, signal.SIGCONT)
        _, stderr = process.communicate(timeout=TIMEOUT)
        self.assertEqual((process.returncode, stderr), (0, b""))

    def expect_failure(self, result, error, log_entries=()):
        """Exit status 1; standard error holds the log entries (regular
        expressions, in order), then "Error: ERROR", the usage and the fatal
        log entry."""
        lines = result.stderr.decode().splitlines()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Error: " + error, lines)
        at = lines.index("Error: " + error)
        self.assertEqual(len(lines[:at]), len(log_entries), lines[:at])
        for line, entry in zip(lines[:at], log_entries):
            self.assertRegex(line, "^" + LOG_LINE + entry + "$")
        self.assertRegex(lines[-1], "^" + LOG_LINE + re.escape(error) + "$")


class CertificateThatCannotFollow(Fixture):
    """The key is renamed into place first; when the certificate's rename
    then fails, the old key goes back."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with tempfile.TemporaryDirectory() as scratch:
            a, b = os.path.join(scratch, "a"), os.path.join(scratch, "b")
            for path in (a, b):
                open(path, "w").close()
            cls.no_bind_mount = probe(["unshare", "-m", "--propagation", "private",
                                       "mount", "--bind", a, b])

    def bind_mounted_cert(self):
        """A prefix that runs the program in a private mount namespace, with
        a single-file bind mount over the certificate, as containers mount
        certificates."""
        source = os.path.join(self.work, "mounted.cert.pem")
        write(source, self.old_cert, 0o644)
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", source, self.cert]

    def test_the_old_key_goes_back(self):
        busy = "write out/x.cert.pem: device or resource busy"
        key_temp = re.escape("out/.x.key.pem.") + r"\w{10}\.tmp"
        # name, needs (bind mount, strace, root), strace rules, user, error,
        # log entries, what the key path holds after the run, the
        # temporaries left.
        rows = [
            ("certificate is a bind mount", (True, False), [], CALLER, busy, [], "old", []),
            ("bind mount, no key before", (True, False), [], CALLER, busy, [], None, []),
            ("root's certificate in a sticky folder, run by another user", (False, False), [],
             NOBODY, "write out/x.cert.pem: operation not permitted", [], "old", []),
            ("the certificate's rename fails", (False, True), [f"{RENAME_CALL}:error=EIO:when=2"],
             CALLER, "write out/x.cert.pem: input/output error", [], "old", []),
            # The file system cannot exchange two names: a hard link keeps
            # the old key instead.
            ("no exchange: a hard link keeps the old key", (True, True),
             ["renameat2:error=EINVAL:when=1"], CALLER, busy, [], "old", []),
            # Neither exchange nor a hard link: nothing can keep the old key,
            # and the new one stays beside the old certificate, as the log
            # says.
            ("no exchange and no hard links", (True, True),
             ["renameat2:error=EINVAL:when=1", "linkat:error=EPERM:when=1"], CALLER, busy,
             [re.escape("restore out/x.key.pem: the old file could not be kept: "
                        "operation not permitted")], "new", []),
            # The old key stays under its temporary name, which the log
            # names.
            ("the old key cannot be put back", (True, True), [f"{RENAME_CALL}:error=EIO:when=3"],
             CALLER, busy,
             [re.escape("restore out/x.key.pem from ") + key_temp + ": input/output error"],
             "new", ["key temporary holding the old key"]),
        ]
        for name, (bind, traced), rules, user, error, log_entries, key_after, left in rows:
            with self.subTest(name):
                if bind and self.no_bind_mount:
                    self.skipTest("no single-file bind mount here: " + self.no_bind_mount)
                if traced and self.no_strace:
                    self.skipTest("strace cannot run here: " + self.no_strace)
                if user and not ROOT:
                    self.skipTest("another user's run needs root")
                if user:
                    # A sticky folder that anyone may write; the caller's
                    # key, and a certificate that root owns and lets anyone
                    # write but that only root may replace.
                    self.fresh_out(0o1777, owner=user)
                    os.chown(self.cert, 0, 0)
                    os.chmod(self.cert, 0o666)
                else:
                    self.fresh_out()
                if key_after is None:
                    os.remove(self.key)
                key_mode = os.stat(self.key).st_mode if key_after else None
                prefix = self.strace(os.path.join(self.work, "trace"), *rules) if rules else []
                if bind:
                    prefix = self.bind_mounted_cert() + prefix
                result = self.run_program(["issuer", "-n", "x", "-o", "out"], user, prefix)

                self.expect_failure(result, error, log_entries)
                self.assertEqual(read(self.cert), self.old_cert)
                if key_after == "old":
                    self.assertEqual(read(self.key), self.old_key)
                    self.assertEqual(os.stat(self.key).st_mode, key_mode)
                elif key_after == "new":
                    self.assertNotEqual(read(self.key), self.old_key)
                else:
                    self.assertFalse(os.path.lexists(self.key))
                names = temporaries(self.out)
                self.assertEqual(len(names), len(left), names)
                for temp in names:
                    self.assertRegex(temp, r"^\.x\.key\.pem\.\w{10}\.tmp$")
                    self.assertEqual(read(os.path.join(self.out, temp)), self.old_key)


class OneDirectoryPerRun(Fixture):
    """The output directory is looked up once; the run's files all go
    through that one descriptor."""

    def test_the_pair_lands_where_the_run_began(self):
        if self.no_strace:
            self.skipTest("strace cannot run here: " + self.no_strace)
        a, b = os.path.join(self.work, "a"), os.path.join(self.work, "b")
        link = os.path.join(self.work, "out")
        # Where the run stops while the link to its output directory is
        # turned to another one.
        stops = [
            # Both files looked up (the access check of each existing one),
            # none written yet.
            ("after both files are looked up", "faccessat2", 2),
            ("between the two renames", RENAMES, 1),
        ]
        for name, syscall, when in stops:
            with self.subTest(name):
                for path in (a, b, link):
                    if os.path.islink(path):
                        os.remove(path)
                    elif os.path.exists(path):
                        shutil.rmtree(path)
                for d in (a, b):
                    os.mkdir(d)
                    write(os.path.join(d, "x.cert.pem"), self.old_cert, 0o644)
                    write(os.path.join(d, "x.key.pem"), self.old_key, 0o600)
                os.symlink("a", link)
                process, pid = self.start_stopped(["issuer", "-n", "x", "-o", "out"], syscall,
                                                  when)
                os.symlink("b", link + ".new")
                os.replace(link + ".new", link)
                self.finish(process, pid)

                self.assertTrue(pair_matches(os.path.join(a, "x.cert.pem"),
                                             os.path.join(a, "x.key.pem")))
                self.assertNotEqual(read(os.path.join(a, "x.key.pem")), self.old_key)
                self.assertEqual(read(os.path.join(b, "x.cert.pem")), self.old_cert)
                self.assertEqual(read(os.path.join(b, "x.key.pem")), self.old_key)
                self.assertEqual(temporaries(a, b), [])


class RunsTakeTurns(Fixture):
    """A run that holds the lock between its two renames keeps a second run
    waiting, whether each can read the folder or not, by its mode bits or by
    an ACL."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with tempfile.TemporaryDirectory() as scratch:
            cls.no_acl = probe(["setfacl", "-m", "u:nobody:wx", scratch])

    def blocked_on_lock(self, pid):
        # /proc/locks lists a request that waits as "N: -> FLOCK ... PID ...".
        return any(line.split()[1] == "->" and line.split()[5] == str(pid)
                   for line in read("/proc/locks").decode().splitlines()
                   if len(line.split()) > 5)

    def test_a_second_run_waits_for_the_first(self):
        if self.no_strace:
            self.skipTest("strace cannot run here: " + self.no_strace)
        # The lock is the folder's, whatever the names: where root's first
        # run leaves a key that the user nobody may not replace, the second
        # run writes another pair ("y").
        rows = [
            ("readable folder", 0o755, CALLER, CALLER, "x"),
            # 0733: the user nobody may write and search it, not read it, so
            # cannot lock it.
            ("folder the callers cannot read", 0o733, NOBODY, NOBODY, "x"),
            ("the first caller reads the folder, the second cannot", 0o733, CALLER, NOBODY, "y"),
            ("the first caller cannot read the folder, the second can", 0o733, NOBODY, CALLER,
             "x"),
            # 0755, and an ACL entry that lets the user nobody write and
            # search the folder, not read it; the mode bits show no such
            # user.
            ("an ACL lets the second caller write the folder, not read it", 0o755, CALLER,
             NOBODY, "y", "u:nobody:wx"),
            ("an ACL lets the first caller write the folder, not read it", 0o755, NOBODY,
             CALLER, "x", "u:nobody:wx"),
        ]
        for name, mode, first_user, second_user, second_name, *acl in rows:
            with self.subTest(name):
                if (first_user or second_user) and not ROOT:
                    self.skipTest("another user's run needs root")
                if acl and self.no_acl:
                    self.skipTest("no ACLs on this file system: " + self.no_acl)
                self.fresh_out(mode, owner=NOBODY if NOBODY in (first_user, second_user)
                               else None)
                if acl:
                    subprocess.run(["setfacl", "-m", acl[0], self.out], check=True,
                                   timeout=TIMEOUT)
                if POSIX_FALLBACKS and (mode == 0o733 or acl) and NOBODY in (first_user,
                                                                             second_user):
                    # Without O_PATH the user nobody, who may search the
                    # folder but not read it (by its mode bits or an ACL),
                    # cannot open it at all: that run fails before it writes
                    # anything.
                    result = self.run_program(["issuer", "-n", "x", "-o", "out"], NOBODY)
                    self.expect_failure(result, "open out/x.cert.pem: permission denied")
                    self.assertEqual(read(self.cert), self.old_cert)
                    self.assertEqual(read(self.key), self.old_key)
                    self.assertEqual(temporaries(self.out), [])
                    continue
                first, first_pid = self.start_stopped(["issuer", "-n", "x", "-o", "out"],
                                                      RENAMES, 1, first_user)
                second = subprocess.Popen(
                    self.command(["issuer", "-n", second_name, "-o", "out"], second_user),
                    cwd=self.work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    stdin=subprocess.DEVNULL, env=program_env())
                try:
                    wait_until(lambda: second.poll() is not None
                               or self.blocked_on_lock(second.pid),
                               "the second run to end or to wait for the lock")
                    if second.poll() is not None:
                        self.fail("the second run went through while the first was between its "
                                  "renames: " + second.stderr.read().decode())
                finally:
                    self.finish(first, first_pid)
                    _, stderr = second.communicate(timeout=TIMEOUT)
                # A second run kept waiting for a second or more says so.
                self.assertEqual(second.returncode, 0, stderr)
                self.assertRegex(stderr.decode(), "^(" + LOG_LINE + re.escape(WAITING) + "\n)?$")
                for cn in {"x", second_name}:
                    self.assertTrue(pair_matches(os.path.join(self.out, cn + ".cert.pem"),
                                                 os.path.join(self.out, cn + ".key.pem")))
                self.assertEqual(temporaries(self.out), [])
                # Every run locks the one lock file, whatever it may do
                # with the folder.
                self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(self.out, LOCK_FILE)).st_mode))


class OutputsThatAreOneFile(Fixture):

    def test_are_refused_before_anything_is_written(self):
        error = "output out/x.key.pem and out/x.cert.pem are the same file"

        def relink(path, target):
            os.remove(path)
            os.symlink(target, path)

        def hard_link(_):
            os.remove(self.key)
            os.link(self.cert, self.key)

        def dangling_to_one_name(_):
            os.remove(self.key)
            os.remove(self.cert)
            os.mkdir(os.path.join(self.out, "sub"))
            os.symlink("sub/../new.pem", self.key)
            os.symlink("new.pem", self.cert)

        rows = [
            ("key links to the certificate", lambda _: relink(self.key, "x.cert.pem"), error),
            ("certificate links to the key", lambda _: relink(self.cert, "x.key.pem"), error),
            ("hard links of one file", hard_link, error),
            ("key links to the certificate through ..",
             lambda _: relink(self.key, "../out/./x.cert.pem"), error),
            ("dangling links to one new name", dangling_to_one_name, error),
            # Two links to two files are fine.
            ("links to two files",
             lambda _: (relink(self.key, "k.pem"), relink(self.cert, "c.pem")), None),
        ]
        for name, setup, expected in rows:
            with self.subTest(name):
                self.fresh_out()
                setup(None)
                before = self.listing()
                result = self.run_program(["issuer", "-n", "x", "-o", "out"])
                if expected is None:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertTrue(pair_matches(self.cert, self.key))
                    continue
                self.expect_failure(result, expected)
                self.assertEqual(self.listing(), before)

    def listing(self):
        """Every name in `out` with what it holds: link text or bytes."""
        entries = {}
        for name in sorted(os.listdir(self.out)):
            path = os.path.join(self.out, name)
            if os.path.islink(path):
                entries[name] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[name] = ("dir",)
            else:
                entries[name] = read(path)
        return entries


class KeyFilePrivacy(Fixture):
    """An existing key file lends the new one its group and the owner's and
    group's bits only when the caller owns it; a link at the key path that
    another user planted in a shared folder is not followed."""

    def test_modes_and_owners(self):
        if not ROOT:
            self.skipTest("owners and other users' files need root")
        me, nobody, svc = (0, 0), NOBODY, (0, SERVICE_GROUP)
        other_dir = os.path.join(self.work, "other")

        def existing(mode, owner):
            def setup():
                os.chmod(self.key, mode)
                os.chown(self.key, *owner)
                os.chmod(self.key, mode)  # after chown, which clears set-ID bits
            return setup

        def link_to_other(owner):
            def setup():
                os.mkdir(other_dir)
                os.chmod(other_dir, 0o777)
                target = os.path.join(other_dir, "key")
                write(target, b"", 0o666, NOBODY)
                os.remove(self.key)
                os.symlink("../other/key", self.key)
                os.lchown(self.key, *owner)
            return setup

        def remove_key():
            os.remove(self.key)

        def hard_linked(mode, owner):
            # Another name for a key file of root's group SERVICE_GROUP, such
            # as one that a member of that group could link into a shared
            # folder, hoping the new key keeps group and bits.
            def setup():
                os.mkdir(other_dir)
                target = os.path.join(other_dir, "key")
                write(target, self.old_key, mode, owner)
                os.remove(self.key)
                os.link(target, self.key)
            return setup

        rows = [
            # name, folder mode (owner root), setup, caller, expected:
            # (mode, uid, gid) of the key, or an error; "target" when the
            # key is written where the link leads.
            ("new key", 0o755, remove_key, CALLER, (0o600, *me)),
            ("own 0600 key", 0o755, existing(0o600, me), CALLER, (0o600, *me)),
            ("own key shared with a service group", 0o755, existing(0o640, svc), CALLER,
             (0o640, *svc)),
            ("own key readable by all", 0o755, existing(0o644, me), CALLER, (0o640, *me)),
            ("own key with set-group-ID and sticky bits", 0o755, existing(0o3640, svc), CALLER,
             (0o640, *svc)),
            ("own executable key", 0o755, existing(0o4750, me), CALLER, (0o750, *me)),
            # Planted by another user in a shared folder: made as new.
            ("another user's 0666 file in a sticky folder", 0o1777, existing(0o666, nobody),
             CALLER, (0o600, *me)),
            # The folder gives the new file its group, but no bits for it.
            ("another user's file in a set-group-ID folder", 0o2775, existing(0o640, nobody),
             CALLER, (0o600, *svc)),
            ("link of another user in a sticky folder", 0o1777, link_to_other(nobody), CALLER,
             "open out/x.key.pem: refusing to follow a link owned by another user in a "
             "shared folder"),
            # The caller's own link, and the folder owner's (root's, for the
            # user nobody), are followed as the kernel's protection does;
            # the file they lead to is another user's, so the key is new.
            ("own link in a sticky folder", 0o1777, link_to_other(me), CALLER,
             ("target", 0o600, *me)),
            ("folder owner's link, run by another user", 0o1777, link_to_other(me), NOBODY,
             ("target", 0o660, *nobody)),
            ("another user's link in a folder that is not sticky", 0o777,
             link_to_other(nobody), CALLER, ("target", 0o600, *me)),
            # A key file with a second name is nobody's own: made as new,
            # and the other name keeps the old key.
            ("root's group key hard-linked into a sticky folder", 0o1777,
             hard_linked(0o660, svc), CALLER, (0o600, *me)),
            ("the caller's own key with a second name", 0o755, hard_linked(0o640, svc), CALLER,
             (0o600, *me)),
            # Run by the user nobody.
            ("the caller's own key readable by all", 0o777, existing(0o644, nobody), NOBODY,
             (0o640, *nobody)),
            ("root's 0666 key, run by another user", 0o777, existing(0o666, me), NOBODY,
             (0o600, *nobody)),
        ]
        for name, folder_mode, setup, user, expected in rows:
            with self.subTest(name):
                if os.path.exists(other_dir):
                    shutil.rmtree(other_dir)
                self.fresh_out(folder_mode, owner=nobody if user else None)
                if folder_mode & stat.S_ISGID:
                    os.chown(self.out, *svc)
                    os.chmod(self.out, folder_mode)
                setup()
                # Link targets are looked at by name: with the kernel's own
                # protection on, root may not follow nobody's link.
                key_file = os.path.join(other_dir, "key") if expected[0] == "target" else self.key
                result = self.run_program(["issuer", "-n", "x", "-o", "out"], user)
                if isinstance(expected, str):
                    self.expect_failure(result, expected)
                    self.assertEqual(read(self.cert), self.old_cert)
                    self.assertEqual(read(os.path.join(other_dir, "key")), b"")
                    self.assertEqual(temporaries(self.out, other_dir), [])
                    continue
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                st = os.lstat(key_file)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                                 tuple(expected[-3:]))
                self.assertEqual(st.st_nlink, 1)
                self.assertTrue(pair_matches(self.cert, key_file))
                if expected[0] != "target" and os.path.exists(other_dir):
                    # The other name of a hard-linked key still holds the
                    # old key.
                    self.assertEqual(read(os.path.join(other_dir, "key")), self.old_key)

    def test_the_certificate_of_another_user(self):
        """The certificate, which is public, keeps what another user's file
        had, except in a shared folder, where that user could swap it
        later: there it is made as new."""
        if not ROOT:
            self.skipTest("another user's file needs root")
        new_mode = 0o666 & ~current_umask()
        rows = [
            ("sticky folder that anyone may write", 0o1777, (new_mode, 0, 0)),
            ("folder that anyone may write, not sticky", 0o777, (0o666, *NOBODY)),
            ("sticky folder that only root may write", 0o1755, (0o666, *NOBODY)),
        ]
        for name, folder_mode, expected in rows:
            with self.subTest(name):
                self.fresh_out(folder_mode)
                write(self.cert, self.old_cert, 0o666, NOBODY)
                result = self.run_program(["issuer", "-n", "x", "-o", "out"])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                st = os.stat(self.cert)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), expected)
                self.assertTrue(pair_matches(self.cert, self.key))


class TemporariesThatStay(Fixture):
    """In a folder that takes new names but lets none go (chattr +a), the
    renames fail and so does the removal of the temporaries: each is named
    in the log, and the key's is emptied."""

    SCENARIO = r"""
set -e
base=$1 result=$2 program=$3 seed=$4
mkdir "$base/out"
cp "$seed/x.cert.pem" "$seed/x.key.pem" "$base/out/"
chattr +a "$base/out"
set +e
(cd "$base" && "$program" issuer -n x -o out 2>"$result/stderr")
echo $? >"$result/status"
chattr -a "$base/out"
cp -a "$base/out" "$result/out"
"""

    def test_each_is_named_in_the_log(self):
        result_dir = os.path.join(self.work, "result")
        os.mkdir(result_dir)
        base = os.path.join(self.work, "base")
        os.mkdir(base)
        scenario = ["sh", "-c", self.SCENARIO, "sh"]
        arguments = [result_dir, self.program, self.bin]
        probe_dir = os.path.join(base, "probe")
        os.mkdir(probe_dir)
        chattr = probe(["chattr", "+a", probe_dir])
        if chattr is None:
            subprocess.run(["chattr", "-a", probe_dir], check=True, timeout=60)
            self.append_only.append(os.path.join(base, "out"))
            command = [*scenario, base, *arguments]
        else:
            # This file system keeps no such flag: an ext4 image of our own,
            # mounted in a private mount namespace.
            image = os.path.join(self.work, "ext4.img")
            with open(image, "wb") as f:
                f.truncate(16 << 20)
            reason = probe(["mkfs.ext4", "-q", "-F", image])
            if reason is None:
                reason = probe(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                'mount -o loop "$1" "$2"', "sh", image, probe_dir])
            if reason is not None:
                self.skipTest(f"no append-only folder here: chattr: {chattr}; "
                              f"loop-mounted ext4: {reason}")
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                       'mount -o loop "$1" "$2" && shift 2 && exec "$@"', "sh", image, base,
                       *scenario, base, *arguments]
        scenario_run = subprocess.run(command, capture_output=True, env=program_env(),
                                      timeout=TIMEOUT)
        self.assertEqual(scenario_run.returncode, 0, scenario_run.stderr)

        out = os.path.join(result_dir, "out")
        status = int(read(os.path.join(result_dir, "status")))
        stderr = read(os.path.join(result_dir, "stderr"))
        # The new key's and the new certificate's; with the POSIX fallbacks
        # also the hard link that keeps the old key, in place of the
        # exchange of two names, which the folder cannot let go either.
        names = temporaries(out)
        self.assertEqual(len(names), 3 if POSIX_FALLBACKS else 2, names)
        cert_temp = sorted(names)[0]
        key_temps = sorted(names)[1:]
        key_temp = next(t for t in key_temps if os.path.getsize(os.path.join(out, t)) == 0)
        backups = [t for t in key_temps if t != key_temp]
        for backup in backups:
            self.assertEqual(read(os.path.join(out, backup)), self.old_key)
        entries = [re.escape(f"remove out/{temp}: operation not permitted")
                   for temp in (key_temp, *backups, cert_temp)]
        self.expect_failure(subprocess.CompletedProcess([], status, b"", stderr),
                            "write out/x.key.pem: operation not permitted", entries)
        self.assertRegex(key_temp, r"^\.x\.key\.pem\.")
        self.assertEqual(os.path.getsize(os.path.join(out, key_temp)), 0)
        self.assertEqual(read(os.path.join(out, "x.cert.pem")), self.old_cert)
        self.assertEqual(read(os.path.join(out, "x.key.pem")), self.old_key)


def as_nobody(*command):
    return ["setpriv", f"--reuid={NOBODY[0]}", f"--regid={NOBODY[1]}", "--clear-groups",
            *command]


def tree(top):
    """Every file and folder under `top`: its type, mode, owner and contents
    (or link text)."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            contents = (os.readlink(path) if stat.S_ISLNK(st.st_mode)
                        else read(path) if stat.S_ISREG(st.st_mode) else None)
            entries[os.path.relpath(path, top)] = (st.st_mode, st.st_uid, st.st_gid, contents)
    return entries


class LinksInSharedFolders(Fixture):
    """A link that another user planted in a sticky folder that anyone may
    write is not followed, whatever the kernel's protected_symlinks says: not
    at either output path, not on the way to the output folder, not on the
    way to the target of the caller's own link. Root's run refuses it and
    changes nothing outside the folder."""

    def test_are_refused(self):
        if not ROOT:
            self.skipTest("another user's link needs root")
        c1 = os.path.join(self.work, "c1")
        shared, rootonly = os.path.join(c1, "shared"), os.path.join(c1, "rootonly")
        passwd = os.path.join(rootonly, "passwd")
        refused = "open {}: " + REFUSED_LINK
        rows = [
            # name, links (owner, name in `shared`, target), output folder,
            # the refused path.
            ("certificate link to a file of root's", [(NOBODY, "web.cert.pem", passwd)],
             "c1/shared", "c1/shared/web.cert.pem"),
            ("dangling certificate link into root's folder",
             [(NOBODY, "web.cert.pem", os.path.join(rootonly, "sudoers.d", "zz"))],
             "c1/shared", "c1/shared/web.cert.pem"),
            ("certificate link to another key of root's",
             [(NOBODY, "web.cert.pem", os.path.join(rootonly, "other.key.pem"))],
             "c1/shared", "c1/shared/web.cert.pem"),
            ("key link to a file of root's", [(NOBODY, "web.key.pem", passwd)],
             "c1/shared", "c1/shared/web.key.pem"),
            ("link to the output folder", [(NOBODY, "out", rootonly)],
             "c1/shared/out", "c1/shared/out/web.cert.pem"),
            ("another user's link on the way to the target of root's own link",
             [(NOBODY, "hop", rootonly), (None, "web.cert.pem", "hop/passwd")],
             "c1/shared", "c1/shared/web.cert.pem"),
        ]
        for name, links, out, path in rows:
            with self.subTest(name):
                if os.path.exists(c1):
                    shutil.rmtree(c1)
                os.makedirs(shared)
                os.chmod(shared, 0o1777)
                os.makedirs(os.path.join(rootonly, "sudoers.d"))
                os.chmod(rootonly, 0o700)
                write(passwd, b"root:x:0:0:root:/root:/bin/bash\n", 0o644)
                write(os.path.join(rootonly, "other.key.pem"), self.old_key, 0o600)
                for owner, link, target in links:
                    command = ["ln", "-s", target, os.path.join(shared, link)]
                    subprocess.run(as_nobody(*command) if owner else command, check=True,
                                   timeout=TIMEOUT)
                before = tree(rootonly)
                planted = tree(shared)

                result = self.run_program(["issuer", "-n", "web", "-o", out])

                self.expect_failure(result, refused.format(path))
                self.assertEqual(tree(rootonly), before)
                after = tree(shared)
                after.pop(LOCK_FILE, None)
                self.assertEqual(after, planted)


class LockFileThatIsNotOne(Fixture):
    """Whatever else another user puts at the lock file's name, or a lock
    file that cannot be made, fails the run before any key is made, at once
    and with the reason; the old pair stays."""

    PLANT = r"""
import os, socket, sys
kind, path = sys.argv[1:]
if kind == "fifo":
    os.mkfifo(path)
elif kind == "socket":
    socket.socket(socket.AF_UNIX).bind(path)
elif kind == "directory":
    os.mkdir(path)
elif kind == "link":
    os.symlink(os.path.join(os.path.dirname(path), "x.cert.pem"), path)
"""

    def test_fails_the_run(self):
        not_regular = f"lock out/{LOCK_FILE}: not a regular file"
        rows = [
            # name, folder mode (owner root), what the user nobody plants,
            # the caller, strace rules, the error.
            ("FIFO in a sticky folder", 0o1733, "fifo", CALLER, [], not_regular),
            ("FIFO", 0o733, "fifo", CALLER, [], not_regular),
            ("link", 0o1733, "link", CALLER, [], not_regular),
            ("socket", 0o1733, "socket", CALLER, [], not_regular),
            ("directory", 0o1733, "directory", CALLER, [], not_regular),
            ("root's 0000 file, run by another user", 0o733, None, NOBODY, [],
             f"lock out/{LOCK_FILE}: permission denied"),
            # The lock file is looked up, then made: no inode for it.
            ("no free inode", 0o755, None, CALLER, ["openat:error=ENOSPC:when=2"],
             f"lock out/{LOCK_FILE}: no space left on device"),
        ]
        for name, mode, kind, user, rules, error in rows:
            with self.subTest(name):
                if not ROOT:
                    self.skipTest("another user's files need root")
                if self.no_strace:
                    self.skipTest("strace cannot run here: " + self.no_strace)
                self.fresh_out(mode, owner=user)
                lock = os.path.join(self.out, LOCK_FILE)
                if kind:
                    subprocess.run(as_nobody(sys.executable, "-c", self.PLANT, kind, lock),
                                   check=True, timeout=TIMEOUT)
                elif not rules:
                    write(lock, b"", 0o000)
                planted = tree(self.out)
                # Traced, to show that no temporary was ever made: the run
                # failed before any key was.
                log = os.path.join(self.work, "trace")
                prefix = ["strace", "-qq", "-f", "-o", log, "-e", "trace=openat"]
                if rules:
                    prefix += ["-P", LOCK_FILE, "-e", "inject=" + rules[0]]
                result = self.run_program(["issuer", "-n", "x", "-o", "out"], user, prefix)

                if POSIX_FALLBACKS and user == NOBODY and not mode & 0o004:
                    # Without O_PATH a folder that the caller may search but
                    # not read cannot be opened: the run fails before it
                    # comes to the lock file.
                    error = "open out/x.cert.pem: permission denied"
                self.expect_failure(result, error)
                self.assertEqual(tree(self.out), planted)
                if not rules:
                    self.assertNotIn(".x.cert.pem.", read(log).decode())


class WaitingForTheLock(Fixture):
    """A run that finds the lock held waits, says so once after about a
    second, and stays open to termination signals: Ctrl-C, kill or timeout
    during the wait leave the old pair and no temporaries."""

    HOLD = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""

    def test_signals_end_the_wait(self):
        if not ROOT:
            self.skipTest("another user's process needs root")
        waiting = "^" + LOG_LINE + re.escape(WAITING) + "$"
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, None):
            with self.subTest(sig.name if sig else "the lock is released"):
                self.fresh_out()
                write(os.path.join(self.out, LOCK_FILE), b"", 0o444)
                holder = subprocess.Popen(
                    as_nobody(sys.executable, "-c", self.HOLD, os.path.join(self.out, LOCK_FILE)),
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    wait_for_line(holder, "^locked$")
                    run = subprocess.Popen(
                        self.command(["issuer", "-n", "x", "-o", "out"]), cwd=self.work,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        stdin=subprocess.DEVNULL, env=program_env(), start_new_session=True)
                    try:
                        seen, _ = wait_for_line(run, waiting)
                        status = read(f"/proc/{run.pid}/status").decode()
                        blocked = int(re.search(r"^SigBlk:\s*(\w+)$", status, re.M).group(1), 16)
                        for terminating in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                            self.assertFalse(blocked & (1 << (terminating - 1)), status)
                        if sig:
                            run.send_signal(sig)
                        else:
                            holder.stdin.close()
                        rest, _ = run.communicate(timeout=TIMEOUT)
                    finally:
                        if run.poll() is None:
                            run.kill()
                            run.wait(timeout=TIMEOUT)
                finally:
                    if not holder.stdin.closed:
                        holder.stdin.close()
                    holder.wait(timeout=TIMEOUT)
                    holder.stdout.close()

                output = seen + rest.decode()
                # The one line, once.
                self.assertRegex(output, "^" + LOG_LINE + re.escape(WAITING) + "\n$")
                self.assertEqual(temporaries(self.out), [])
                if sig:
                    self.assertEqual(run.returncode, -sig)
                    self.assertEqual(read(self.cert), self.old_cert)
                    self.assertEqual(read(self.key), self.old_key)
                else:
                    self.assertEqual(run.returncode, 0)
                    self.assertNotEqual(read(self.key), self.old_key)
                    self.assertTrue(pair_matches(self.cert, self.key))

    def test_a_lock_on_the_folder_itself_is_not_waited_for(self):
        """As `flock out pemwright -o out` takes it: the run locks only the
        lock file, so it does not wait for its parent."""
        self.fresh_out()
        fd = os.open(self.out, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            result = self.run_program(["issuer", "-n", "x", "-o", "out"])
        finally:
            os.close(fd)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(pair_matches(self.cert, self.key))


class FailuresAfterTheRenames(Fixture):
    """What fails once both new files are in place is told as what it is."""

    def test_are_named(self):
        if self.no_strace:
            self.skipTest("strace cannot run here: " + self.no_strace)
        key_temp = re.escape("out/.x.key.pem.") + r"\w{10}\.tmp"
        rows = [
            # name, strace rule, exit status, error (None: none), log
            # entries, the temporaries left.
            # The files' own syncs come first, then the folder's.
            ("the folder's sync fails", "fsync:error=EIO:when=3", 1,
             "sync out: input/output error", [], 0),
            # The key's temporary holds the old key after the exchange; it
            # stays, emptied.
            ("the old key's temporary cannot be removed", "unlinkat:error=EPERM:when=1", 0,
             None, [key_temp + ": operation not permitted"], 1),
        ]
        for name, rule, status, error, log_entries, left in rows:
            with self.subTest(name):
                self.fresh_out()
                log = os.path.join(self.work, "trace")
                result = self.run_program(["issuer", "-n", "x", "-o", "out"],
                                          prefix=self.strace(log, rule))
                if error:
                    self.expect_failure(result, error, log_entries)
                else:
                    self.assertEqual(result.returncode, status, result.stderr)
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), len(log_entries), lines)
                    for line, entry in zip(lines, log_entries):
                        self.assertRegex(line, "^" + LOG_LINE + "remove " + entry + "$")
                self.assertNotEqual(read(self.key), self.old_key)
                self.assertTrue(pair_matches(self.cert, self.key))
                names = temporaries(self.out)
                self.assertEqual(len(names), left, names)
                for temp in names:
                    self.assertRegex(temp, r"^\.x\.key\.pem\.\w{10}\.tmp$")
                    self.assertEqual(os.path.getsize(os.path.join(self.out, temp)), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
