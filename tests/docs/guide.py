"""Runs the recipes of docs/using-certificates.md as they are written.

The guide marks each fenced block with an HTML comment on the line before it:

  <!-- recipe: NAME -->   shell commands, run by bash with -e, -u and pipefail
  <!-- file: PATH -->     a file that the recipes use, written to PATH
  <!-- output: NAME -->   what recipe NAME prints, compared line by line

Every fenced block carries one of these, so no command or file of the guide
goes unchecked. The recipes run in a scratch directory with a scratch HOME,
the program under test first on PATH, and the guide's ports replaced by free
ones. Run as root, the scripts give the scratch directory to an unprivileged
user and run every recipe that does not say sudo as that user, with umask 022,
so that a recipe that needs root, or leaves a key readable by others, shows.

Nothing here touches the machine's own configuration: the scripts run
themselves in private mount and network namespaces (unshare), where
/etc/hosts gives the LAN names of the guide, the LAN address sits on the
loopback interface, and what a recipe changes under /etc or /usr (trust
stores, policies, nginx's directory) is a private copy bind-mounted over the
original for the length of one test."""

import base64
import contextlib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import waits  # noqa: E402  (tests/waits.py)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
# PEMWRIGHT_GUIDE names another copy of the guide to check (a changed one,
# to see that the tests catch a change).
GUIDE = os.environ.get("PEMWRIGHT_GUIDE") or os.path.join(SOURCE, "docs", "using-certificates.md")

WAIT = 60  # seconds: the bound of every wait for a server, a recipe or a browser
NAMESPACE_MARK = "PEMWRIGHT_GUIDE_NAMESPACE"
IN_PRIVATE_NAMESPACE = bool(os.environ.get(NAMESPACE_MARK))
CI = os.environ.get("CI") == "true"

# The guide's server, as its recipes name it, and a name that reaches the
# same server but that the certificate does not hold.
LAN_NAME = "web.lan"
LAN_ADDRESS = "192.168.1.10"
WRONG_NAME = "wrong.lan"
# nginx's HTTPS and mutual TLS, Apache's two, HAProxy's, PostgreSQL's.
GUIDE_PORTS = (8443, 8444, 8445, 8446, 8447, 5432)

# The user that the recipes without sudo run as, when the tests run as root.
UNPRIVILEGED = 65534

# Text that turns off a check, or weakens a protection, in any recipe or file
# of the guide: (pattern, what it does).
INSECURE = [
    (r"\bcurl\b.*\s(-[a-zA-Z]*k[a-zA-Z]*|--insecure)(\s|$)", "curl without certificate checks"),
    (r"--proxy-insecure|--no-check-certificate", "a client without certificate checks"),
    (r"InsecureSkipVerify", "Go without certificate checks"),
    (r"rejectUnauthorized", "Node without certificate checks"),
    (r"NODE_TLS_REJECT_UNAUTHORIZED", "Node without certificate checks"),
    (r"insecure-skip-tls-verify", "kubectl without certificate checks"),
    (r"verify\s*=\s*False|CERT_NONE|check_hostname\s*=\s*False|_create_unverified_context",
     "Python without certificate checks"),
    (r"sslmode=(disable|allow|prefer|require)\b", "PostgreSQL without certificate checks"),
    (r"ssl_verify_client\s+(off|optional_no_ca)|SSLVerifyClient\s+(none|optional_no_ca)"
     r"|verify\s+(none|optional)\b", "a server that lets clients in without a certificate"),
    (r"-legacy\b|PBE-SHA1-RC2|PBE-SHA1-RC4|-descert|PBE-SHA1-3DES", "weak PKCS#12 encryption"),
    (r"\bpass:|-storepass\s|-keypass\s|-W\s|-passin\s+pass|-passout\s+pass",
     "a password on the command line"),
    (r"-nodes\b.*pkcs12|pkcs12.*-nodes\b|-noenc\b.*pkcs12", "an unencrypted PKCS#12 file"),
    (r"pki/\*|pki/my-ca\.key\.pem\s+\S*(trial|/etc)", "the CA's key copied beside a server"),
    (r"chmod\s+[0-7]?[0-7][0-7][1-7]\b|chmod\s+(a|o)\+r", "a file made readable by others"),
]

