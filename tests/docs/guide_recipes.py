"""The recipes of docs/using-certificates.md, run as written against the
built program, with what each promises checked: nginx serving HTTPS and
mutual TLS, each client reaching it with the client certificate (and
refusing a host name the certificate does not hold), the Debian trust store,
the PKCS#12 and Java stores, the Kubernetes files, renewal and CA rotation.
The browser recipes run in guide_browsers.py."""

import base64
import os
import shutil
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide  # noqa: E402
from guide import LAN_NAME, WAIT, WRONG_NAME  # noqa: E402

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "pemwright"

BROWSER_RECIPES = {"chromium-trust", "chromium-untrust", "chromium-client-cert",
                   "chromium-client-cert-undo", "firefox-trust", "firefox-untrust",
                   "firefox-client-cert", "firefox-client-cert-undo"}

ws = None


def setUpModule():
    global ws
    ws = guide.Workspace(PROGRAM)
    ws.run("pki")


def tearDownModule():
    try:
        guide.check_all_run(guide.recipe_names() - BROWSER_RECIPES)
    finally:
        ws.cleanup()


def openssl_verify(*args, cwd=None):
    return subprocess.run(["openssl", "verify", "-x509_strict", *args], cwd=cwd or ws.work,
                          capture_output=True, text=True, timeout=WAIT)


def load_certificate(data):
    from cryptography import x509
    return x509.load_pem_x509_certificate(data)


def common_name(certificate):
    from cryptography.x509.oid import NameOID
    return certificate.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Guide(unittest.TestCase):
    def test_every_block_is_marked(self):
        self.assertEqual(guide.PROBLEMS, [])
        kinds = {kind for kind, _ in guide.BLOCKS}
        self.assertEqual(kinds, {"recipe", "file", "output"})
        for kind, name in guide.BLOCKS:
            if kind == "file":
                self.assertFalse(os.path.isabs(name) or ".." in name.split("/"), name)

    def test_the_names_the_tests_rely_on_are_the_guides(self):
        # The test's LAN name and ports are the guide's own; were the guide
        # to change them, its recipes would no longer reach the test's server.
        text = guide.BLOCKS[("recipe", "pki")].text
        self.assertIn(f"-d {LAN_NAME}", text)
        self.assertIn(f"-i {guide.LAN_ADDRESS}", text)
        for port in guide.GUIDE_PORTS:
            self.assertIn(f"listen {port} ssl;", guide.BLOCKS[("file", "trial/web.conf")].text)

    def test_a_wrong_file_name_in_a_recipe_fails(self):
        broken = ws.text("recipe", "inspect").replace("pki/web.cert.pem", "pki/web.crt")
        ws.run("inspect", ok=False, text=broken)


class Certificates(unittest.TestCase):
    def test_pki_makes_the_files_the_guide_names(self):
        for name in ("my-ca", "web", "alice-client"):
            for part in ("cert", "key"):
                self.assertTrue(os.path.isfile(ws.path("pki", f"{name}.{part}.pem")), name)
        self.assertEqual(common_name(load_certificate(read(ws.path("pki", "alice-client.cert.pem")))),
                         "alice-client")

    def test_chains_are_trusted_strictly(self):
        # (options, certificate)
        cases = [
            (["-purpose", "sslserver", "-verify_hostname", "localhost"], "web"),
            (["-purpose", "sslserver", "-verify_hostname", LAN_NAME], "web"),
            (["-purpose", "sslserver", "-verify_ip", "127.0.0.1"], "web"),
            (["-purpose", "sslserver", "-verify_ip", guide.LAN_ADDRESS], "web"),
            (["-purpose", "sslclient"], "alice-client"),
        ]
        for options, name in cases:
            with self.subTest(options=options):
                result = openssl_verify("-CAfile", "pki/my-ca.cert.pem", *options,
                                        f"pki/{name}.cert.pem")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_inspect(self):
        ws.run("inspect")

    def test_server_without_names_holds_only_the_loopback_address(self):
        ws.run("no-names")
        by_name = openssl_verify("-CAfile", "pki/my-ca.cert.pem", "-verify_hostname", "localhost",
                                 "pki/bare.cert.pem")
        self.assertNotEqual(by_name.returncode, 0)
        self.assertIn("hostname mismatch", by_name.stdout + by_name.stderr)
        by_address = openssl_verify("-CAfile", "pki/my-ca.cert.pem", "-verify_ip", "127.0.0.1",
                                    "pki/bare.cert.pem")
        self.assertEqual(by_address.returncode, 0, by_address.stdout + by_address.stderr)


