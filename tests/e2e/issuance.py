"""End-to-end issuance: a CA, a server and a client certificate made by the
program, checked with independent parsers and verifiers (Python's
cryptography, openssl, GnuTLS certtool) and used for one mutual-TLS
handshake on the loopback address."""

import datetime
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from waits import wait_for_line  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "pemwright"
ZONE = "EST5EDT,M3.2.0,M11.1.0"  # a zone with daylight saving, no tz database needed


def run(*args, cwd, check=True, env=None):
    result = subprocess.run([PROGRAM, *args], cwd=cwd, capture_output=True,
                            env=env or dict(os.environ, TZ=ZONE), timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"pemwright {' '.join(args)} failed: {result.stderr.decode()}")
    return result


def openssl(*args, cwd):
    return subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=60)


def load_cert(path):
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def der_tlv(data, offset=0):
    """Returns (tag, content start, content end) of the DER element at offset."""
    tag = data[offset]
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return tag, start, start + length


class Pki(unittest.TestCase):
    """One CA, server and client for the whole class: each costs a key."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pemwright-e2e-")
        os.environ["TZ"] = ZONE
        time.tzset()
        cls.before = int(time.time())
        run("issuer", "-o", ".", cwd=cls.dir)
        cls.after = int(time.time())
        run("server", "-c", "name.cert.pem", "-k", "name.key.pem", "-o", ".",
            "-n", "localhost", "-i", "127.0.0.1", "-d", "localhost", "-i", "::1",
            "-d", "www.example.test", cwd=cls.dir)
        run("c", "--ca=name.cert.pem", "--key", "name.key.pem", "-o", ".", "-n", "alice",
            cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_ca_profile(self):
        ca = load_cert(self.path("name.cert.pem"))
        der = ca.public_bytes(serialization.Encoding.DER)
        self.assertEqual(ca.version, x509.Version.v3)
        self.assertEqual(ca.signature_algorithm_oid.dotted_string, "1.2.840.113549.1.1.11")
        # Subject and issuer: one RDN, commonName "name" as PrintableString.
        name = bytes.fromhex("300f310d300b0603550403" "13046e616d65")
        self.assertEqual(ca.subject.public_bytes(), name)
        self.assertEqual(ca.issuer.public_bytes(), name)
        # Extensions: basicConstraints (critical, cA, no path length), keyUsage
        # (critical, keyCertSign and cRLSign), then the SKI.
        self.assertEqual([e.oid for e in ca.extensions],
                         [ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.KEY_USAGE,
                          ExtensionOID.SUBJECT_KEY_IDENTIFIER])
        bc = ca.extensions.get_extension_for_oid(ExtensionOID.BASIC_CONSTRAINTS)
        self.assertTrue(bc.critical)
        self.assertEqual(bc.value, x509.BasicConstraints(ca=True, path_length=None))
        self.assertIn(bytes.fromhex("300f0603551d130101ff040530030101ff"
                                    "300e0603551d0f0101ff040403020106"
                                    "301d0603551d0e04160414"), ca.tbs_certificate_bytes)
        spki = ca.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.PKCS1)
        ski = ca.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_KEY_IDENTIFIER)
        self.assertFalse(ski.critical)
        self.assertEqual(ski.value.digest, hashlib.sha256(spki).digest()[:20])
        # Serial: positive, at most 20 octets, top bit of the first octet clear.
        self.assertGreater(ca.serial_number, 0)
        self.assertLess(ca.serial_number, 1 << 159)
        # The signature verifies with its own key.
        ca.public_key().verify(ca.signature, ca.tbs_certificate_bytes, padding.PKCS1v15(),
                               ca.signature_hash_algorithm)
        self.assertEqual(ca.public_key().key_size, 4096)
        self.assertEqual(der[:2], b"\x30\x82")

    def test_ca_validity_is_ten_local_calendar_years(self):
        ca = load_cert(self.path("name.cert.pem"))
        not_before = int(ca.not_valid_before.replace(tzinfo=datetime.timezone.utc).timestamp())
        not_after = int(ca.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp())
        self.assertTrue(self.before <= not_before <= self.after)
        local = list(time.localtime(not_before))
        local[0] += 10
        local[8] = -1
        expected = int(time.mktime(tuple(local)))
        self.assertIn(not_after - expected, (0, 1, 2))

    def test_key_file(self):
        with open(self.path("name.key.pem"), "rb") as f:
            text = f.read()
        lines = text.split(b"\n")
        self.assertEqual(lines[0], b"-----BEGIN RSA PRIVATE KEY-----")
        self.assertEqual(lines[-2:], [b"-----END RSA PRIVATE KEY-----", b""])
        body = lines[1:-2]
        self.assertTrue(all(len(line) == 64 for line in body[:-1]))
        self.assertTrue(0 < len(body[-1]) <= 64)
        key = serialization.load_pem_private_key(text, password=None)
        numbers = key.private_numbers()
        p, q, d = numbers.p, numbers.q, numbers.d
        n, e = numbers.public_numbers.n, numbers.public_numbers.e
        self.assertEqual(n.bit_length(), 4096)
        self.assertEqual((p.bit_length(), q.bit_length()), (2048, 2048))
        self.assertEqual(p * q, n)
        self.assertNotEqual(p, q)
        self.assertEqual(e, 65537)
        lcm = (p - 1) * (q - 1) // __import__("math").gcd(p - 1, q - 1)
        self.assertEqual(e * d % lcm, 1)
        self.assertLess(d, lcm)
        self.assertEqual(numbers.dmp1, d % (p - 1))
        self.assertEqual(numbers.dmq1, d % (q - 1))
        self.assertEqual(numbers.iqmp * q % p, 1)
        # Version 0 as the first field of the DER structure.
        der = key.private_bytes(serialization.Encoding.DER,
                                serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
        _, start, _ = der_tlv(der)
        self.assertEqual(der[start:start + 3], b"\x02\x01\x00")
        self.assertEqual(openssl("rsa", "-check", "-noout", "-in", "name.key.pem",
                                 cwd=self.dir).returncode, 0)
        # Each file's public key is the one of its key file.
        cert = load_cert(self.path("name.cert.pem"))
        self.assertEqual(cert.public_key().public_numbers(), key.public_key().public_numbers())

    def test_modes(self):
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("name.cert.pem")).st_mode), 0o666 & ~umask)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("name.key.pem")).st_mode), 0o600 & ~umask)

    def test_server_profile(self):
        ca = load_cert(self.path("name.cert.pem"))
        server = load_cert(self.path("localhost.cert.pem"))
        self.assertEqual(server.issuer.public_bytes(), ca.subject.public_bytes())
        self.assertEqual(server.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                         "localhost")
        self.assertEqual([e.oid for e in server.extensions],
                         [ExtensionOID.EXTENDED_KEY_USAGE, ExtensionOID.AUTHORITY_KEY_IDENTIFIER,
                          ExtensionOID.SUBJECT_ALTERNATIVE_NAME])
        self.assertEqual(list(server.extensions.get_extension_for_oid(
            ExtensionOID.EXTENDED_KEY_USAGE).value), [ExtendedKeyUsageOID.SERVER_AUTH])
        aki = server.extensions.get_extension_for_oid(ExtensionOID.AUTHORITY_KEY_IDENTIFIER)
        ski = ca.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_KEY_IDENTIFIER)
        self.assertEqual(aki.value.key_identifier, ski.value.digest)
        self.assertIsNone(aki.value.authority_cert_issuer)
        san = server.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME)
        self.assertFalse(san.critical)
        import ipaddress
        self.assertEqual(list(san.value), [
            x509.DNSName("localhost"), x509.DNSName("www.example.test"),
            x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            x509.IPAddress(ipaddress.ip_address("::1"))])
        # 127.0.0.1 travels as four octets.
        self.assertIn(b"\x87\x04\x7f\x00\x00\x01", server.tbs_certificate_bytes)
        lifetime = server.not_valid_after - server.not_valid_before
        self.assertIn(lifetime.total_seconds(), (365 * 24 * 3600, 365 * 24 * 3600 + 1))
        ca.public_key().verify(server.signature, server.tbs_certificate_bytes,
                               padding.PKCS1v15(), server.signature_hash_algorithm)

    def test_client_profile(self):
        client = load_cert(self.path("alice-client.cert.pem"))
        self.assertEqual(client.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                         "alice-client")
        self.assertEqual([e.oid for e in client.extensions],
                         [ExtensionOID.EXTENDED_KEY_USAGE, ExtensionOID.AUTHORITY_KEY_IDENTIFIER])
        self.assertEqual(list(client.extensions.get_extension_for_oid(
            ExtensionOID.EXTENDED_KEY_USAGE).value), [ExtendedKeyUsageOID.CLIENT_AUTH])
        self.assertTrue(os.path.exists(self.path("alice-client.key.pem")))

    def test_openssl_verifies_each_purpose(self):
        for cert, purpose in (("localhost.cert.pem", "sslserver"),
                              ("alice-client.cert.pem", "sslclient"),
                              ("name.cert.pem", "any")):
            with self.subTest(cert=cert):
                result = openssl("verify", "-CAfile", "name.cert.pem", "-purpose", purpose, cert,
                                 cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_certtool_verifies_the_chain(self):
        if shutil.which("certtool") is None:
            self.skipTest("certtool is not installed")
        for cert in ("localhost.cert.pem", "alice-client.cert.pem"):
            with self.subTest(cert=cert):
                result = subprocess.run(
                    ["certtool", "--verify", "--load-ca-certificate", "name.cert.pem",
                     "--infile", cert], cwd=self.dir, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_mutual_tls_handshake_on_loopback(self):
        # Port 0: the kernel picks a free port, which s_server names.
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
             "-cert", "localhost.cert.pem", "-key", "localhost.key.pem",
             "-CAfile", "name.cert.pem", "-Verify", "1", "-verify_return_error", "-www"],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        try:
            _, accept = wait_for_line(server, r"^ACCEPT 127\.0\.0\.1:(\d+)\r?\n", 30)
            port = accept.group(1)
            client = subprocess.run(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                 "-servername", "localhost", "-verify_hostname", "localhost",
                 "-CAfile", "name.cert.pem", "-cert", "alice-client.cert.pem",
                 "-key", "alice-client.key.pem", "-verify_return_error", "-brief", "-ign_eof"],
                cwd=self.dir, input="GET / HTTP/1.0\r\n\r\n", capture_output=True, text=True,
                timeout=30)
            self.assertEqual(client.returncode, 0, client.stdout + client.stderr)
            self.assertIn("Verification: OK", client.stderr)
            # The server's status page shows the client certificate it verified.
            self.assertIn("Subject: CN=alice-client", client.stdout)
            output, _ = server.communicate(timeout=30)
        finally:
            if server.poll() is None:
                server.kill()
                server.communicate(timeout=10)
        self.assertIn("depth=0 CN = alice-client", output.decode(errors="replace"))


class Failures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pemwright-e2e-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def check_failure(self, args, message):
        result = run(*args, cwd=self.dir, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertTrue(stderr.startswith(f"Error: {message}\nUsage:\n"), stderr)
        self.assertRegex(stderr.splitlines()[-1],
                         r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(message) + "$")

    def test_missing_output_directory_creates_nothing(self):
        self.check_failure(["issuer"], "open certs/name.cert.pem: no such file or directory")
        self.assertEqual(os.listdir(self.dir), [])

    def test_key_path_is_a_directory(self):
        os.mkdir(self.path("out"))
        os.mkdir(self.path("out/ca.key.pem"))
        self.check_failure(["issuer", "-o", "out", "-n", "ca"],
                           "open out/ca.key.pem: is a directory")
        # Not even the certificate, whose path was fine, is created; only the
        # folder's lock file, which every run that writes there locks.
        self.assertEqual(sorted(os.listdir(self.path("out"))), [".pemwright.lock", "ca.key.pem"])

    def test_invalid_utf8_common_name_leaves_files_untouched(self):
        cert = os.path.join(self.dir.encode(), b"bad\xff.cert.pem")
        with open(cert, "wb") as f:
            f.write(b"old")
        result = subprocess.run([PROGRAM, "issuer", "-o", ".", "-n", b"bad\xff"], cwd=self.dir,
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"Error: asn1: string not valid UTF-8\n"))
        with open(cert, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(sorted(os.listdir(self.dir)), [".pemwright.lock", "bad\udcff.cert.pem"])

    def test_server_without_ca_writes_nothing(self):
        os.mkdir(self.path("certs"))
        self.check_failure(["server"], "open ca.pem: no such file or directory")
        self.assertEqual(os.listdir(self.path("certs")), [])

    def test_bad_ip_address_fails_before_anything_is_written(self):
        os.mkdir(self.path("certs"))
        testdata = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata", "x509")
        self.check_failure(["server", "-c", os.path.join(testdata, "ca.pem"),
                            "-k", os.path.join(testdata, "ca.key"),
                            "-i", "10.0.0.1,10.0.0.2", "-i", "10.0.0.1,"],
                           'invalid IP address ""')
        self.assertEqual(os.listdir(self.path("certs")), [])

    def path(self, name):
        return os.path.join(self.dir, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