MARKER = re.compile(r"^<!-- (recipe|file|output): (\S+) -->$")


class Block:
    def __init__(self, kind, name, text, line):
        self.kind, self.name, self.text, self.line = kind, name, text, line


def parse(path=GUIDE):
    """Returns ({(kind, name): Block}, [problems]): the marked blocks in the
    guide's order, and every fence without a marker or marker without a
    fence."""
    blocks, problems = {}, []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i]
        mark = MARKER.match(line)
        if mark:
            if pending:
                problems.append(f"line {pending[2]}: marker without a block")
            pending = (mark.group(1), mark.group(2), i + 1)
        elif line.startswith("```"):
            start = i + 1
            end = start
            while end < len(lines) and lines[end] != "```":
                end += 1
            if end == len(lines):
                problems.append(f"line {i + 1}: fence never closed")
                break
            if pending is None or pending[2] != i:
                problems.append(f"line {i + 1}: block without a marker")
            else:
                kind, name, _ = pending
                if (kind, name) in blocks:
                    problems.append(f"line {i + 1}: second {kind} block named {name}")
                blocks[(kind, name)] = Block(kind, name, "\n".join(lines[start:end]) + "\n", i + 1)
            pending = None
            i = end
        elif pending and line.strip():
            problems.append(f"line {pending[2]}: marker not followed by a block")
            pending = None
        i += 1
    for (kind, name), block in blocks.items():
        if kind == "output" and ("recipe", name) not in blocks:
            problems.append(f"line {block.line}: output of an unknown recipe {name}")
    return blocks, problems


BLOCKS, PROBLEMS = parse()
USED = set()  # (kind, name) of every block a test has run, written or compared


def recipe_names():
    return {name for kind, name in BLOCKS if kind == "recipe"}


# --- tools and skips -------------------------------------------------------

def require(test, *tools):
    """Skips `test` when a tool is missing, with the reason; under CI a
    missing tool is a failure, since CI installs them all."""
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        reason = f"not installed: {', '.join(missing)} (tools/install-guide-deps installs them)"
        if CI:
            test.fail(reason)
        SKIPPED.append(reason)
        test.skipTest(reason)


def require_namespace(test):
    if not IN_PRIVATE_NAMESPACE:
        reason = ("no private mount and network namespace could be made (unshare), and servers, "
                  "LAN names and trust stores are only changed inside one")
        if CI:
            test.fail(reason)
        SKIPPED.append(reason)
        test.skipTest(reason)


SKIPPED = []


def check_all_run(names, other_blocks=True):
    """At the end of a full run: every recipe in `names` ran, and with
    `other_blocks` every file and output block was used too."""
    if SKIPPED or len(sys.argv) > 1:
        return
    missing = sorted(f"{kind} {name}" for kind, name in BLOCKS
                     if (kind, name) not in USED
                     and (name in names if kind == "recipe" else other_blocks))
    if missing:
        raise AssertionError("blocks of the guide that no test ran: " + ", ".join(missing))


# --- the private namespace -------------------------------------------------

def enter_private_namespace(script, argv):
    """Re-runs `script` under unshare in new mount and network namespaces.
    Returns when that cannot be done (the tests that need it then skip)."""
    if IN_PRIVATE_NAMESPACE or shutil.which("unshare") is None:
        return
    flags = ["--net", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, timeout=WAIT)
    if probe.returncode != 0:
        return
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    os.execvpe("unshare", ["unshare", *flags, sys.executable, os.path.abspath(script), *argv], env)


NAMESPACE_READY = []


