"""Real browsers against the guide's nginx: Chromium and Firefox ESR from
Debian, headless, driven by puppeteer-core (tests/docs/driver), load
https://localhost:PORT/ and the guide's LAN name and address from nginx
serving the program's server certificate. Each must

  - refuse the certificate while the CA is not in its NSS database (an
    unknown issuer), even with the CA in Debian's trust store;
  - accept it once the guide's trust recipe has put the CA there, and show
    the page's text;
  - refuse it for a host name it does not hold, and refuse a certificate
    made without -d at https://localhost while accepting it at 127.0.0.1;
  - present the client certificate to the mutual-TLS site once the guide's
    client-certificate recipe has imported it and set the policy that picks
    it, and no longer after its undo recipe;
  - refuse the server again after the guide's undo recipe;
  - (Chromium) trust the CA by the guide's policy for the names it lists,
    and refuse a certificate of the same CA with another name;
  - (Firefox) pick the client certificate by the guide's policy on a
    machine whose policies file already holds other policies, and keep
    those when the policy is undone;
  - after a renewal and after a CA rotation done by the guide's recipes,
    accept the server by every name and present the client certificate.

A browser that cannot start here makes its checks skip with the reason;
under CI they fail instead."""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide  # noqa: E402
from guide import LAN_ADDRESS, LAN_NAME, WAIT, WRONG_NAME  # noqa: E402

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "pemwright"
DRIVER = os.path.join(guide.HERE, "driver", "browse.mjs")
MODULES = os.path.join(guide.SOURCE, ".deps", "node")

CHROMIUM_RECIPES = {name for name in guide.recipe_names()
                    if name.startswith(("chromium-", "rotate-trust-chromium"))}
FIREFOX_RECIPES = {name for name in guide.recipe_names()
                   if name.startswith(("firefox-", "rotate-trust-firefox"))}

# A managed machine's policies, already in place before the guide's recipe.
MANAGED_POLICIES = {"policies": {"DisableTelemetry": True}}

# The flags that keep Chromium from reaching out to the network (which the
# private namespace has not) and from needing a sandbox as root.
CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"]

HELLO = "hello from nginx"
CLIENT = "hello CN=alice-client"
NO_CLIENT_CERTIFICATE = "No required SSL certificate was sent"

ws = None
nginx = None
bare = None
outside = None


class ExtraNginx:
    """A second nginx of the test's own, on a port of its own, serving the
    certificate pki/NAME.cert.pem: the one made without -d (the guide's
    no-names recipe), or one of the CA for a name outside the guide's."""

    def __init__(self, name):
        self.dir = os.path.join(ws.root, name)
        self.port = guide.free_port()
        os.mkdir(self.dir)
        pki = ws.path("pki")
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(f"""pid nginx.pid;
error_log error.log;
events {{}}
http {{
    access_log off;
    client_body_temp_path {self.dir}/body;
    server {{
        listen {self.port} ssl;
        ssl_certificate {pki}/{name}.cert.pem;
        ssl_certificate_key {pki}/{name}.key.pem;
        default_type text/plain;
        return 200 "{HELLO}\\n";
    }}
}}
""")
        subprocess.run(["nginx", "-p", self.dir, "-c", "nginx.conf", "-e", "stderr"], check=True,
                       capture_output=True, timeout=WAIT)
        self.pid = guide.read_pid(os.path.join(self.dir, "nginx.pid"))

    def stop(self):
        # nginx runs in a process group of its own: the master and workers.
        os.killpg(self.pid, signal.SIGQUIT)
        guide.wait_gone(self.pid)
        guide.end_group(self.pid)


