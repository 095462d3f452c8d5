"""Minisign's secret-key file, read and written as minisign itself does.

The file's second line is Base64 of: signature algorithm "Ed", key derivation "Sc" (scrypt) or
two zero bytes (no password), checksum algorithm "B2", a 32-byte salt, the scrypt limits
(opslimit, memlimit: 64-bit little-endian, libsodium's units), then the key number (8 bytes), the
Ed25519 secret key (64 bytes) and a BLAKE2b-256 checksum of "Ed", key number and secret key
(32 bytes). With a password these last 104 bytes are XORed with as many bytes of scrypt output;
without one, minisign leaves the checksum zero.
"""

import base64
import hashlib
import os
import struct
from dataclasses import dataclass

SIGNATURE_ALGORITHM = b"Ed"
CHECKSUM_ALGORITHM = b"B2"
NO_DERIVATION = b"\0\0"
SCRYPT = b"Sc"
# libsodium's "sensitive" limits, which minisign uses for every key it protects.
OPSLIMIT = 33554432
MEMLIMIT = 1073741824
# Python's scrypt takes at most this much memory; no key that minisign writes needs more.
MAX_MEMORY = 2**31 - 1

HEADER = struct.Struct("<2s2s2s32sQQ")
KEYNUM_LENGTH, SECRET_LENGTH, CHECKSUM_LENGTH = 8, 64, 32
PROTECTED_LENGTH = KEYNUM_LENGTH + SECRET_LENGTH + CHECKSUM_LENGTH
FILE_LENGTH = HEADER.size + PROTECTED_LENGTH
COMMENT = "untrusted comment: minisign encrypted secret key"


class KeyFileError(Exception):
    pass


@dataclass(frozen=True)
class SecretKey:
    keynum: bytes
    secret: bytes


def scrypt_parameters(opslimit, memlimit):
    """libsodium's mapping of its limits onto scrypt's N (as log2), r and p."""
    opslimit = max(opslimit, 32768)
    r = 8
    if opslimit < memlimit // 32:
        p = 1
        max_n = opslimit // (r * 4)
    else:
        max_n = memlimit // (r * 128)
    n_log2 = 1
    while n_log2 < 63 and (1 << n_log2) <= max_n // 2:
        n_log2 += 1
    if opslimit >= memlimit // 32:
        p = min((opslimit // 4) // (1 << n_log2), 0x3FFFFFFF) // r
    return n_log2, r, p


def _keystream(password, salt, opslimit, memlimit):
    n_log2, r, p = scrypt_parameters(opslimit, memlimit)
    # What scrypt needs (128 * r * (N + p)) and a margin for OpenSSL's own accounting.
    needed = 128 * r * ((1 << n_log2) + p) + (1 << 20)
    if p < 1 or needed > MAX_MEMORY:
        raise KeyFileError("the key's password derivation asks for more memory than allowed")
    return hashlib.scrypt(password, salt=salt, n=1 << n_log2, r=r, p=p, maxmem=needed,
                          dklen=PROTECTED_LENGTH)


def _checksum(keynum, secret):
    return hashlib.blake2b(SIGNATURE_ALGORITHM + keynum + secret, digest_size=32).digest()


def _xor(data, stream):
    return bytes(a ^ b for a, b in zip(data, stream))


def is_protected(text):
    return _decode(text)[1] == SCRYPT


def _decode(text):
    lines = text.splitlines()
    if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
        raise KeyFileError("not a minisign secret key file")
    try:
        raw = base64.b64decode(lines[1].strip(), validate=True)
    except ValueError:
        raise KeyFileError("not a minisign secret key file") from None
    if len(raw) != FILE_LENGTH:
        raise KeyFileError("not a minisign secret key file")
    header = HEADER.unpack(raw[:HEADER.size])
    algorithm, derivation, checksum_algorithm = header[:3]
    if algorithm != SIGNATURE_ALGORITHM or checksum_algorithm != CHECKSUM_ALGORITHM:
        raise KeyFileError("unsupported minisign key algorithms")
    if derivation not in (NO_DERIVATION, SCRYPT):
        raise KeyFileError("unsupported minisign key derivation")
    return header, derivation, raw[HEADER.size:]


def read(text, password):
    """The key in the file text; `password()` gives the password (bytes) when the key has one."""
    header, derivation, protected = _decode(text)
    if derivation == SCRYPT:
        _, _, _, salt, opslimit, memlimit = header
        protected = _xor(protected, _keystream(password(), salt, opslimit, memlimit))
    keynum = protected[:KEYNUM_LENGTH]
    secret = protected[KEYNUM_LENGTH:KEYNUM_LENGTH + SECRET_LENGTH]
    checksum = protected[KEYNUM_LENGTH + SECRET_LENGTH:]
    # minisign -G -W leaves an unprotected key's checksum zero, and minisign does not read it.
    unchecked = derivation == NO_DERIVATION and checksum == bytes(CHECKSUM_LENGTH)
    if not unchecked and checksum != _checksum(keynum, secret):
        raise KeyFileError("wrong password, or the key file is damaged" if derivation == SCRYPT
                           else "the key file is damaged")
    return SecretKey(keynum, secret)


def write(key, password=None, opslimit=OPSLIMIT, memlimit=MEMLIMIT):
    """The file text of the key: protected by the password when one is given, as minisign -G
    writes it; without one, as minisign -G -W does."""
    protected = key.keynum + key.secret + _checksum(key.keynum, key.secret)
    if password is None:
        header = HEADER.pack(SIGNATURE_ALGORITHM, NO_DERIVATION, CHECKSUM_ALGORITHM,
                             bytes(32), 0, 0)
    else:
        salt = os.urandom(32)
        header = HEADER.pack(SIGNATURE_ALGORITHM, SCRYPT, CHECKSUM_ALGORITHM, salt, opslimit,
                             memlimit)
        protected = _xor(protected, _keystream(password, salt, opslimit, memlimit))
    return f"{COMMENT}\n{base64.b64encode(header + protected).decode()}\n"