def set_up_namespace(scratch):
    """Brings loopback up with the LAN address on it, and gives /etc/hosts
    the guide's names (once per process)."""
    if not IN_PRIVATE_NAMESPACE or NAMESPACE_READY:
        return
    NAMESPACE_READY.append(scratch)
    # /etc becomes an overlay whose changes land in the scratch directory,
    # so that a recipe may make a directory there (Firefox's policies) that
    # the machine lacks, and nothing of it outlives the namespace.
    upper, work = os.path.join(scratch, "etc-upper"), os.path.join(scratch, "etc-work")
    os.mkdir(upper)
    os.mkdir(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/etc,upperdir={upper},workdir={work}", "/etc"],
                   check=True, capture_output=True, timeout=WAIT)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT)
    subprocess.run(["ip", "address", "add", f"{LAN_ADDRESS}/32", "dev", "lo"], check=True,
                   timeout=WAIT)
    hosts = os.path.join(scratch, "hosts")
    with open("/etc/hosts") as f:
        text = f.read()
    with open(hosts, "w") as f:
        f.write(text.rstrip("\n") + f"\n{LAN_ADDRESS} {LAN_NAME} {WRONG_NAME}\n")
    mount_bind(hosts, "/etc/hosts")


def mount_bind(source, target):
    subprocess.run(["mount", "--bind", source, target], check=True, capture_output=True,
                   timeout=WAIT)


# Debian's trust store, the directory of local CAs and the hooks (which would
# reach beyond the store, into Java's keystore and dpkg): private copies of the
# first two and an empty hooks directory keep update-ca-certificates in them.
SYSTEM_TRUST_STORE = ("/etc/ssl/certs", "/usr/local/share/ca-certificates",
                      ("empty", "/etc/ca-certificates/update.d"))


@contextlib.contextmanager
def private_copies(scratch, *paths):
    """Bind-mounts a copy of each directory over it (an empty directory for
    a path given as ("empty", PATH)) for the length of the block."""
    mounted = []
    try:
        for path in paths:
            empty = isinstance(path, tuple)
            path = path[1] if empty else path
            copy = tempfile.mkdtemp(prefix="copy-", dir=scratch)
            if not empty and os.path.isdir(path):
                shutil.copytree(path, copy, symlinks=True, dirs_exist_ok=True)
            mount_bind(copy, path)
            mounted.append(path)
        yield
    finally:
        for path in reversed(mounted):
            subprocess.run(["umount", path], check=True, timeout=WAIT)


# --- processes ---------------------------------------------------------------

def accepts(port, host="127.0.0.1"):
    """Whether something accepts TCP connections on `port`."""
    try:
        with socket.create_connection((host, port), timeout=WAIT):
            return True
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def wait_gone(pid, seconds=WAIT):
    """Waits for process `pid` (not necessarily a child) to end; fails after
    `seconds`."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        ready, _, _ = select.select([fd], [], [], seconds)
        if not ready:
            raise AssertionError(f"process {pid} still runs after {seconds} s")
    finally:
        os.close(fd)


def process_stats():
    """(PID, the fields of /proc/PID/stat after the command name) for every
    process that still runs when it is read."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            yield int(entry), stat[stat.rindex(")") + 2:].split()


def group_members(pgid):
    """The PIDs of the processes in process group `pgid`."""
    # A zombie has ended; it waits only for its parent to reap it.
    return [pid for pid, fields in process_stats()
            if int(fields[2]) == pgid and fields[0] != "Z"]


def end_group(pgid):
    """Kills what is left of process group `pgid` and waits until none of
    it runs."""
    members = group_members(pgid)
    if members:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in members:
            wait_gone(pid)


def read_pid(path):
    with open(path) as f:
        return int(f.readline())


def children(pid):
    """The PIDs of the processes whose parent is `pid`."""
    return [child for child, fields in process_stats() if int(fields[1]) == pid]


# --- the workspace -----------------------------------------------------------

