"""Certificates whose names no verifier would accept are refused before
anything is made: a server or client subject that verifiers take for the
CA's own name (the certificate would look self-signed), a server certificate
with no name at all, and a CA with an empty subject (every certificate it
signed would have an empty issuer name). Every certificate that is written
verifies with `openssl verify -x509_strict` against its CA."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "pemwright"

SELF_SIGNED = "common name {} is the CA's own, so the certificate would look self-signed"
NO_NAME = "a certificate with an empty common name needs a DNS name or an IP address"
CA_NO_NAME = "a CA certificate needs a common name"

# A CA made by another tool, whose subject holds an organisation besides
# its common name.
FOREIGN_CA_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
O = Lab
CN = web
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""


def run(*args, cwd):
    return subprocess.run([PROGRAM, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


def tool(*args, cwd):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed: {result.stderr}")
    return result


def snapshot(directory):
    """Every file under `directory` with its contents."""
    files = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return files


class LeafNames(unittest.TestCase):
    """Two CAs made by the program (named "localhost" and "x-client") and two
    made by openssl (one whose subject holds more than a common name, one
    with an empty subject), shared by every case."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pemwright-names-")
        for name, folder in (("localhost", "ca-localhost"), ("x-client", "ca-x")):
            os.mkdir(os.path.join(cls.dir, folder))
            result = run("issuer", "-n", name, "-o", folder, cwd=cls.dir)
            assert result.returncode == 0, result.stderr
        for folder, subject in (("ca-foreign", []), ("ca-empty", ["-subj", "/"])):
            os.mkdir(os.path.join(cls.dir, folder))
            with open(os.path.join(cls.dir, folder, "ca.cnf"), "w") as f:
                f.write(FOREIGN_CA_CONFIG)
            tool("openssl", "genrsa", "-traditional", "-out", f"{folder}/ca.key", "2048", cwd=cls.dir)
            tool("openssl", "req", "-x509", "-new", "-config", f"{folder}/ca.cnf", "-extensions", "ca",
                 "-key", f"{folder}/ca.key", "-days", "30", *subject, "-out", f"{folder}/ca.pem",
                 cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    CAS = {
        "localhost": ("ca-localhost/localhost.cert.pem", "ca-localhost/localhost.key.pem"),
        "x-client": ("ca-x/x-client.cert.pem", "ca-x/x-client.key.pem"),
        "empty": ("ca-empty/ca.pem", "ca-empty/ca.key"),
        "foreign": ("ca-foreign/ca.pem", "ca-foreign/ca.key"),
    }

    def issue(self, ca, command, *flags):
        """Runs COMMAND under CA (None: no CA flags) into a fresh output folder
        that already holds an old pair; returns the result and the folder."""
        out = tempfile.mkdtemp(dir=self.dir, prefix="out-")
        for name in ("old.cert.pem", "old.key.pem"):
            with open(os.path.join(out, name), "w") as f:
                f.write(f"{name}\n")
        signer = ["-c", self.CAS[ca][0], "-k", self.CAS[ca][1]] if ca else []
        return run(command, *signer, "-o", out, *flags, cwd=self.dir), out

    def test_refused_before_anything_is_written(self):
        rows = [
            # (name, CA, command and flags, message)
            ("the CA's common name", "localhost", ["server", "-n", "localhost", "-d", "localhost"],
             SELF_SIGNED.format('"localhost"')),
            ("the CA's name in other case", "localhost", ["server", "-n", "LocalHost"],
             SELF_SIGNED.format('"LocalHost"')),
            ("the CA's name with spaces around", "localhost", ["server", "-n", "  localhost "],
             SELF_SIGNED.format('"  localhost "')),
            ("a client named after the CA", "x-client", ["client", "-n", "x"],
             SELF_SIGNED.format('"x-client"')),
            ("a client named after the CA, alias and case", "x-client", ["c", "-n", "X"],
             SELF_SIGNED.format('"X-client"')),
            ("an empty name under a CA with an empty subject", "empty",
             ["server", "-n", "", "-d", "localhost"], SELF_SIGNED.format('""')),
            ("no common name, no DNS name, no IP address", "localhost",
             ["server", "-n", "", "-i", ""], NO_NAME),
            ("a CA with an empty common name", None, ["issuer", "-n", ""], CA_NO_NAME),
        ]
        for name, ca, args, message in rows:
            with self.subTest(name):
                result, out = self.issue(ca, *args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith(f"Error: {message}\nUsage:\n"),
                                result.stderr)
                self.assertTrue(result.stderr.endswith(f" {message}\n"), result.stderr)
                self.assertEqual(snapshot(out), {"old.cert.pem": b"old.cert.pem\n",
                                                 "old.key.pem": b"old.key.pem\n"})

    def test_issued_certificates_verify_strictly(self):
        rows = [
            # (name, CA, command and flags, file stem, openssl verify options)
            ("a name other than the CA's", "localhost", ["server", "-n", "web", "-d", "localhost"],
             "web", ["-purpose", "sslserver", "-verify_hostname", "localhost"]),
            ("an empty common name with a DNS name", "localhost",
             ["server", "-n", "", "-d", "localhost"], "",
             ["-purpose", "sslserver", "-verify_hostname", "localhost"]),
            ("an empty common name with the default IP address", "localhost", ["server", "-n", ""],
             "", ["-purpose", "sslserver", "-verify_ip", "127.0.0.1"]),
            ("the common name of a CA whose subject holds more", "foreign",
             ["server", "-n", "web", "-d", "web"], "web",
             ["-purpose", "sslserver", "-verify_hostname", "web"]),
            ("a client under a CA named like its name without the suffix", "x-client",
             ["client", "-n", "x-client"], "x-client-client", ["-purpose", "sslclient"]),
        ]
        for name, ca, args, stem, options in rows:
            with self.subTest(name):
                result, out = self.issue(ca, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                verified = subprocess.run(
                    ["openssl", "verify", "-x509_strict", *options, "-CAfile", self.CAS[ca][0],
                     os.path.join(out, f"{stem}.cert.pem")],
                    cwd=self.dir, capture_output=True, text=True, timeout=60)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