def setUpModule():
    global ws, nginx, bare, outside
    # The browsers' recipes mix the user's steps with sudo: they run as
    # the tests' user, root (the other checks run the user's steps as a
    # user of no privilege).
    ws = guide.Workspace(PROGRAM, unprivileged=False)
    if not guide.IN_PRIVATE_NAMESPACE or shutil.which("nginx") is None:
        return  # each test skips, or fails under CI, with the reason
    ws.run("pki")
    ws.run("no-names")
    ws.run("pkcs12")
    ws.write_file("firefox-policy.py")
    # A certificate of the same CA for a name that the guide's Chromium
    # policy does not list (and an address that it does).
    subprocess.run([ws.program, "server", "-c", "pki/my-ca.cert.pem", "-k", "pki/my-ca.key.pem",
                    "-o", "pki", "-n", "outside", "-d", "outside.example", "-i", "127.0.0.1"],
                   cwd=ws.work, check=True, capture_output=True, timeout=WAIT)
    nginx = guide.TrialNginx(ws)
    nginx.start()
    bare = ExtraNginx("bare")
    outside = ExtraNginx("outside")


def tearDownModule():
    try:
        for server in (outside, bare, nginx):
            if server:
                server.stop()
        left = guide.end_leftovers(ws.root)
        if left:
            raise AssertionError("processes left running: " + "; ".join(left))
        guide.check_all_run(CHROMIUM_RECIPES | FIREFOX_RECIPES, other_blocks=False)
    finally:
        ws.cleanup()


