"""Hostile inputs, made at test time: huge and endless CA files, files that
would make a careless PEM search slow, an oversized key, an allocation that
fails, a debug file that is a FIFO without a reader, and clocks set far
ahead. Each run must end with its error line (or succeed) within a generous
bound; the exact timings are measured in bench/hostile_inputs."""

import datetime
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from emulation import ADDRESS_LIMIT, FAKETIME, not_emulated  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "pemwright"
BOUND = 120  # seconds: only a hang or a runaway search gets near this
MIB = 1 << 20


def run(*args, cwd, env=None, preexec_fn=None):
    return subprocess.run([PROGRAM, *args], cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, TZ="UTC", **(env or {})), timeout=BOUND,
                          preexec_fn=preexec_fn, stdin=subprocess.DEVNULL)


def faketime(when, *args, cwd):
    # faketime preloads its library ahead of a sanitizer build's runtime,
    # which that runtime refuses unless told that the order is fine.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return subprocess.run(["faketime", when, PROGRAM, *args], cwd=cwd, capture_output=True,
                          text=True, env=dict(os.environ, TZ="UTC", ASAN_OPTIONS=asan),
                          timeout=BOUND, stdin=subprocess.DEVNULL)


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + content


def der_int(value):
    return der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def pem(label, data):
    import base64
    body = base64.encodebytes(data).decode().replace("\n", "")
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----\n"


def sanitized():
    with open(PROGRAM, "rb") as f:
        return b"__asan_init" in f.read()


class WithCa(unittest.TestCase):
    """A fresh CA made by the program, in a scratch folder of the class's own."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pemwright-" + cls.__name__ + "-")
        result = run("issuer", "-o", cls.dir, "-n", "ca", cwd=cls.dir)
        assert result.returncode == 0, result.stderr
        cls.key = os.path.join(cls.dir, "ca.key.pem")
        cls.cert = os.path.join(cls.dir, "ca.cert.pem")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)


class HostileInputs(WithCa):
    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def assertFails(self, result, text):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Error: " + text + "\n", result.stderr)

    def test_ca_files_are_bounded_and_searched_in_linear_time(self):
        colons = "-----BEGIN A:-----\n-----END A:-----\n" * 80000  # 2.8 MiB
        end_line = "-----END A-----\n"
        cases = [
            ("endless device", "/dev/zero", "read /dev/zero: file too large"),
            ("one octet over 16 MiB", self.write("big.pem", b"A" * (16 * MIB + 1)),
             "read {}: file too large"),
            ("lines with colons", self.write("colons.pem", colons), "failed to decode CA"),
            ("lines with colons, then one without",
             self.write("colons-x.pem", colons + "x\n"), "failed to decode CA"),
            ("16 MiB of END lines",
             self.write("ends.pem", end_line * (16 * MIB // len(end_line))), "failed to decode CA"),
        ]
        for name, path, text in cases:
            with self.subTest(name):
                self.assertFails(run("server", "-c", path, "-k", self.key, "-o", self.dir,
                                     cwd=self.dir), text.format(path))

    def test_an_oversized_key_is_refused_by_its_size(self):
        # A modulus of one mebibyte with nothing else right about the key: the
        # size alone must refuse it, before any arithmetic.
        n = (1 << (8 * MIB - 1)) | 1
        key = der(0x30, b"".join(der_int(v) for v in (0, n, 65537, 3, 5, 7)))
        path = self.write("huge.key", pem("RSA PRIVATE KEY", key))
        self.assertFails(run("server", "-c", self.cert, "-k", path, "-o", self.dir, cwd=self.dir),
                         "rsa: 8388608-bit keys are not supported (maximum 16384 bits)")

    @not_emulated(ADDRESS_LIMIT)
    def test_an_allocation_failure_is_an_error_line(self):
        if sanitized():
            self.skipTest("the sanitizers reserve more address space than the limit allows")
        # A block whose body fills the file: holding the file and its decoded
        # octets together needs more than the limit.
        body = ("A" * 64 + "\n") * ((16 * MIB - 64) // 65)
        path = self.write("full.pem", "-----BEGIN A-----\n" + body + "-----END A-----\n")
        limit = 24 * MIB

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        result = run("server", "-c", path, "-k", self.key, "-o", self.dir, cwd=self.dir,
                     preexec_fn=limit_memory)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Error: std::bad_alloc\n", result.stderr)

    def test_a_debug_file_that_is_a_fifo_without_reader_is_skipped(self):
        fifo = os.path.join(self.dir, "debug.fifo")
        os.mkfifo(fifo)
        result = run("__complete", "nosuch", "", cwd=self.dir, env={"BASH_COMP_DEBUG_FILE": fifo})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[Debug] [Error] unable to find a command for arguments: [nosuch]\n",
                      result.stderr)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))


@unittest.skipUnless(shutil.which("faketime"), "faketime is missing: run tools/install-deps")
@not_emulated(FAKETIME)
class FarFutureClock(WithCa):
    """Validity arithmetic in whole seconds: correct GeneralizedTime dates past
    the end of nanosecond time points (April 2262), and a clear error where
    a not-after would need a five-digit year."""

    def validity(self, path):
        with open(path, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        if hasattr(cert, "not_valid_before_utc"):  # newer releases of cryptography
            return (cert.not_valid_before_utc.replace(tzinfo=None),
                    cert.not_valid_after_utc.replace(tzinfo=None))
        return cert.not_valid_before, cert.not_valid_after

    def test_dates_past_2262(self):
        cases = [
            # CA: ten calendar years; server: 365 days of 24 hours.
            ("CA in 2255", "2255-06-01 12:00:00", ["issuer", "-n", "ca2255"], "ca2255.cert.pem",
             datetime.datetime(2255, 6, 1, 12), datetime.datetime(2265, 6, 1, 12)),
            ("server in 2255", "2255-06-01 12:00:00", ["server", "-n", "s2255"], "s2255.cert.pem",
             datetime.datetime(2255, 6, 1, 12), datetime.datetime(2256, 5, 31, 12)),
            ("CA in 2261", "2261-12-01 00:00:00", ["issuer", "-n", "ca2261"], "ca2261.cert.pem",
             datetime.datetime(2261, 12, 1), datetime.datetime(2271, 12, 1)),
            ("server in 2261", "2261-12-01 00:00:00", ["server", "-n", "s2261"], "s2261.cert.pem",
             datetime.datetime(2261, 12, 1), datetime.datetime(2262, 12, 1)),
            ("client in 9990", "9990-06-01 00:00:00", ["client", "-n", "c9990"],
             "c9990-client.cert.pem", datetime.datetime(9990, 6, 1), datetime.datetime(9991, 6, 1)),
        ]
        for name, when, args, cert, not_before, not_after in cases:
            with self.subTest(name):
                result = faketime(when, *args, "-c", self.cert, "-k", self.key, "-o", self.dir,
                                  cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                got_before, got_after = self.validity(os.path.join(self.dir, cert))
                # The fake clock runs on from its start; allow a minute.
                self.assertLess(abs((got_before - not_before).total_seconds()), 60)
                self.assertLess(abs((got_after - not_after).total_seconds()), 60)

    def test_a_ca_made_in_9990_would_end_past_9999(self):
        result = faketime("9990-06-01 00:00:00", "issuer", "-n", "ca9990", "-o", self.dir,
                          cwd=self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Error: x509: not-after date 10000-06-01 is outside the years 0 to 9999 "
                      "that a certificate can hold\n", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ca9990.cert.pem")))


if __name__ == "__main__":
    unittest.main()
