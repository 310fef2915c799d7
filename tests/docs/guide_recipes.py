"""The recipes of docs/using-certificates.md, run as written against the
built program, with what each promises checked: nginx, Apache, HAProxy and
PostgreSQL serving HTTPS and mutual TLS, each client reaching them with the
client certificate (and refusing a host name the certificate does not hold),
revoking one client, the Debian and Java trust stores, the PKCS#12, PKCS #8
and Java stores, the Kubernetes files, and renewal and CA rotation, after
each of which every client runs again. No recipe may turn off a check, no
file that holds a key may be readable by others, and the CA's key must reach
no server. The browser recipes run in guide_browsers.py."""

import base64
import contextlib
import glob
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

BROWSER_RECIPES = {name for name in guide.recipe_names()
                   if name.startswith(("chromium-", "firefox-", "rotate-trust-chromium",
                                       "rotate-trust-firefox"))}

ws = None


def setUpModule():
    global ws
    ws = guide.Workspace(PROGRAM)
    ws.run("pki")


def tearDownModule():
    try:
        left = guide.end_leftovers(ws.root)
        if left:
            raise AssertionError("processes left running: " + "; ".join(left))
        assert_keys_private()
        assert_no_ca_key_deployed()
        guide.check_all_run(guide.recipe_names() - BROWSER_RECIPES)
    finally:
        ws.cleanup()


def assert_keys_private():
    """Every file of the workspace that holds a key or a password is
    readable by its owner alone, whatever the umask (022 here)."""
    exposed = [f"{os.path.relpath(path, ws.root)} {os.stat(path).st_mode & 0o777:o}"
               for path in guide.private_key_files(ws.root)
               if os.stat(path).st_mode & 0o077]
    if exposed:
        raise AssertionError("key or password files readable by others: " + ", ".join(exposed))


def ca_key_material():
    """Markers of the CA keys: a line of each, and a stretch of its base64
    (the form a Kubernetes secret holds)."""
    markers = []
    for name in ("my-ca", "my-ca-2"):
        path = ws.path("pki", f"{name}.key.pem")
        if os.path.exists(path):
            with open(path, "rb") as f:
                pem = f.read()
            # Lines and stretches from the middle, where keys differ.
            markers += [pem.splitlines()[3], base64.b64encode(pem)[400:480]]
    return markers


