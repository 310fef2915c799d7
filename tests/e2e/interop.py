"""Interop: certificates made by the program, checked by independent
verifiers and TLS stacks in their strict modes. Each check must accept what
it should (a server by DNS name and by IP address, a client certificate for
client authentication) and refuse what it should (a wrong host name or IP
address, the client certificate offered as a server certificate, a
certificate of another CA).

Servers listen on 127.0.0.1 on a port the kernel picked, are stopped by
their PID, and every wait has a bound. The script runs itself in a private
network namespace when it can make one, so that gnutls-serv, which listens
on every address, is reachable from nowhere but this test."""

import ipaddress
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")

# Debian 12's python3-cryptography predates its X.509 verifier; when
# tools/fetch-python-verifier has unpacked a newer one beside the sources,
# this script uses that one.
NEWER_CRYPTOGRAPHY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".deps",
                                  "python3-cryptography", "usr", "lib", "python3", "dist-packages")
if os.path.isdir(NEWER_CRYPTOGRAPHY):
    sys.path.insert(0, NEWER_CRYPTOGRAPHY)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from waits import wait_for_line  # noqa: E402

from cryptography import __version__ as CRYPTOGRAPHY_VERSION  # noqa: E402
from cryptography import x509  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "pemwright"
NAMESPACE_MARK = "PEMWRIGHT_INTEROP_NETNS"
WAIT = 20  # seconds: the bound of every wait for a server or a handshake


def enter_private_network():
    """Re-runs this script under unshare in a new network namespace whose
    only interface is loopback. Returns when that cannot be done."""
    if os.environ.get(NAMESPACE_MARK) or shutil.which("unshare") is None:
        return
    flags = ["--net"] if os.geteuid() == 0 else ["--net", "--map-root-user"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, timeout=WAIT)
    if probe.returncode != 0:
        return
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    os.execvpe("unshare", ["unshare", *flags, sys.executable, os.path.abspath(__file__),
                           PROGRAM, *sys.argv[1:]], env)


def bring_loopback_up():
    """A new network namespace starts with its loopback interface down."""
    import fcntl
    import struct
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


IN_PRIVATE_NETWORK = bool(os.environ.get(NAMESPACE_MARK))


