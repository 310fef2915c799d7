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
  - refuse the server again after the guide's undo recipe.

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

CHROMIUM_RECIPES = {"chromium-trust", "chromium-untrust", "chromium-client-cert",
                    "chromium-client-cert-undo"}
FIREFOX_RECIPES = {"firefox-trust", "firefox-untrust", "firefox-client-cert",
                   "firefox-client-cert-undo"}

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


class BareNginx:
    """A second nginx of the test's own, serving the certificate made
    without -d (the guide's no-names recipe) on a port of its own."""

    def __init__(self):
        self.dir = os.path.join(ws.root, "bare")
        self.port = guide.free_port()
        os.mkdir(self.dir)
        pki = ws.path("pki")
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(f"""pid nginx.pid;
error_log error.log;
events {{}}
http {{
    access_log off;
    server {{
        listen {self.port} ssl;
        ssl_certificate {pki}/bare.cert.pem;
        ssl_certificate_key {pki}/bare.key.pem;
        default_type text/plain;
        return 200 "{HELLO}\\n";
    }}
}}
""")
        subprocess.run(["nginx", "-p", self.dir, "-c", "nginx.conf", "-e", "stderr"], check=True,
                       capture_output=True, timeout=WAIT)
        with open(os.path.join(self.dir, "nginx.pid")) as f:
            self.pid = int(f.read())

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        guide.wait_gone(self.pid)


def setUpModule():
    global ws, nginx, bare
    ws = guide.Workspace(PROGRAM)
    if not guide.IN_PRIVATE_NAMESPACE or shutil.which("nginx") is None:
        return  # each test skips, or fails under CI, with the reason
    ws.run("pki")
    ws.run("no-names")
    ws.run("pkcs12")
    nginx = guide.TrialNginx(ws)
    nginx.start()
    bare = BareNginx()


def tearDownModule():
    try:
        if bare:
            bare.stop()
        if nginx:
            nginx.stop()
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

        with guide.private_copies(ws.root, self.policy_dir):
            ws.run(f"{self.recipe_prefix}-client-cert")
            with self.subTest("mutual TLS with the client certificate"):
                url = self.url(LAN_NAME, mutual)
                self.assert_page(self.visit(url)[url], CLIENT)
            ws.run(f"{self.recipe_prefix}-client-cert-undo")
            with self.subTest("mutual TLS after the client certificate is removed"):
                url = self.url(LAN_NAME, mutual)
                self.assertIn(NO_CLIENT_CERTIFICATE, self.visit(url)[url].get("text", ""))

        ws.run(f"{self.recipe_prefix}-untrust")
        with self.subTest("refused once the CA is removed"):
            url = self.url("localhost", https)
            self.assert_refused(self.visit(url)[url], self.unknown_issuer)

    def nginx_version(self):
        result = subprocess.run(["nginx", "-v"], capture_output=True, text=True, timeout=WAIT)
        return result.stderr.strip().split("/")[1].split()[0]


class Chromium(Browser, unittest.TestCase):
    product = "chrome"
    executable = "chromium"
    recipe_prefix = "chromium"
    policy_dir = "/etc/chromium"
    unknown_issuer = "net::ERR_CERT_AUTHORITY_INVALID"
    bad_name = "net::ERR_CERT_COMMON_NAME_INVALID"

    def user_data_dir(self):
        # A new profile each time: Chromium's trust comes from ~/.pki/nssdb.
        return os.path.join(ws.root, f"chromium-{self.launches}")

    def args(self):
        return CHROMIUM_ARGS


class Firefox(Browser, unittest.TestCase):
    product = "firefox"
    executable = "firefox-esr"
    recipe_prefix = "firefox"
    policy_dir = "/usr/lib/firefox-esr/distribution"
    unknown_issuer = "SEC_ERROR_UNKNOWN_ISSUER"
    bad_name = "SSL_ERROR_BAD_CERT_DOMAIN"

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


if __name__ == "__main__":
    guide.enter_private_namespace(__file__, [PROGRAM, *sys.argv[1:]])
    guide.run_tests()
