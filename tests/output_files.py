"""Reading the pair of files that a run leaves, for the end-to-end checks of
file writing (tests/e2e/file_safety*.py)."""

import os

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pair_matches(cert_path, key_path):
    """True when the key file holds the private key of the certificate."""
    try:
        cert = x509.load_pem_x509_certificate(read(cert_path))
        key = serialization.load_pem_private_key(read(key_path), password=None)
    except ValueError:
        return False
    return cert.public_key().public_numbers() == key.public_key().public_numbers()


def temporaries(*dirs):
    """The names of the temporaries (NAME.tmp) in the directories that exist."""
    return sorted(name for d in dirs if os.path.isdir(d) for name in os.listdir(d)
                  if name.endswith(".tmp"))