def assert_no_ca_key_deployed():
    """No CA key reaches a server's folder (trial/ and what is under it)
    or any Kubernetes file."""
    markers = ca_key_material()
    places = [os.path.join(parent, name)
              for parent, _, files in os.walk(ws.path("trial")) for name in files]
    places += [ws.path(name) for name in os.listdir(ws.work) if name.endswith((".yaml", ".kubeconfig"))]
    leaked = []
    for path in places:
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                data = f.read()
            if any(marker in data for marker in markers):
                leaked.append(os.path.relpath(path, ws.work))
    if leaked:
        raise AssertionError("the CA's key reached: " + ", ".join(leaked))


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
        # to change them, its recipes would no longer reach the test's servers.
        text = guide.BLOCKS[("recipe", "pki")].text
        self.assertIn(f"-d {LAN_NAME}", text)
        self.assertIn(f"-i {guide.LAN_ADDRESS}", text)
        blocks = "".join(block.text for block in guide.BLOCKS.values())
        for port in guide.GUIDE_PORTS:
            self.assertRegex(blocks, rf"\b{port}\b")

    def test_no_block_turns_off_a_check(self):
        found = [f"{kind} {name}: {meaning}: {line}"
                 for (kind, name), block in guide.BLOCKS.items()
                 for meaning, line in guide.insecure_text(block.text)]
        self.assertEqual(found, [])

    def test_the_insecure_text_check_sees_what_users_get_wrong(self):
        cases = [
            "curl -k --cacert pki/my-ca.cert.pem https://web.lan:8444/",
            "curl --cacert pki/my-ca.cert.pem \\\n    -sk https://web.lan:8444/",
            "curl --insecure https://web.lan:8443/",
            "InsecureSkipVerify: true,",
            "rejectUnauthorized: false,",
            "    insecure-skip-tls-verify: true",
            "openssl pkcs12 -export -legacy -in a -out b",
            "requests.get(url, verify=False)",
            "context.verify_mode = ssl.CERT_NONE",
            "cp pki/*.pem trial/tls/",
            "cp pki/my-ca.key.pem trial/tls/",
            "openssl pkcs12 -export -passout pass:changeit",
            "keytool -importcert -storepass changeit",
            "pk12util -i pki/alice.p12 -W changeit",
            "psql 'sslmode=require host=web.lan'",
            "    ssl_verify_client optional_no_ca;",
            "chmod 644 web-tls.yaml",
        ]
        for line in cases:
            with self.subTest(line):
                self.assertTrue(guide.insecure_text(line), line)

    def test_a_wrong_file_name_in_a_recipe_fails(self):
        broken = ws.text("recipe", "inspect").replace("pki/web.cert.pem", "pki/web.crt")
        ws.run("inspect", ok=False, text=broken)

    def test_firefox_policy_script_is_python(self):
        # It runs in guide_browsers.py, against a real Firefox.
        with open(ws.write_file("firefox-policy.py")) as f:
            compile(f.read(), "firefox-policy.py", "exec")

    def test_firefox_recipes_fail_when_no_profile_matches(self):
        # The scratch HOME holds no Firefox profile: a loop that finds none
        # must say so and fail, not end quietly having changed nothing.
        self.assertFalse(glob.glob(os.path.join(ws.home, "**", "cert9.db"), recursive=True))
        for name in ("firefox-trust", "firefox-untrust", "rotate-trust-firefox"):
            with self.subTest(name):
                result = ws.run(name, ok=False, text=ws.text("recipe", name))
                self.assertIn("no Firefox profile found", result.stderr)

    def test_recipes_come_after_those_they_need(self):
        # (recipe, the recipe that makes what it uses)
        needs = [("pkcs12", "pki"), ("java-truststore", "pkcs12"), ("java-args", "pkcs12"),
                 ("java", "java-args"), ("java", "java-truststore"),
                 ("java-system-trust", "java-args"), ("java-system-trust", "debian-trust"),
                 ("chromium-client-cert", "pkcs12"), ("firefox-client-cert", "pkcs12"),
                 ("haproxy-pem", "nginx-start"), ("apache-start", "nginx-start"),
                 ("s-client", "nginx-start"), ("revoke-client", "nginx-start"),
                 ("deploy", "renew"), ("rotate-leaves", "rotate-ca")]
        for recipe, needed in needs:
            with self.subTest(recipe):
                self.assertLess(guide.BLOCKS[("recipe", needed)].line,
                                guide.BLOCKS[("recipe", recipe)].line)

    def test_the_guide_says_what_each_choice_risks(self):
        # (the text of a section, by its heading, and what it must say)
        cases = [
            ("Three things to know first", "impersonate"),
            ("Trust stores", "every name"),
            ("Trust stores", "one\nCA per file"),
            ("Node", "replaces Node's public roots"),
            ("Go", "replaces the system's roots"),
            ("Python", "in place of the\nsystem's store"),
            ("Java", "replaces Java's public roots"),
            ("PKCS#12 for Java, Windows and browsers", "not given on the command line"),
            ("Firefox on Linux", "every site"),
            ("Firefox on Linux", "/etc/firefox/policies/policies.json"),
            ("Kubernetes", "announced its retirement"),
            ("Kubernetes", "Gateway API"),
        ]
        for heading, phrase in cases:
            with self.subTest(heading=heading, phrase=phrase):
                self.assertIn(" ".join(phrase.split()), " ".join(section(heading).split()))