class Workspace:
    """A scratch directory where the recipes run: work/ is their current
    directory, home/ their HOME, bin/ comes after the program's directory on
    PATH."""

    def __init__(self, program, unprivileged=True):
        self.program = os.path.abspath(program)
        self.root = tempfile.mkdtemp(prefix="pemwright-guide-")
        # Recipes that do not say sudo run as a user of no privilege.
        self.user = UNPRIVILEGED if unprivileged and os.geteuid() == 0 else None
        self.work = os.path.join(self.root, "work")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.work, self.home, self.bin):
            os.mkdir(d)
        # Recipes call sudo; as root on a machine without it, it only runs the command.
        if shutil.which("sudo") is None and os.geteuid() == 0:
            sudo = os.path.join(self.bin, "sudo")
            with open(sudo, "w") as f:
                f.write('#!/bin/sh\nexec "$@"\n')
            os.chmod(sudo, 0o755)
        self.ports = {guide: free_port() for guide in GUIDE_PORTS}
        set_up_namespace(self.root)
        self.env = self.make_env()
        self.give_away(self.root)

    def give_away(self, path):
        """Makes `path` (and what is under it) the unprivileged user's."""
        if self.user is None:
            return
        os.chown(path, self.user, self.user)
        for parent, dirs, files in os.walk(path):
            for name in dirs + files:
                os.lchown(os.path.join(parent, name), self.user, self.user)

    def as_user(self, script):
        """Whether a recipe runs as the unprivileged user: all but those
        that call sudo."""
        return self.user is not None and not re.search(r"\bsudo\b", script)

    def make_env(self):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("SSL_CERT", "NODE_", "XDG_", "GO", "JAVA_", "CURL_",
                                      "REQUESTS_", "PYTHON"))}
        env.update(HOME=self.home, LANG="C.UTF-8", LC_ALL="C.UTF-8",
                   PATH=os.pathsep.join([os.path.dirname(self.program), self.bin,
                                         os.environ.get("PATH", "/usr/bin:/bin")]))
        return env

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def port(self, guide_port):
        return self.ports[guide_port]

    def text(self, kind, name):
        """A block's text with the guide's ports replaced by this run's."""
        block = BLOCKS[(kind, name)]
        text = block.text
        for guide, real in self.ports.items():
            text = re.sub(rf"\b{guide}\b", str(real), text)
        return text

    def write_file(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(self.text("file", name))
        self.give_away(os.path.join(self.work, name.split("/")[0]))
        USED.add(("file", name))
        return path

    def write_files(self):
        for kind, name in BLOCKS:
            if kind == "file":
                self.write_file(name)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def run(self, name, ok=True, text=None, cwd=None, compare=False):
        """Runs recipe `name` (or `text` in its place) and returns the
        completed process. With ok=True it must succeed and print what the
        guide's output block for it shows, if there is one (for `text`, only
        with compare=True); with ok=False it must fail."""
        script = self.text("recipe", name) if text is None else text
        command = ["bash", "-e", "-u", "-o", "pipefail", "-c", script]
        if self.as_user(script):
            command = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}",
                       "--clear-groups", *command]
        result = subprocess.run(command, cwd=cwd or self.work, env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=WAIT * 2, preexec_fn=lambda: os.umask(0o022))
        if text is None or compare:
            USED.add(("recipe", name))
        shown = f"recipe {name}:\n{script}\nstatus {result.returncode}\n" \
                f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
        if ok and result.returncode != 0:
            raise AssertionError("failed: " + shown)
        if not ok and result.returncode == 0:
            raise AssertionError("succeeded, but must fail: " + shown)
        if ok and (text is None or compare) and ("output", name) in BLOCKS:
            expected = [line.rstrip() for line in self.text("output", name).splitlines()]
            actual = [line.rstrip() for line in result.stdout.splitlines()]
            if actual != expected:
                raise AssertionError(f"prints other than the guide shows: {shown}\n"
                                     f"the guide shows:\n" + "\n".join(expected))
            USED.add(("output", name))
        return result


class TrialNginx:
    """The guide's private nginx in work/trial, started and stopped by its
    recipes. nginx runs as a daemon in a session, and so a process group,
    of its own, led by the master whose PID its pid file holds; when the
    stop recipe does not end them all, the group is killed, so that no
    worker outlives the test."""

    def __init__(self, workspace, cwd=None):
        self.ws = workspace
        self.cwd = cwd or workspace.work
        self.pid = None

    def start(self):
        self.ws.write_file("trial/nginx.conf")
        self.ws.write_file("trial/web.conf")
        self.ws.run("nginx-start", cwd=self.cwd)
        # The master binds its ports before it returns, so they accept now.
        self.pid = read_pid(os.path.join(self.cwd, "trial", "nginx.pid"))

    def reload(self, name):
        """Runs recipe `name`, which reloads nginx, and returns once the
        workers that ran before have ended, so every new connection meets
        the new configuration."""
        old = children(self.pid)
        self.ws.run(name, cwd=self.cwd)
        for pid in old:
            wait_gone(pid)

    def stop(self):
        """Runs the stop recipe; whether it works or not, returns only when
        no process of nginx's group is left."""
        if self.pid is None:
            return
        try:
            self.ws.run("nginx-stop", cwd=self.cwd)
            wait_gone(self.pid)
        finally:
            end_group(self.pid)
            self.pid = None