def run(*args, cwd):
    result = subprocess.run([PROGRAM, *args], cwd=cwd, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"pemwright {' '.join(args)} failed: {result.stderr.decode()}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A server process, started in its own process group and stopped by
    its PID. `ready` matches what it prints once it listens."""

    def __init__(self, args, cwd, ready):
        self.process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        try:
            self.log, self.ready = wait_for_line(self.process, ready, WAIT)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Stops the server and returns everything it wrote."""
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
        try:
            rest, _ = self.process.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            rest, _ = self.process.communicate(timeout=WAIT)
        self.log += rest.decode(errors="replace")
        return self.log

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Interop(unittest.TestCase):
    """One PKI for the whole class, made by the program (each key costs a
    second or more):
      ca/              the CA, a server certificate for localhost, 127.0.0.1
                       and ::1, and a client certificate
      other/           another CA with a server certificate for the same names
      old/             a server certificate from a CA made before CA
                       certificates carried keyUsage"""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pemwright-interop-")
        for sub in ("ca", "other", "old"):
            os.mkdir(os.path.join(cls.dir, sub))
        run("issuer", "-o", "ca", "-n", "ca", cwd=cls.dir)
        run("server", "-c", "ca/ca.cert.pem", "-k", "ca/ca.key.pem", "-o", "ca", "-n", "localhost",
            "-d", "localhost", "-i", "127.0.0.1", "-i", "::1", cwd=cls.dir)
        run("client", "-c", "ca/ca.cert.pem", "-k", "ca/ca.key.pem", "-o", "ca", "-n", "alice",
            cwd=cls.dir)
        run("issuer", "-o", "other", "-n", "other", cwd=cls.dir)
        run("server", "-c", "other/other.cert.pem", "-k", "other/other.key.pem", "-o", "other",
            "-n", "localhost", "-d", "localhost", "-i", "127.0.0.1", cwd=cls.dir)
        old_ca = os.path.join(TESTDATA, "pki", "ca_without_key_usage")
        shutil.copy(old_ca + ".cert.pem", os.path.join(cls.dir, "old", "ca.cert.pem"))
        run("server", "-c", old_ca + ".cert.pem", "-k", old_ca + ".key.pem", "-o", "old",
            "-n", "localhost", "-d", "localhost", "-i", "127.0.0.1", cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def load(self, name):
        with open(self.path(name), "rb") as f:
            return x509.load_pem_x509_certificate(f.read())

    # Named certificates: (certificate, key).
    SERVER = ("ca/localhost.cert.pem", "ca/localhost.key.pem")
    CLIENT = ("ca/alice-client.cert.pem", "ca/alice-client.key.pem")
    OTHER_SERVER = ("other/localhost.cert.pem", "other/localhost.key.pem")
    OLD_SERVER = ("old/localhost.cert.pem", "old/localhost.key.pem")
    CA = "ca/ca.cert.pem"

    def test_ca_carries_critical_key_usage_for_certificate_and_crl_signing(self):
        ca = self.load(self.CA)
        usage = ca.extensions.get_extension_for_class(x509.KeyUsage)
        self.assertTrue(usage.critical)
        self.assertTrue(usage.value.key_cert_sign)
        self.assertTrue(usage.value.crl_sign)
        self.assertFalse(usage.value.digital_signature or usage.value.key_encipherment)
        for leaf in (self.SERVER[0], self.CLIENT[0]):
            cert = self.load(leaf)
            with self.subTest(leaf=leaf), self.assertRaises(x509.ExtensionNotFound):
                cert.extensions.get_extension_for_class(x509.KeyUsage)

    def test_openssl_verify_strict(self):
        # (name, trusted CA, certificate, options, None to accept or the error to expect)
        cases = [
            ("server by DNS name", self.CA, self.SERVER[0],
             ["-purpose", "sslserver", "-verify_hostname", "localhost"], None),
            ("server by IPv4 address", self.CA, self.SERVER[0],
             ["-purpose", "sslserver", "-verify_ip", "127.0.0.1"], None),
            ("server by IPv6 address", self.CA, self.SERVER[0],
             ["-purpose", "sslserver", "-verify_ip", "::1"], None),
            ("client", self.CA, self.CLIENT[0], ["-purpose", "sslclient"], None),
            ("wrong host name", self.CA, self.SERVER[0],
             ["-purpose", "sslserver", "-verify_hostname", "other.example"], "hostname mismatch"),
            ("wrong IP address", self.CA, self.SERVER[0],
             ["-purpose", "sslserver", "-verify_ip", "127.0.0.2"], "IP address mismatch"),
            ("client certificate as server", self.CA, self.CLIENT[0],
             ["-purpose", "sslserver"], "unsuitable certificate purpose"),
            ("server certificate as client", self.CA, self.SERVER[0],
             ["-purpose", "sslclient"], "unsuitable certificate purpose"),
            ("certificate of another CA", self.CA, self.OTHER_SERVER[0],
             ["-purpose", "sslserver", "-verify_hostname", "localhost"],
             "unable to get local issuer certificate"),
            # What made CA certificates gain keyUsage: strict mode refuses a
            # CA without it.
            ("CA without keyUsage", "old/ca.cert.pem", "old/localhost.cert.pem",
             ["-purpose", "sslserver", "-verify_hostname", "localhost"],
             "CA cert does not include key usage extension"),
        ]
        for name, ca, cert, options, error in cases:
            with self.subTest(name):
                result = subprocess.run(
                    ["openssl", "verify", "-x509_strict", "-CAfile", ca, *options, cert],
                    cwd=self.dir, capture_output=True, text=True, timeout=WAIT)
                output = result.stdout + result.stderr
                if error is None:
                    self.assertEqual(result.returncode, 0, output)
                    self.assertIn(": OK", output)
                else:
                    self.assertNotEqual(result.returncode, 0, output)
                    self.assertIn(error, output)

    def test_ca_without_key_usage_still_verifies_outside_strict_mode(self):
        # Times are left out: the fixture CA's validity ends in 2036.
        result = subprocess.run(
            ["openssl", "verify", "-no_check_time", "-CAfile", "old/ca.cert.pem",
             "-purpose", "sslserver",
             "-verify_hostname", "localhost", "old/localhost.cert.pem"],
            cwd=self.dir, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    # Python's ssl module: both ends from create_default_context() with
    # VERIFY_X509_STRICT, the client checking the host name, the server
    # requiring a client certificate.

    def strict_context(self, purpose, cert, trusted, version):
        context = ssl.create_default_context(purpose)
        context.verify_flags |= ssl.VERIFY_X509_STRICT
        context.minimum_version = context.maximum_version = version
        context.load_cert_chain(self.path(cert[0]), self.path(cert[1]))
        context.load_verify_locations(self.path(trusted))
        context.verify_mode = ssl.CERT_REQUIRED
        return context

    def python_handshake(self, server_cert, client_cert, host, version=ssl.TLSVersion.TLSv1_3,
                         server_ca=None, client_ca=None):
        """Runs one mutual-TLS exchange on 127.0.0.1. Returns (client
        outcome, server outcome): a dict of what each end saw, or the
        exception that ended it."""
        server_context = self.strict_context(ssl.Purpose.CLIENT_AUTH, server_cert,
                                             server_ca or self.CA, version)
        client_context = self.strict_context(ssl.Purpose.SERVER_AUTH, client_cert,
                                             client_ca or self.CA, version)
        self.assertTrue(client_context.check_hostname)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(WAIT)
        outcome = {}

        def serve():
            try:
                connection, _ = listener.accept()
                connection.settimeout(WAIT)
                with server_context.wrap_socket(connection, server_side=True) as tls:
                    peer = tls.getpeercert()
                    tls.sendall(b"hello")
                    outcome["server"] = {"peer": peer, "version": tls.version()}
            except Exception as error:  # reported to the test below
                outcome["server"] = error

        thread = threading.Thread(target=serve)
        thread.start()
        try:
            with socket.create_connection(listener.getsockname(), timeout=WAIT) as raw:
                with client_context.wrap_socket(raw, server_hostname=host) as tls:
                    data = tls.recv(5)
                    outcome["client"] = {"peer": tls.getpeercert(), "version": tls.version(),
                                         "data": data}
        except Exception as error:
            outcome["client"] = error
        finally:
            thread.join(WAIT)
            listener.close()
        self.assertFalse(thread.is_alive(), "server thread did not end")
        return outcome.get("client"), outcome.get("server")

    def test_python_strict_mutual_tls(self):
        for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
            for host in ("localhost", "127.0.0.1", "::1"):
                with self.subTest(version=version.name, host=host):
                    client, server = self.python_handshake(self.SERVER, self.CLIENT, host, version)
                    self.assertIsInstance(client, dict, client)
                    self.assertIsInstance(server, dict, server)
                    self.assertEqual(client["data"], b"hello")
                    expected = "TLSv1.3" if version == ssl.TLSVersion.TLSv1_3 else "TLSv1.2"
                    self.assertEqual((client["version"], server["version"]), (expected, expected))
                    self.assertIn(((("commonName", "localhost"),)), client["peer"]["subject"])
                    self.assertIn(((("commonName", "alice-client"),)), server["peer"]["subject"])

    def test_python_strict_refusals(self):
        # (name, server's certificate, client's certificate, host name,
        #  the CA the client trusts, the end that must refuse, its reason)
        cases = [
            ("wrong host name", self.SERVER, self.CLIENT, "other.example", None, "client",
             "Hostname mismatch"),
            ("wrong IP address", self.SERVER, self.CLIENT, "127.0.0.2", None, "client",
             "IP address mismatch"),
            # The host name matches its common name, so only the purpose is wrong.
            ("client certificate as server", self.CLIENT, self.CLIENT, "alice-client", None,
             "client", "unsuitable certificate purpose"),
            ("server certificate as client", self.SERVER, self.SERVER, "localhost", None,
             "server", "unsuitable certificate purpose"),
            ("server certificate of another CA", self.OTHER_SERVER, self.CLIENT, "localhost",
             None, "client", "unable to get local issuer certificate"),
            ("client certificate of another CA", self.SERVER, self.OTHER_SERVER, "localhost",
             None, "server", "unable to get local issuer certificate"),
            ("CA without keyUsage", self.OLD_SERVER, self.CLIENT, "localhost", "old/ca.cert.pem",
             "client", "CA cert does not include key usage extension"),
        ]
        for name, server_cert, client_cert, host, client_ca, refuser, reason in cases:
            with self.subTest(name):
                client, server = self.python_handshake(server_cert, client_cert, host,
                                                       client_ca=client_ca)
                refusal = client if refuser == "client" else server
                self.assertIsInstance(refusal, ssl.SSLError, f"{refuser} accepted: {refusal}")
                self.assertIn(reason, str(refusal))
                self.assertFalse(isinstance(client, dict) and client.get("data") == b"hello",
                                 "data went through")

    # cryptography.x509.verification (Python cryptography 42 and later).

    def test_cryptography_verifier(self):
        try:
            from cryptography.x509 import verification
        except ImportError:
            self.skipTest(f"python3-cryptography {CRYPTOGRAPHY_VERSION} has no "
                          "cryptography.x509.verification (it came in version 42; "
                          "tools/fetch-python-verifier unpacks one for the tests)")
        ca = self.load(self.CA)
        dns = x509.DNSName
        ip = lambda text: x509.IPAddress(ipaddress.ip_address(text))
        # (name, trusted CA, certificate, server name, accepted)
        cases = [
            ("by DNS name", self.CA, self.SERVER[0], dns("localhost"), True),
            ("by IPv4 address", self.CA, self.SERVER[0], ip("127.0.0.1"), True),
            ("by IPv6 address", self.CA, self.SERVER[0], ip("::1"), True),
            ("wrong host name", self.CA, self.SERVER[0], dns("other.example"), False),
            ("wrong IP address", self.CA, self.SERVER[0], ip("127.0.0.2"), False),
            ("client certificate as server", self.CA, self.CLIENT[0], dns("alice-client"), False),
            ("certificate of another CA", self.CA, self.OTHER_SERVER[0], dns("localhost"), False),
            ("CA without keyUsage", "old/ca.cert.pem", self.OLD_SERVER[0], dns("localhost"),
             False),
        ]
        for name, trusted, cert, subject, accepted in cases:
            with self.subTest(name):
                store = verification.Store([self.load(trusted)])
                verifier = verification.PolicyBuilder().store(store).build_server_verifier(subject)
                if accepted:
                    chain = verifier.verify(self.load(cert), [])
                    self.assertEqual(chain[-1], ca)
                else:
                    with self.assertRaises(verification.VerificationError):
                        verifier.verify(self.load(cert), [])
        # The known limit: the client verifier wants a subjectAltName in a
        # client certificate, and the client profile has none.
        if hasattr(verification.PolicyBuilder, "build_client_verifier"):
            verifier = verification.PolicyBuilder().store(
                verification.Store([ca])).build_client_verifier()
            with self.assertRaisesRegex(verification.VerificationError, "missing required"):
                verifier.verify(self.load(self.CLIENT[0]), [])

    # GnuTLS against OpenSSL, mutual TLS in both directions.

    def test_gnutls_server_with_openssl_client(self):
        if not IN_PRIVATE_NETWORK:
            self.skipTest("gnutls-serv listens on every address, and no private network "
                          "namespace could be made (unshare)")
        # (name, server's certificate, client's certificate, host name, None
        #  to accept or the text that shows the refusal)
        cases = [
            ("mutual TLS", self.SERVER, self.CLIENT, "localhost", None),
            ("wrong host name", self.SERVER, self.CLIENT, "other.example", "hostname mismatch"),
            ("client certificate as server", self.CLIENT, self.CLIENT, "alice-client",
             "unsuitable certificate purpose"),
            ("server certificate of another CA", self.OTHER_SERVER, self.CLIENT, "localhost",
             "unable to get local issuer certificate"),
            ("client certificate of another CA", self.SERVER, self.OTHER_SERVER, "localhost",
             "Error in handshake: Error in the certificate"),
        ]
        for name, server_cert, client_cert, host, refusal in cases:
            with self.subTest(name):
                # gnutls-serv names no port that it picked itself; in this
                # private network nothing else binds one, so a port found
                # free stays free.
                port = free_port()
                # gnutls-serv ends this line with "...done" once the socket
                # listens; the words before come out before it does.
                ready = f"listening on IPv4 0.0.0.0 port {port}...done"
                with Server(["gnutls-serv", "--http", "-p", str(port),
                             "--x509certfile", server_cert[0], "--x509keyfile", server_cert[1],
                             "--x509cafile", self.CA, "--require-client-cert",
                             "--verify-client-cert"],
                            self.dir, ready) as server:
                    client = subprocess.run(
                        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                         "-x509_strict", "-verify_return_error", "-verify_hostname", host,
                         "-CAfile", self.CA, "-cert", client_cert[0], "-key", client_cert[1],
                         "-brief", "-ign_eof"],
                        cwd=self.dir, input="GET / HTTP/1.0\r\n\r\n", capture_output=True,
                        text=True, timeout=WAIT)
                    log = server.stop()
                output = client.stdout + client.stderr
                if refusal is None:
                    self.assertEqual(client.returncode, 0, output)
                    self.assertIn("Verification: OK", output)
                    self.assertIn("The certificate is trusted", log)
                    # The server's page shows the client certificate it verified.
                    self.assertIn("Subject: CN=alice-client", client.stdout)
                else:
                    self.assertNotIn("Subject: CN=alice-client", client.stdout, output)
                    self.assertIn(refusal, output + log)

    def test_openssl_server_with_gnutls_client(self):
        # (name, server's certificate, client's certificate, host name to
        #  verify, None to accept or the text that shows the refusal)
        cases = [
            ("mutual TLS by DNS name", self.SERVER, self.CLIENT, "localhost", None),
            ("mutual TLS by IP address", self.SERVER, self.CLIENT, "127.0.0.1", None),
            ("wrong host name", self.SERVER, self.CLIENT, "other.example",
             "The name in the certificate does not match the expected"),
            ("wrong IP address", self.SERVER, self.CLIENT, "127.0.0.2",
             "The name in the certificate does not match the expected"),
            ("client certificate as server", self.CLIENT, self.CLIENT, "alice-client",
             "The certificate chain does not match the intended purpose"),
            ("server certificate of another CA", self.OTHER_SERVER, self.CLIENT, "localhost",
             "The certificate issuer is unknown"),
            ("client certificate of another CA", self.SERVER, self.OTHER_SERVER, "localhost",
             "unable to get local issuer certificate"),
        ]
        for name, server_cert, client_cert, host, refusal in cases:
            with self.subTest(name):
                # Port 0: the kernel picks a free port, which s_server names.
                with Server(["openssl", "s_server", "-accept", "127.0.0.1:0",
                             "-naccept", "1", "-cert", server_cert[0], "-key", server_cert[1],
                             "-CAfile", self.CA, "-Verify", "1", "-verify_return_error",
                             "-x509_strict", "-www"],
                            self.dir, r"^ACCEPT 127\.0\.0\.1:(\d+)\r?\n") as server:
                    port = server.ready.group(1)
                    client = subprocess.run(
                        ["gnutls-cli", "--x509cafile", self.CA, "--x509certfile", client_cert[0],
                         "--x509keyfile", client_cert[1], "--verify-hostname", host,
                         "-p", str(port), "127.0.0.1"],
                        cwd=self.dir, input="GET / HTTP/1.0\r\n\r\n", capture_output=True,
                        text=True, timeout=WAIT)
                    log = server.stop()
                output = client.stdout + client.stderr
                if refusal is None:
                    self.assertEqual(client.returncode, 0, output + log)
                    self.assertIn("Status: The certificate is trusted", output)
                    # s_server's status page shows the client certificate it verified.
                    self.assertIn("Subject: CN=alice-client", client.stdout)
                else:
                    self.assertNotIn("Subject: CN=alice-client", client.stdout, output)
                    self.assertIn(refusal, output + log)


if __name__ == "__main__":
    enter_private_network()
    if IN_PRIVATE_NETWORK:
        bring_loopback_up()
    unittest.main(verbosity=2)
