"""Checks a key file and a certificate file written by one issuance.

Usage: check_key_pair.py KEY_PEM CERT_PEM BITS
Prints "ok", or one line per property that does not hold.
"""
import base64
import math
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def main():
    key_path, cert_path, bits = sys.argv[1], sys.argv[2], int(sys.argv[3])
    key_pem = open(key_path, "rb").read()
    cert_pem = open(cert_path, "rb").read()
    problems = []

    def check(holds, what):
        if not holds:
            problems.append(what)

    key = serialization.load_pem_private_key(key_pem, password=None)
    numbers = key.private_numbers()
    public = numbers.public_numbers
    p, q, d, e, n = numbers.p, numbers.q, numbers.d, public.e, public.n

    body = b"".join(key_pem.splitlines()[1:-1])
    der = base64.b64decode(body)
    check(der[4:7] == b"\x02\x01\x00", "version is not 0")
    check(n.bit_length() == bits, "modulus has %d bits" % n.bit_length())
    check(e == 65537, "public exponent is %d" % e)
    check(p * q == n, "p*q is not n")
    check(p.bit_length() == bits // 2 and q.bit_length() == bits // 2, "prime sizes")
    lcm = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
    check(d * e % lcm == 1, "d*e is not 1 mod lcm(p-1, q-1)")
    check(d < lcm, "d is not below lcm(p-1, q-1)")
    check(numbers.dmp1 == d % (p - 1), "exponent1")
    check(numbers.dmq1 == d % (q - 1), "exponent2")
    check(numbers.iqmp == pow(q, -1, p), "coefficient")

    # The same numbers encoded by OpenSSL give the same text: minimal
    # INTEGERs, 64-character lines, the end line's line feed.
    again = key.private_bytes(serialization.Encoding.PEM,
                              serialization.PrivateFormat.TraditionalOpenSSL,
                              serialization.NoEncryption())
    check(again == key_pem, "key file differs from its re-encoding")

    cert = x509.load_pem_x509_certificate(cert_pem)
    check(cert.public_bytes(serialization.Encoding.PEM) == cert_pem,
          "certificate file differs from its re-encoding")
    check(cert.public_key().public_numbers() == public,
          "certificate holds another public key")

    print("\n".join(problems) if problems else "ok")


main()