class Kubernetes(unittest.TestCase):
    """No cluster here: the files are parsed, their base64 fields decoded
    and checked against the certificates they must hold."""

    @classmethod
    def setUpClass(cls):
        for name in ("k8s-tls-secret", "k8s-client-ca-secret", "k8s-user"):
            ws.run(name)
        for name in ("ingress.yaml", "alice-rbac.yaml"):
            ws.write_file(name)

    def load(self, name):
        import yaml
        with open(ws.path(name)) as f:
            documents = list(yaml.safe_load_all(f))
        self.assertEqual(len(documents), 1, name)
        return documents[0]

    def assert_pair(self, certificate_pem, key_pem):
        from cryptography.hazmat.primitives.serialization import load_pem_private_key
        key = load_pem_private_key(key_pem, password=None)
        self.assertEqual(key.public_key().public_numbers(),
                         load_certificate(certificate_pem).public_key().public_numbers())

    def verify(self, pem, *options):
        path = ws.path("decoded.pem")
        with open(path, "wb") as f:
            f.write(pem)
        result = openssl_verify("-CAfile", "pki/my-ca.cert.pem", *options, path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_tls_secret(self):
        secret = self.load("web-tls.yaml")
        self.assertEqual((secret["kind"], secret["type"]), ("Secret", "kubernetes.io/tls"))
        certificate = base64.b64decode(secret["data"]["tls.crt"], validate=True)
        key = base64.b64decode(secret["data"]["tls.key"], validate=True)
        self.assertEqual(certificate, read(ws.path("pki", "web.cert.pem")))
        self.assert_pair(certificate, key)
        self.verify(certificate, "-purpose", "sslserver", "-verify_hostname", LAN_NAME)

    def test_ingress_with_client_certificates(self):
        from cryptography import x509
        ingress = self.load("ingress.yaml")
        tls_secret = self.load("web-tls.yaml")
        ca_secret = self.load("my-ca-secret.yaml")
        self.assertEqual(ingress["kind"], "Ingress")
        annotations = ingress["metadata"]["annotations"]
        namespace, name = annotations["nginx.ingress.kubernetes.io/auth-tls-secret"].split("/")
        self.assertEqual((namespace, name), (ca_secret["metadata"]["namespace"],
                                             ca_secret["metadata"]["name"]))
        self.assertEqual(annotations["nginx.ingress.kubernetes.io/auth-tls-verify-client"], "on")
        self.assertEqual(base64.b64decode(ca_secret["data"]["ca.crt"], validate=True),
                         read(ws.path("pki", "my-ca.cert.pem")))
        # The TLS section names the TLS secret, and each of its hosts is a
        # name the certificate holds, as is the host of each rule.
        server = load_certificate(base64.b64decode(tls_secret["data"]["tls.crt"]))
        names = server.extensions.get_extension_for_class(
            x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)
        self.assertEqual(ingress["metadata"]["namespace"], tls_secret["metadata"]["namespace"])
        for section in ingress["spec"]["tls"]:
            self.assertEqual(section["secretName"], tls_secret["metadata"]["name"])
            for host in section["hosts"]:
                self.assertIn(host, names)
        for rule in ingress["spec"]["rules"]:
            self.assertIn(rule["host"], names)

    def test_client_certificate_user(self):
        config = self.load("alice.kubeconfig")
        binding = self.load("alice-rbac.yaml")
        context = next(c["context"] for c in config["contexts"]
                       if c["name"] == config["current-context"])
        user = next(u for u in config["users"] if u["name"] == context["user"])["user"]
        self.assertIn(context["cluster"], [c["name"] for c in config["clusters"]])
        certificate = base64.b64decode(user["client-certificate-data"], validate=True)
        key = base64.b64decode(user["client-key-data"], validate=True)
        self.assertEqual(certificate, read(ws.path("pki", "alice-client.cert.pem")))
        self.assert_pair(certificate, key)
        self.verify(certificate, "-purpose", "sslclient")
        # The API server's user name is the common name, suffix and all.
        subjects = [s["name"] for s in binding["subjects"] if s["kind"] == "User"]
        self.assertEqual(subjects, [common_name(load_certificate(certificate))])


class Rotation(unittest.TestCase):
    """CA rotation in copies of the workspace, so that the served pair stays."""

    def test_issuing_a_ca_again_under_its_name_breaks_its_certificates(self):
        copy = os.path.join(ws.root, "reissued")
        shutil.copytree(ws.path("pki"), os.path.join(copy, "pki"))
        subprocess.run([ws.program, "issuer", "-n", "my-ca", "-o", "pki"], cwd=copy, check=True,
                       capture_output=True, timeout=WAIT)
        result = openssl_verify("-CAfile", "pki/my-ca.cert.pem", "pki/web.cert.pem", cwd=copy)
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_rotate_ca(self):
        copy = os.path.join(ws.root, "rotation")
        shutil.copytree(ws.path("pki"), os.path.join(copy, "pki"))

        def verify(ca, leaf, *options):
            return openssl_verify("-CAfile", f"pki/{ca}", *options, f"pki/{leaf}", cwd=copy)

        server = ("-purpose", "sslserver", "-verify_hostname", LAN_NAME)
        client = ("-purpose", "sslclient")
        old_server = read(os.path.join(copy, "pki", "web.cert.pem"))
        ws.run("rotate-ca", cwd=copy)
        # While both are trusted, the old certificates still verify.
        for leaf, options in (("web.cert.pem", server), ("alice-client.cert.pem", client)):
            result = verify("ca-bundle.pem", leaf, *options)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        ws.run("rotate-leaves", cwd=copy)
        self.assertNotEqual(read(os.path.join(copy, "pki", "web.cert.pem")), old_server)
        for leaf, options in (("web.cert.pem", server), ("alice-client.cert.pem", client)):
            with self.subTest(leaf):
                for ca, trusted in (("ca-bundle.pem", True), ("my-ca-2.cert.pem", True),
                                    ("my-ca.cert.pem", False)):
                    result = verify(ca, leaf, *options)
                    self.assertEqual(result.returncode == 0, trusted,
                                     f"{ca}: {result.stdout}{result.stderr}")


class Served(unittest.TestCase):
    """The recipes that need the guide's nginx running."""

    @classmethod
    def setUpClass(cls):
        cls.nginx = None
        if not guide.IN_PRIVATE_NAMESPACE or shutil.which("nginx") is None:
            return  # each test skips, or fails under CI, with the reason
        cls.nginx = guide.TrialNginx(ws)
        cls.nginx.start()

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            cls.nginx.stop()

    def setUp(self):
        guide.require_namespace(self)
        guide.require(self, "nginx", "curl")

    def url(self, host, guide_port):
        return f"https://{host}:{ws.port(guide_port)}/"

    def test_nginx_serves_https_and_mutual_tls(self):
        ws.run("curl")
        ws.run("curl-no-client-cert")
        self.assert_refuses_wrong_name("curl", "no alternative certificate subject name matches")

    def assert_refuses_wrong_name(self, name, message):
        """Recipe `name`, pointed at a name of the same server that the
        certificate does not hold, must fail on the host name."""
        text = ws.text("recipe", name).replace(f"https://{LAN_NAME}:", f"https://{WRONG_NAME}:")
        self.assertIn(WRONG_NAME, text)
        result = ws.run(name, ok=False, text=text)
        self.assertIn(message, result.stdout + result.stderr)
        self.assertNotIn("hello", result.stdout)

    def test_python(self):
        ws.write_file("client.py")
        ws.run("python")
        self.assert_refuses_wrong_name("python", "Hostname mismatch")

    def test_node(self):
        guide.require(self, "node")
        ws.write_file("client.mjs")
        ws.run("node")
        self.assert_refuses_wrong_name("node", "Hostname/IP does not match")

    def test_node_extra_ca_certs(self):
        guide.require(self, "node")
        ws.run("node-extra-ca")
        # Without the variable, Node does not trust the CA.
        text = ws.text("recipe", "node-extra-ca").replace("NODE_EXTRA_CA_CERTS=pki/my-ca.cert.pem ", "")
        self.assertIn("UNABLE_TO_VERIFY_LEAF_SIGNATURE", ws.run("node-extra-ca", ok=False,
                                                                text=text).stderr)

    def test_go(self):
        guide.require(self, "go")
        ws.write_file("client.go")
        ws.run("go")
        self.assert_refuses_wrong_name("go", "certificate is valid for")

    def test_java_with_pkcs12_and_truststore(self):
        guide.require(self, "java", "keytool")
        ws.run("pkcs12")
        ws.run("java-truststore")
        ws.write_file("Client.java")
        ws.run("java")
        self.assert_refuses_wrong_name("java", "No subject alternative DNS name matching")

    def curl_default_trust(self):
        return subprocess.run(["curl", "-sS", self.url(LAN_NAME, 8443)], cwd=ws.work, env=ws.env,
                              capture_output=True, text=True, timeout=WAIT)

    def python_default_trust(self):
        """Python's default context, with no CA named: the system store."""
        code = ("import sys, urllib.request; "
                "print(urllib.request.urlopen(sys.argv[1]).read().decode(), end='')")
        return subprocess.run(["python3", "-c", code, self.url(LAN_NAME, 8443)], cwd=ws.work,
                              env=ws.env, capture_output=True, text=True, timeout=WAIT)

    def test_debian_trust_store(self):
        guide.require(self, "update-ca-certificates")
        with guide.private_copies(ws.root, *guide.SYSTEM_TRUST_STORE):
            def update():
                return subprocess.run(["update-ca-certificates"], capture_output=True, text=True,
                                      timeout=WAIT, check=True).stdout

            update()  # the copy now matches its sources, whatever the machine's state
            self.assertEqual(self.curl_default_trust().returncode, 60)
            # A .pem file there is not picked up.
            pem = "/usr/local/share/ca-certificates/my-ca.pem"
            shutil.copy(ws.path("pki", "my-ca.cert.pem"), pem)
            self.assertIn("0 added, 0 removed", update())
            self.assertEqual(self.curl_default_trust().returncode, 60)
            os.remove(pem)

            result = ws.run("debian-trust")
            self.assertIn("1 added, 0 removed", result.stdout)
            self.assertTrue(result.stdout.endswith("hello from nginx\n"), result.stdout)
            python = self.python_default_trust()
            self.assertEqual(python.stdout, "hello from nginx\n", python.stderr)

            self.assertTrue(os.path.islink("/etc/ssl/certs/my-ca.pem"))
            ws.run("debian-untrust")
            self.assertFalse(os.path.lexists("/etc/ssl/certs/my-ca.pem"))
            curl = self.curl_default_trust()
            self.assertEqual(curl.returncode, 60, curl.stdout + curl.stderr)
            self.assertIn("unable to get local issuer certificate", curl.stderr)
            self.assertIn("CERTIFICATE_VERIFY_FAILED", self.python_default_trust().stderr)

    def test_nginx_site_in_debian_layout(self):
        # Debian's nginx directory, its logs and its state are private copies.
        layout = ("/etc/nginx", "/var/log/nginx", "/var/lib/nginx")
        with guide.private_copies(ws.root, *layout):
            result = ws.run("nginx-debian")
            self.assertIn("test is successful", result.stderr)
            self.assertEqual(os.stat("/etc/nginx/tls/web.key.pem").st_mode & 0o777, 0o600)
        # A wrong file in the recipe: nginx refuses the site.
        with guide.private_copies(ws.root, *layout):
            text = ws.text("recipe", "nginx-debian").replace("pki/web.key.pem", "pki/web.pem")
            broken = ws.run("nginx-debian", ok=False, text=text)
            self.assertIn("pki/web.pem", broken.stderr)

    def test_renewal(self):
        guide.require(self, "openssl")
        result = ws.run("check-expiry")
        end = result.stdout.splitlines()[0]
        self.assertTrue(end.startswith("notAfter="), end)
        days = (ssl.cert_time_to_seconds(end[len("notAfter="):]) - time.time()) / 86400
        self.assertAlmostEqual(days, 365, delta=1)
        self.assertEqual(result.stdout.splitlines()[1], "Certificate will not expire")
        # Past the end, the same check says so and fails.
        late = ws.text("recipe", "check-expiry").replace("$((30 * 24 * 3600))",
                                                         "$((366 * 24 * 3600))")
        self.assertIn("Certificate will expire", ws.run("check-expiry", ok=False, text=late).stdout)

        port = ws.port(8443)
        old = guide.served_certificate(port)
        self.assertEqual(old, guide.pem_to_der(ws.path("pki", "web.cert.pem")))
        self.nginx.reload("renew")
        new = guide.pem_to_der(ws.path("pki", "web.cert.pem"))
        self.assertNotEqual(new, old)
        self.assertEqual(guide.served_certificate(port), new)
        ws.run("curl")  # the renewed pair, still trusted, by every name


if __name__ == "__main__":
    guide.enter_private_namespace(__file__, [PROGRAM, *sys.argv[1:]])
    guide.run_tests()