class Daemon:
    """A server that a recipe starts as a daemon with a pid file, in a
    session of its own: stopped by its stop recipe (or `stop_text`), and
    its process group killed if anything of it is left."""

    def __init__(self, workspace, start, stop, pid_file, ports=()):
        self.ws, self.start_name, self.stop_name = workspace, start, stop
        self.pid_file, self.ports, self.pid = pid_file, ports, None

    def start(self):
        """Runs the start recipe and returns once the server has written
        its pid file and accepts on each of its ports (`ports`, as the guide
        numbers them): a daemon may return before its child has done so."""
        self.ws.run(self.start_name)
        path = self.ws.path(*self.pid_file.split("/"))

        def pid():
            try:
                return read_pid(path)
            except (OSError, ValueError):
                return None

        self.pid = waits.wait_until(pid, f"{path}", WAIT)
        for port in self.ports:
            waits.wait_until(lambda: accepts(self.ws.port(port)), f"port {port}", WAIT)
        return self

    def stop(self):
        if self.pid is None:
            return
        try:
            self.ws.run(self.stop_name)
            wait_gone(self.pid)
        finally:
            end_group(os.getpgid(self.pid) if alive(self.pid) else self.pid)
            self.pid = None


def served_certificate(port, host="127.0.0.1"):
    """The DER certificate that a TLS server presents, unverified."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, port), timeout=WAIT) as raw:
        with context.wrap_socket(raw, server_hostname=LAN_NAME) as tls:
            return tls.getpeercert(binary_form=True)


def leftovers(root):
    """The processes (other than this one) whose command line or working
    directory lies under `root`: what a test started and did not stop."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if root in cmdline or cwd == root or cwd.startswith(root + "/"):
            found.append((int(entry), cmdline))
    return found


def end_leftovers(root):
    """Kills what leftovers() finds and returns their descriptions."""
    found = leftovers(root)
    for pid, _ in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid, _ in found:
        wait_gone(pid)
    return [f"{pid}: {cmdline}" for pid, cmdline in found]


def insecure_text(text):
    """The (pattern's meaning, line) of each line of `text` that turns off a
    check or weakens a protection."""
    found = []
    for line in text.replace("\\\n", " ").splitlines():
        for pattern, meaning in INSECURE:
            if re.search(pattern, line):
                found.append((meaning, line.strip()))
    return found


def private_key_files(root):
    """Every file under `root` that holds a private key or a password, by
    its content (PEM, PKCS #8 DER, base64 of a PEM key) or its kind
    (PKCS#12, password and argument files)."""
    pem_key = b"PRIVATE KEY-----"
    b64_key = (base64.b64encode(b"-----BEGIN RSA PRIVATE KEY-----")[:40],
               base64.b64encode(b"-----BEGIN PRIVATE KEY-----")[:32])
    found = []
    for parent, _, files in os.walk(root):
        for name in files:
            path = os.path.join(parent, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if (pem_key in data or any(b in data for b in b64_key)
                    or name.endswith((".pass", ".args", ".der"))
                    or (name.endswith(".p12") and not name.startswith("truststore"))):
                found.append(path)
    return found


def pem_to_der(path):
    import ssl
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


SKIP_STATUS = 77  # ctest's SKIP_RETURN_CODE for the guide's tests


def run_tests():
    """Runs the module's tests. Exits 1 on a failure; otherwise, outside
    CI, SKIP_STATUS when a check could not run here (a tool or a browser
    missing), so that ctest reports the test as skipped, not passed."""
    program = unittest.main(verbosity=2, exit=False)
    if not program.result.wasSuccessful():
        sys.exit(1)
    if SKIPPED or program.result.skipped:
        print("skipped here: " + "; ".join(sorted(set(SKIPPED))), file=sys.stderr)
        sys.exit(SKIP_STATUS)
    sys.exit(0)