def section(heading):
    """The text of the guide under `heading`, up to the next heading of the
    same or a higher level."""
    with open(guide.GUIDE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        level = len(line) - len(line.lstrip("#"))
        if level and line[level:].strip() == heading:
            end = next((j for j in range(i + 1, len(lines))
                        if lines[j].startswith("#") and
                        len(lines[j]) - len(lines[j].lstrip("#")) <= level), len(lines))
            return "\n".join(lines[i + 1:end])
    raise AssertionError(f"no section {heading}")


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

    def test_inspect_checks_the_purpose(self):
        ws.run("inspect")
        # A client's certificate, named in its place (without the host name,
        # which it lacks), fails the check.
        text = ws.text("recipe", "inspect").replace(
            f"-verify_hostname {LAN_NAME} \\\n    pki/web.cert.pem", "pki/alice-client.cert.pem")
        self.assertIn("pki/alice-client.cert.pem", text)
        result = ws.run("inspect", ok=False, text=text)
        self.assertIn("unsuitable certificate purpose", result.stdout + result.stderr)

    def test_server_without_names_holds_only_the_loopback_address(self):
        ws.run("no-names")
        by_name = openssl_verify("-CAfile", "pki/my-ca.cert.pem", "-verify_hostname", "localhost",
                                 "pki/bare.cert.pem")
        self.assertNotEqual(by_name.returncode, 0)
        self.assertIn("hostname mismatch", by_name.stdout + by_name.stderr)
        by_address = openssl_verify("-CAfile", "pki/my-ca.cert.pem", "-verify_ip", "127.0.0.1",
                                    "pki/bare.cert.pem")
        self.assertEqual(by_address.returncode, 0, by_address.stdout + by_address.stderr)


def make_client_stores():
    """The PKCS#12 file, the Java stores and their argument files, once."""
    if not os.path.exists(ws.path("pki", "alice.args")):
        for name in ("pkcs12", "java-truststore", "java-args"):
            ws.run(name)


class KeyFiles(unittest.TestCase):
    def test_pkcs12_is_encrypted_with_aes_256(self):
        make_client_stores()
        result = subprocess.run(["openssl", "pkcs12", "-info", "-noout", "-in", "pki/alice.p12",
                                 "-passin", "file:pki/p12.pass"], cwd=ws.work,
                                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        info = result.stdout + result.stderr
        self.assertIn("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC", info)
        self.assertIn("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC", info)
        self.assertNotRegex(info, "RC2|RC4|3DES|DES-EDE")
        # Without the password there is no key.
        wrong = subprocess.run(["openssl", "pkcs12", "-info", "-noout", "-in", "pki/alice.p12",
                                "-passin", "pass:wrong"], cwd=ws.work, capture_output=True,
                               text=True, timeout=WAIT)
        self.assertNotEqual(wrong.returncode, 0)

    def test_pkcs8(self):
        from cryptography.hazmat.primitives import serialization
        ws.run("pkcs8")
        certificate = load_certificate(read(ws.path("pki", "web.cert.pem")))
        plain = read(ws.path("pki", "web.key.p8.pem"))
        self.assertTrue(plain.startswith(b"-----BEGIN PRIVATE KEY-----"), plain[:40])
        encrypted = read(ws.path("pki", "web.key.p8.enc.pem"))
        self.assertTrue(encrypted.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----"))
        password = read(ws.path("pki", "p12.pass")).strip()
        with self.assertRaises(TypeError):
            serialization.load_pem_private_key(encrypted, password=None)
        keys = [serialization.load_pem_private_key(plain, password=None),
                serialization.load_der_private_key(read(ws.path("pki", "web.key.p8.der")),
                                                   password=None),
                serialization.load_pem_private_key(encrypted, password=password)]
        for key in keys:
            self.assertEqual(key.public_key().public_numbers(),
                             certificate.public_key().public_numbers())
        info = subprocess.run(["openssl", "asn1parse", "-in", "pki/web.key.p8.enc.pem"],
                              cwd=ws.work, capture_output=True, text=True, timeout=WAIT)
        self.assertIn("aes-256-cbc", info.stdout)

    def test_key_files_are_private(self):
        make_client_stores()
        for name in ("k8s-tls-secret", "k8s-user", "pkcs8"):
            ws.run(name)
        files = {os.path.relpath(path, ws.work) for path in guide.private_key_files(ws.work)}
        for name in ("web-tls.yaml", "alice.kubeconfig", "pki/alice.p12", "pki/p12.pass",
                     "pki/alice.args", "pki/truststore.args", "pki/web.key.pem",
                     "pki/my-ca.key.pem", "pki/web.key.p8.der"):
            self.assertIn(name, files)
        assert_keys_private()


class Harness(unittest.TestCase):
    def test_an_nginx_that_will_not_stop_leaves_nothing_behind(self):
        guide.require_namespace(self)
        guide.require(self, "nginx")
        other = guide.Workspace(ws.program)
        try:
            shutil.copytree(ws.path("pki"), os.path.join(other.work, "pki"))
            other.give_away(other.work)
            nginx = guide.TrialNginx(other)
            nginx.start()
            pid = nginx.pid
            self.assertTrue(guide.group_members(pid))
            # A key that does not match the certificate: the stop recipe,
            # which reads the configuration, fails.
            shutil.copy(ws.path("pki", "alice-client.key.pem"), other.path("trial", "tls", "web.key.pem"))
            other.give_away(other.path("trial"))
            with self.assertRaises(AssertionError):
                nginx.stop()
            self.assertEqual(guide.group_members(pid), [])
            self.assertEqual(guide.leftovers(other.root), [])
        finally:
            guide.end_leftovers(other.root)
            other.cleanup()

    def test_a_check_that_cannot_run_is_skipped_outside_ci_and_fails_in_ci(self):
        script = os.path.join(ws.root, "skipping.py")
        with open(script, "w") as f:
            f.write(f"""import sys, unittest
sys.path.insert(0, {guide.HERE!r})
import guide

class Needs(unittest.TestCase):
    def test_tool(self):
        guide.require(self, "no-such-tool-pemwright")

guide.run_tests()
""")
        for ci, status in (("", guide.SKIP_STATUS), ("true", 1)):
            with self.subTest(ci=ci):
                env = dict(os.environ, CI=ci)
                result = subprocess.run([sys.executable, script], env=env, capture_output=True,
                                        text=True, timeout=WAIT)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn("no-such-tool-pemwright", result.stderr)


class Kubernetes(unittest.TestCase):
    """No cluster here: the files are parsed, their base64 fields decoded
    and checked against the certificates they must hold."""

    @classmethod
    def setUpClass(cls):
        for name in ("k8s-tls-secret", "k8s-client-ca-secret", "k8s-user"):
            ws.run(name)
        for name in ("web-tls.yaml", "alice.kubeconfig"):
            mode = os.stat(ws.path(name)).st_mode & 0o777
            if mode & 0o077:
                raise AssertionError(f"{name} holds a key and has mode {mode:o}")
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
        self.assertEqual(key, read(ws.path("pki", "web.key.pem")))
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
        # The CA's certificate alone: no key of any kind in the secret.
        self.assertEqual(set(ca_secret["data"]), {"ca.crt"})
        self.assertNotIn(b"PRIVATE KEY", base64.b64decode(ca_secret["data"]["ca.crt"]))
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
        cluster = next(c["cluster"] for c in config["clusters"] if c["name"] == context["cluster"])
        # The client checks the API server's certificate against a CA.
        self.assertNotIn("insecure-skip-tls-verify", cluster)
        self.assertTrue(cluster.get("certificate-authority") or
                        cluster.get("certificate-authority-data"), cluster)
        certificate = base64.b64decode(user["client-certificate-data"], validate=True)
        key = base64.b64decode(user["client-key-data"], validate=True)
        self.assertEqual(certificate, read(ws.path("pki", "alice-client.cert.pem")))
        self.assert_pair(certificate, key)
        self.verify(certificate, "-purpose", "sslclient")
        # The API server's user name is the common name, suffix and all.
        subjects = [s["name"] for s in binding["subjects"] if s["kind"] == "User"]
        self.assertEqual(subjects, [common_name(load_certificate(certificate))])


class Rotation(unittest.TestCase):
    """Issuing a CA again under its name, in a copy of the workspace."""

    def test_issuing_a_ca_again_under_its_name_breaks_its_certificates(self):
        copy = os.path.join(ws.root, "reissued")
        shutil.copytree(ws.path("pki"), os.path.join(copy, "pki"))
        subprocess.run([ws.program, "issuer", "-n", "my-ca", "-o", "pki"], cwd=copy, check=True,
                       capture_output=True, timeout=WAIT)
        result = openssl_verify("-CAfile", "pki/my-ca.cert.pem", "pki/web.cert.pem", cwd=copy)
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)


def subject_alt_names(path):
    from cryptography import x509
    certificate = load_certificate(read(path))
    names = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    return sorted(str(name.value) for name in names)


# The stand-in for the trigger of Debian's ca-certificates-java, which dpkg
# runs after update-ca-certificates (the test runs no dpkg): it feeds the
# list of added and removed CAs to the same program that the trigger runs,
# which updates /etc/ssl/certs/java/cacerts, here a private copy.
JAVA_HOOK = """#!/bin/sh
exec java -Xmx64m -jar /usr/share/ca-certificates-java/ca-certificates-java.jar -storepass changeit
"""


class Served(unittest.TestCase):
    """The recipes that need the guide's servers, in the guide's order:
    the tests' names keep it (unittest runs them sorted by name)."""

    @classmethod
    def setUpClass(cls):
        cls.nginx = cls.state = None
        if not guide.IN_PRIVATE_NAMESPACE or shutil.which("nginx") is None:
            return  # each test skips, or fails under CI, with the reason
        # nginx's state directory as on a machine where nginx never ran:
        # empty, and writable by root alone.
        cls.state = guide.private_copies(ws.root, ("empty", "/var/lib/nginx"))
        cls.state.__enter__()
        os.chmod("/var/lib/nginx", 0o755)
        try:
            cls.nginx = guide.TrialNginx(ws)
            cls.nginx.start()
        except BaseException:
            cls.state.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.nginx:
                cls.nginx.stop()
        finally:
            if cls.state:
                cls.state.__exit__(None, None, None)

    def setUp(self):
        guide.require_namespace(self)
        guide.require(self, "nginx", "curl", "openssl")

    def url(self, host, guide_port):
        return f"https://{host}:{ws.port(guide_port)}/"

    def recipe(self, name, ca):
        """Recipe `name` with the CA file `ca` in place of my-ca's, as the
        guide says to do for a CA rotation."""
        return ws.text("recipe", name).replace("pki/my-ca.cert.pem", f"pki/{ca}")

    def run_clients(self, ca="my-ca.cert.pem"):
        """Every client recipe, with the inspection, against the running
        nginx: each must print what the guide shows, and refuse a name the
        certificate does not hold."""
        make_client_stores()
        ws.write_file("Client.java")
        # The clients' own files name the CA too.
        for name in ("client.py", "client.mjs", "client.go"):
            with open(ws.write_file(name), "r+") as f:
                text = f.read().replace("pki/my-ca.cert.pem", f"pki/{ca}")
                f.seek(0)
                f.truncate()
                f.write(text)
        for name in ("inspect", "curl", "curl-no-client-cert", "s-client", "python", "node",
                     "node-extra-ca", "go", "java"):
            with self.subTest(client=name, ca=ca):
                ws.run(name, text=self.recipe(name, ca), compare=True)
        refusals = [("curl", "no alternative certificate subject name matches"),
                    ("s-client", ""),
                    ("python", "Hostname mismatch"),
                    ("node", "Hostname/IP does not match"),
                    ("go", "certificate is valid for"),
                    ("java", "No subject alternative DNS name matching")]
        for name, message in refusals:
            with self.subTest(wrong_name=name, ca=ca):
                self.assert_refuses_wrong_name(name, message, ca)
        # Without the client certificate, the mutual-TLS site answers 400.
        # (curl-no-client-cert above.) Without the CA, nothing is trusted.
        text = ws.text("recipe", "curl").replace("--cacert pki/my-ca.cert.pem ", "")
        self.assertIn("SSL certificate problem", ws.run("curl", ok=False, text=text).stderr)

    def assert_refuses_wrong_name(self, name, message, ca="my-ca.cert.pem"):
        """Recipe `name`, pointed at a name of the same server that the
        certificate does not hold, must fail on the host name."""
        text = self.recipe(name, ca).replace(LAN_NAME, WRONG_NAME)
        self.assertIn(WRONG_NAME, text)
        result = ws.run(name, ok=False, text=text)
        self.assertIn(message, result.stdout + result.stderr)
        self.assertNotIn("hello", result.stdout)

    def test_1_clients(self):
        guide.require(self, "node", "go", "java", "keytool", "python3")
        ws.write_file("Client.java")
        make_client_stores()
        self.run_clients()
        # Without NODE_EXTRA_CA_CERTS, Node does not trust the CA.
        text = ws.text("recipe", "node-extra-ca").replace("NODE_EXTRA_CA_CERTS=pki/my-ca.cert.pem ", "")
        self.assertIn("UNABLE_TO_VERIFY_LEAF_SIGNATURE",
                      ws.run("node-extra-ca", ok=False, text=text).stderr)

    def test_2_revoke_one_client(self):
        self.nginx.reload("revoke-client")
        mutual = self.url(LAN_NAME, 8444)

        def status(name):
            return subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                 "pki/my-ca.cert.pem", "--cert", f"pki/{name}-client.cert.pem", "--key",
                 f"pki/{name}-client.key.pem", mutual], cwd=ws.work, capture_output=True,
                text=True, timeout=WAIT).stdout

        self.assertEqual(status("bob"), "403")
        self.assertEqual(status("alice"), "200")
        # bob's certificate itself is as good as ever: only the list shuts it out.
        result = openssl_verify("-CAfile", "pki/my-ca.cert.pem", "-purpose", "sslclient",
                                "pki/bob-client.cert.pem")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_3_apache(self):
        guide.require(self, "apache2")
        ws.write_file("trial/apache.conf")
        apache = guide.Daemon(ws, "apache-start", "apache-stop", "trial/apache.pid",
                              ports=(8445, 8446))
        try:
            apache.start()
            ws.run("apache")
            text = ws.text("recipe", "apache").replace(
                "--cert pki/alice-client.cert.pem --key pki/alice-client.key.pem ", "")
            ws.run("apache", ok=False, text=text)
            self.assert_refuses_wrong_name("apache", "no alternative certificate subject name")
        finally:
            apache.stop()

    def test_3_haproxy(self):
        guide.require(self, "haproxy")
        ws.run("haproxy-pem")
        ws.write_file("trial/haproxy.cfg")
        pid_file = ws.path("trial", "haproxy.pid")
        try:
            ws.run("haproxy")
            guide.wait_gone(guide.read_pid(pid_file))
            # Without a client certificate, HAProxy refuses the connection.
            text = ws.text("recipe", "haproxy").replace(
                "--cert pki/alice-client.cert.pem --key pki/alice-client.key.pem ", "")
            ws.run("haproxy", ok=False, text=text)
        finally:
            if os.path.exists(pid_file):
                pid = guide.read_pid(pid_file)
                guide.end_group(pid)
                guide.wait_gone(pid)

    def test_3_postgresql(self):
        if not glob.glob("/usr/lib/postgresql/*/bin/initdb"):
            guide.require(self, "initdb")
        if ws.user is None:
            self.skipTest("PostgreSQL does not run as root")
        for name in ("trial/postgresql-tls.conf", "trial/pg_hba.conf"):
            ws.write_file(name)
        postgresql = guide.Daemon(ws, "postgresql-start", "postgresql-stop",
                                  "trial/pgdata/postmaster.pid")
        try:
            postgresql.start()
            ws.run("postgresql")
            # The common name is the user: another user name is refused.
            text = ws.text("recipe", "postgresql").replace("user=alice-client", "user=bob-client")
            result = ws.run("postgresql", ok=False, text=text)
            self.assertIn("certificate authentication failed", result.stderr)
        finally:
            postgresql.stop()

    def curl_default_trust(self):
        return subprocess.run(["curl", "-sS", self.url(LAN_NAME, 8443)], cwd=ws.work, env=ws.env,
                              capture_output=True, text=True, timeout=WAIT)

    def python_default_trust(self):
        """Python's default context, with no CA named: the system store."""
        code = ("import sys, urllib.request; "
                "print(urllib.request.urlopen(sys.argv[1]).read().decode(), end='')")
        return subprocess.run(["python3", "-c", code, self.url(LAN_NAME, 8443)], cwd=ws.work,
                              env=ws.env, capture_output=True, text=True, timeout=WAIT)

    @contextlib.contextmanager
    def system_trust_store(self):
        """Private copies of Debian's store and of Java's, with the hook
        that keeps Java's in step."""
        hooks = os.path.join(ws.root, "hooks")
        os.makedirs(hooks, exist_ok=True)
        with open(os.path.join(hooks, "jks-keystore"), "w") as f:
            f.write(JAVA_HOOK)
        os.chmod(os.path.join(hooks, "jks-keystore"), 0o755)
        with guide.private_copies(ws.root, "/etc/ssl/certs", "/usr/local/share/ca-certificates",
                                  ("empty", "/etc/ca-certificates/update.d")):
            guide.mount_bind(hooks, "/etc/ca-certificates/update.d")
            try:
                subprocess.run(["update-ca-certificates", "--fresh"], capture_output=True,
                               text=True, timeout=WAIT * 2, check=True)
                yield
            finally:
                subprocess.run(["umount", "/etc/ca-certificates/update.d"], check=True,
                               timeout=WAIT)

    def test_4_debian_and_java_trust_stores(self):
        guide.require(self, "update-ca-certificates", "java")
        make_client_stores()
        ws.write_file("Client.java")
        with self.system_trust_store():
            self.assertEqual(self.curl_default_trust().returncode, 60)
            ws.run("java-system-trust", ok=False)
            # A .pem file there is not picked up.
            pem = "/usr/local/share/ca-certificates/my-ca.pem"
            shutil.copy(ws.path("pki", "my-ca.cert.pem"), pem)
            subprocess.run(["update-ca-certificates"], capture_output=True, timeout=WAIT * 2,
                           check=True)
            self.assertEqual(self.curl_default_trust().returncode, 60)
            os.remove(pem)

            result = ws.run("debian-trust")
            self.assertIn("1 added, 0 removed", result.stdout)
            self.assertTrue(result.stdout.endswith("hello from nginx\n"), result.stdout)
            python = self.python_default_trust()
            self.assertEqual(python.stdout, "hello from nginx\n", python.stderr)
            ws.run("java-system-trust")

            self.assertTrue(os.path.islink("/etc/ssl/certs/my-ca.pem"))
            ws.run("debian-untrust")
            self.assertFalse(os.path.lexists("/etc/ssl/certs/my-ca.pem"))
            curl = self.curl_default_trust()
            self.assertEqual(curl.returncode, 60, curl.stdout + curl.stderr)
            self.assertIn("unable to get local issuer certificate", curl.stderr)
            self.assertIn("CERTIFICATE_VERIFY_FAILED", self.python_default_trust().stderr)
            ws.run("java-system-trust", ok=False)

    def test_5_nginx_site_in_debian_layout(self):
        # Debian's nginx directory, its logs and its state are private copies.
        layout = ("/etc/nginx", "/var/log/nginx", "/var/lib/nginx")
        with guide.private_copies(ws.root, *layout):
            result = ws.run("nginx-debian")
            self.assertIn("test is successful", result.stderr)
            self.assertEqual(os.stat("/etc/nginx/tls/web.key.pem").st_mode & 0o777, 0o600)
            self.assertFalse(os.path.exists("/etc/nginx/tls/my-ca.key.pem"))
        # A wrong file in the recipe: nginx refuses the site.
        with guide.private_copies(ws.root, *layout):
            text = ws.text("recipe", "nginx-debian").replace("pki/web.key.pem", "pki/web.pem")
            broken = ws.run("nginx-debian", ok=False, text=text)
            self.assertIn("pki/web.pem", broken.stderr)

    def test_8_renewal(self):
        # The client stores as made before the renewal: what they trust
        # must hold after it.
        make_client_stores()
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
        names = subject_alt_names(ws.path("pki", "web.cert.pem"))
        self.assertEqual(old, guide.pem_to_der(ws.path("pki", "web.cert.pem")))
        ws.run("renew")
        # The renewed certificate holds every name the old one did.
        self.assertEqual(subject_alt_names(ws.path("pki", "web.cert.pem")), names)
        self.nginx.reload("deploy")
        new = guide.pem_to_der(ws.path("pki", "web.cert.pem"))
        self.assertNotEqual(new, old)
        self.assertEqual(guide.served_certificate(port), new)
        self.run_clients()

    def test_9_rotation(self):
        guide.require(self, "update-ca-certificates", "java", "keytool")
        make_client_stores()
        old_server = ws.path("old-web.cert.pem")
        shutil.copy(ws.path("pki", "web.cert.pem"), old_server)
        names = subject_alt_names(old_server)
        for part in ("cert", "key"):
            shutil.copy(ws.path("pki", f"alice-client.{part}.pem"), ws.path(f"old-alice.{part}.pem"))
        self.nginx.reload("rotate-ca")
        ws.run("rotate-trust-java")
        ws.run("rotate-leaves")
        self.assertEqual(subject_alt_names(ws.path("pki", "web.cert.pem")), names)
        self.nginx.reload("deploy")
        # A new alice.p12, of the new client certificate and CA.
        ws.run("pkcs12", text=self.recipe("pkcs12", "my-ca-2.cert.pem"))

        server = ("-purpose", "sslserver", "-verify_hostname", LAN_NAME)
        for ca, trusted in (("ca-bundle.pem", True), ("my-ca-2.cert.pem", True),
                            ("my-ca.cert.pem", False)):
            with self.subTest(ca=ca):
                result = openssl_verify("-CAfile", f"pki/{ca}", *server, "pki/web.cert.pem")
                self.assertEqual(result.returncode == 0, trusted, result.stdout + result.stderr)
        self.run_clients("ca-bundle.pem")
        # The old client certificate is still let in while both are trusted.
        old_client = subprocess.run(
            ["curl", "-sS", "--cacert", "pki/ca-bundle.pem", "--cert", "old-alice.cert.pem",
             "--key", "old-alice.key.pem", "-o", "/dev/null", "-w", "%{http_code}",
             self.url(LAN_NAME, 8444)], cwd=ws.work, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(old_client.stdout, "200", old_client.stderr)

        # The system's stores: each CA by its own file, each found by its
        # hash (OpenSSL's CApath lookups), old and new certificates trusted.
        with self.system_trust_store():
            # The recipe's last line reaches the server, whose certificate is
            # now the new CA's: trusted once the next recipe has run.
            text = ws.text("recipe", "debian-trust")
            self.assertTrue(text.splitlines()[-1].startswith("curl "), text)
            ws.run("debian-trust", text="\n".join(text.splitlines()[:-1]))
            ws.run("rotate-trust-debian")
            for leaf in (old_server, ws.path("pki", "web.cert.pem")):
                with self.subTest(capath=leaf):
                    # The directory alone, not the bundle file beside it.
                    result = openssl_verify("-no-CAfile", "-no-CAstore", "-CApath",
                                            "/etc/ssl/certs", *server, leaf)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(self.curl_default_trust().stdout, "hello from nginx\n")
            ws.run("java-system-trust")



if __name__ == "__main__":
    guide.enter_private_namespace(__file__, [PROGRAM, *sys.argv[1:]])
    guide.run_tests()