class Browser:
    """What a check of one browser needs: its executable, the product name
    the driver takes, its launch arguments, and the recipes of the guide
    that trust the CA, import the client certificate and undo both."""
    product = None
    executable = None

    def setUp(self):
        guide.require_namespace(self)
        guide.require(self, "nginx", "node", "certutil", "pk12util", self.executable)
        if not os.path.isdir(os.path.join(MODULES, "node_modules", "puppeteer-core")):
            reason = f"no puppeteer-core in {MODULES} (tools/install-guide-deps installs it)"
            if guide.CI:
                self.fail(reason)
            guide.SKIPPED.append(reason)
            self.skipTest(reason)
        self.launches = 0

    def url(self, host, port):
        return f"https://{host}:{port}/"

    def visit(self, *urls):
        """Starts the browser once, loads each URL and returns {url: result}."""
        self.launches += 1
        job = {"product": self.product, "executable": shutil.which(self.executable),
               "userDataDir": self.user_data_dir(), "home": ws.home, "args": self.args(),
               "urls": list(urls), "timeoutMs": WAIT * 1000}
        process = subprocess.Popen(["node", DRIVER, MODULES, json.dumps(job)], cwd=ws.work,
                                   env=ws.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = process.communicate(timeout=WAIT * 3)
        except subprocess.TimeoutExpired:
            # SIGTERM first: the driver then closes the browser, which runs
            # in a process group of its own.
            os.killpg(process.pid, signal.SIGTERM)
            try:
                out, err = process.communicate(timeout=WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                out, err = process.communicate(timeout=WAIT)
            self.fail(f"{self.product} did not finish within {WAIT * 3} s: {out}{err}")
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        self.assertEqual(process.returncode, 0, out + err)
        self.assertTrue(lines and "version" in lines[0], out + err)
        if self.launches == 1:
            print(f"{lines[0]['version']} ", end="", file=sys.stderr, flush=True)
        results = {line["url"]: line for line in lines[1:]}
        self.assertEqual(set(results), set(urls), out + err)
        return results

    def assert_page(self, result, text, status=200):
        self.assertNotIn("error", result, result)
        self.assertEqual((result["status"], result["text"].strip()), (status, text), result)

    def assert_refused(self, result, error):
        self.assertIn("error", result, result)
        self.assertIn(error, result["error"])

    def test_browser(self):
        https, mutual = ws.port(8443), ws.port(8444)

        with self.subTest("refused without the CA"):
            results = self.visit(self.url("localhost", https))
            self.assert_refused(results[self.url("localhost", https)], self.unknown_issuer)

        with self.subTest("refused with the CA in the system's trust store alone"):
            with guide.private_copies(ws.root, *guide.SYSTEM_TRUST_STORE):
                ws.run("debian-trust")
                results = self.visit(self.url("localhost", https))
            self.assert_refused(results[self.url("localhost", https)], self.unknown_issuer)

        ws.run(f"{self.recipe_prefix}-trust")
        with self.subTest("accepted with the CA, by each name the certificate holds"):
            accepted = [self.url(host, https) for host in ("localhost", LAN_NAME, LAN_ADDRESS)]
            wrong_name = self.url(WRONG_NAME, https)
            bare_by_name, bare_by_address = (self.url("localhost", bare.port),
                                             self.url("127.0.0.1", bare.port))
            no_client = self.url(LAN_NAME, mutual)
            results = self.visit(*accepted, wrong_name, bare_by_name, bare_by_address, no_client)
            for url in accepted:
                self.assert_page(results[url], HELLO)
            self.assert_refused(results[wrong_name], self.bad_name)
            # Made without -d: its only name is 127.0.0.1.
            self.assert_refused(results[bare_by_name], self.bad_name)
            self.assert_page(results[bare_by_address], HELLO)
            # Mutual TLS without a client certificate in the database.
            self.assert_page(results[no_client], f"400 Bad Request\n{NO_CLIENT_CERTIFICATE}\n"
                             f"nginx/{self.nginx_version()}", status=400)

        with self.policies():
            ws.run(f"{self.recipe_prefix}-client-cert")
            with self.subTest("mutual TLS with the client certificate"):
                url = self.url(LAN_NAME, mutual)
                self.assert_page(self.visit(url)[url], CLIENT)
            ws.run(f"{self.recipe_prefix}-client-cert-undo")
            self.check_policies_after_undo()
            with self.subTest("mutual TLS after the client certificate is removed"):
                url = self.url(LAN_NAME, mutual)
                self.assertIn(NO_CLIENT_CERTIFICATE, self.visit(url)[url].get("text", ""))

        ws.run(f"{self.recipe_prefix}-untrust")
        with self.subTest("refused once the CA is removed"):
            url = self.url("localhost", https)
            self.assert_refused(self.visit(url)[url], self.unknown_issuer)

    def policies(self):
        """Private copies of the browser's policy directories."""
        return guide.private_copies(ws.root, *self.policy_dirs)

    def check_policies_after_undo(self):
        pass

    def accepted_urls(self):
        return [self.url(host, ws.port(8443)) for host in ("localhost", LAN_NAME, LAN_ADDRESS)]

    def assert_served_and_client(self, what):
        """Every name of the server is accepted, and the client
        certificate is presented (the policy that picks it in place)."""
        with self.subTest(what):
            mutual = self.url(LAN_NAME, ws.port(8444))
            results = self.visit(*self.accepted_urls(), mutual)
            for url in self.accepted_urls():
                self.assert_page(results[url], HELLO)
            self.assert_page(results[mutual], CLIENT)

    def nginx_version(self):
        result = subprocess.run(["nginx", "-v"], capture_output=True, text=True, timeout=WAIT)
        return result.stderr.strip().split("/")[1].split()[0]


class Chromium(Browser, unittest.TestCase):
    product = "chrome"
    executable = "chromium"
    recipe_prefix = "chromium"
    policy_dirs = ("/etc/chromium",)
    unknown_issuer = "net::ERR_CERT_AUTHORITY_INVALID"
    bad_name = "net::ERR_CERT_COMMON_NAME_INVALID"

    def test_policy_trust_for_some_names(self):
        # The CA is not in the NSS database here: the policy alone trusts it.
        with self.policies():
            ws.run("chromium-policy-trust")
            beyond = self.url("127.0.0.1", outside.port)
            bare_url = self.url("127.0.0.1", bare.port)
            results = self.visit(*self.accepted_urls(), beyond, bare_url)
            with self.subTest("accepted by the names the policy lists"):
                for url in self.accepted_urls():
                    self.assert_page(results[url], HELLO)
                self.assert_page(results[bare_url], HELLO)
            with self.subTest("refused for a certificate that holds another name"):
                self.assertIn("error", results[beyond], results[beyond])
            ws.run("chromium-policy-untrust")
            url = self.url("localhost", ws.port(8443))
            with self.subTest("refused once the policy is removed"):
                self.assert_refused(self.visit(url)[url], self.unknown_issuer)

    def user_data_dir(self):
        # A new profile each time: Chromium's trust comes from ~/.pki/nssdb.
        return os.path.join(ws.root, f"chromium-{self.launches}")

    def args(self):
        return CHROMIUM_ARGS


class Firefox(Browser, unittest.TestCase):
    product = "firefox"
    executable = "firefox-esr"
    recipe_prefix = "firefox"
    policy_dirs = ("/etc/firefox", "/usr/lib/firefox-esr/distribution")
    unknown_issuer = "SEC_ERROR_UNKNOWN_ISSUER"
    bad_name = "SSL_ERROR_BAD_CERT_DOMAIN"
    policies_file = "/etc/firefox/policies/policies.json"

    def policies(self):
        """A managed machine: Firefox's policies file already holds a
        policy (so that Firefox ignores the one in its own directory)."""
        os.makedirs(os.path.dirname(self.policies_file), exist_ok=True)
        copies = super().policies()
        copies.__enter__()
        try:
            with open(self.policies_file, "w") as f:
                json.dump(MANAGED_POLICIES, f)
        except BaseException:
            copies.__exit__(None, None, None)
            raise
        return copies_exiting(copies)

    def check_policies_after_undo(self):
        self.assertTrue(os.path.exists(self.policies_file),
                        "the undo removed the machine's other policies with its own")
        with open(self.policies_file) as f:
            self.assertEqual(json.load(f), MANAGED_POLICIES)

    def setUp(self):
        super().setUp()
        # The profile that Firefox makes on its first start, as a user's
        # would be; the guide's recipes find it by its NSS database.
        if not self.profiles():
            result = subprocess.run([shutil.which(self.executable), "--headless", "--screenshot",
                                     os.path.join(ws.root, "first-start.png"), "about:blank"],
                                    cwd=ws.work, env=ws.env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=WAIT * 2)
            self.assertEqual(len(self.profiles()), 1, result.stdout + result.stderr)

    def profiles(self):
        return [os.path.dirname(db) for pattern in (".mozilla/firefox/*/cert9.db",
                                                    ".config/mozilla/firefox/*/cert9.db")
                for db in glob.glob(os.path.join(ws.home, pattern))]

    def user_data_dir(self):
        return self.profiles()[0]

    def args(self):
        return []


class copies_exiting:
    """Ends a context that has already been entered, on exit."""

    def __init__(self, entered):
        self.entered = entered

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.entered.__exit__(*exc)


class Renewal(unittest.TestCase):
    """After the guide's renewal and after its CA rotation, each browser
    accepts the server by every name and presents the client certificate
    (the mutual-TLS site trusts both CAs during the rotation)."""

    def test_renewal_and_rotation(self):
        browsers = [Chromium("test_browser"), Firefox("test_browser")]
        for browser in browsers:
            browser.setUp()
        with browsers[0].policies(), browsers[1].policies():
            for browser in browsers:
                ws.run(f"{browser.recipe_prefix}-trust")
                ws.run(f"{browser.recipe_prefix}-client-cert")
                browser.assert_served_and_client("before renewal")
            ws.run("renew")
            nginx.reload("deploy")
            for browser in browsers:
                browser.assert_served_and_client("after renewal")
            nginx.reload("rotate-ca")
            for browser in browsers:
                ws.run(f"rotate-trust-{browser.recipe_prefix}")
            ws.run("rotate-leaves")
            nginx.reload("deploy")
            for browser in browsers:
                browser.assert_served_and_client("after CA rotation")


if __name__ == "__main__":
    guide.enter_private_namespace(__file__, [PROGRAM, *sys.argv[1:]])
    guide.run_tests()
