#!/usr/bin/env python3
"""Signs a release artefact and writes the update manifest that announces it.

    publish.py --keygen DIR [--protect]
    publish.py --artifact FILE --secret-key KEY --version V --base-url URL --out DIR
               [--notes TEXT] [--processor x86_64]

A secret key protected by a password (minisign's own format) takes the password from the
terminal, from QUORVIN_KEY_PASSWORD or from the file descriptor given with --password-fd; never
from the command line. Python 3 standard library and the `minisign` program.
"""

import argparse
import base64
import getpass
import json
import os
import re
import shutil
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path
from urllib.parse import quote, urlsplit

import secret_key

# A semantic version, after any leading 'v's: what the shell compares against its own.
PASSWORD_VARIABLE = "QUORVIN_KEY_PASSWORD"
SEMVER = re.compile(
    r"v*(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(-(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*)?"
    r"(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?")


def fail(message):
    sys.exit("publish: " + message)


def minisign(*arguments, pass_fds=()):
    # No input: minisign never waits for a password; this tool reads the key's password itself.
    try:
        return subprocess.run(["minisign", *arguments], check=True, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, pass_fds=pass_fds)
    except FileNotFoundError:
        fail("the minisign program is missing (Debian: apt-get install minisign)")
    except subprocess.CalledProcessError as error:
        fail(f"minisign {arguments[0]} failed: {(error.stderr or error.stdout).strip()}")


def write_atomically(path, data):
    staged = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        staged.write_bytes(data)
        os.replace(staged, path)
    finally:
        staged.unlink(missing_ok=True)


def read_password(fd, confirm=False):
    """The key's password: from the descriptor, the environment or the terminal, in that order."""
    if fd is not None:
        with os.fdopen(fd, "rb", closefd=False) as source:
            password = source.readline().rstrip(b"\r\n")
    elif PASSWORD_VARIABLE in os.environ:
        password = os.environb[PASSWORD_VARIABLE.encode()]
    else:
        try:
            with open("/dev/tty"):
                pass
        except OSError:
            fail(f"the key's password: no terminal to ask on; give it in {PASSWORD_VARIABLE} or "
                 "through --password-fd")
        password = getpass.getpass("Password of the secret key: ").encode()
        if confirm and getpass.getpass("The password once more: ").encode() != password:
            fail("the passwords differ")
    if not password:
        fail("the key's password is empty")
    return password


def with_plain_key(fd_consumer, key_text):
    """Runs fd_consumer(path) with the unprotected key text readable at path: a pipe, so the
    decrypted key never reaches a disk."""
    read_end, write_end = os.pipe()
    try:
        # A key file is a few hundred bytes, far below a pipe's buffer.
        os.write(write_end, key_text.encode())
        os.close(write_end)
        write_end = None
        return fd_consumer(f"/dev/fd/{read_end}", read_end)
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def new_key_pair(public):
    """A fresh key pair from minisign, the secret half read back through a pipe."""
    read_end, write_end = os.pipe()
    try:
        minisign("-G", "-W", "-f", "-p", str(public), "-s", f"/dev/fd/{write_end}",
                 pass_fds=(write_end,))
        os.close(write_end)
        write_end = None
        text = b""
        while chunk := os.read(read_end, 4096):
            text += chunk
        return secret_key.read(text.decode(), password=None)
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def keygen(folder, protect, password_fd):
    folder.mkdir(parents=True, exist_ok=True)
    public, secret = folder / "minisign.pub", folder / "minisign.key"
    password = read_password(password_fd, confirm=True) if protect else None
    key = new_key_pair(public)
    text = secret_key.write(key, password)
    staged = secret.with_name(f".{secret.name}.{os.getpid()}.tmp")
    try:
        descriptor = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as out:
            out.write(text)
        os.replace(staged, secret)
    finally:
        staged.unlink(missing_ok=True)
    protection = "protected by the password" if protect else "no password"
    print(f"wrote {public} and {secret} ({protection}; keep the key secret); the build option "
          "QUORVIN_UPDATER_PUBKEY is:", file=sys.stderr)
    # The whole file text, comment line included: what the shell parses.
    print(base64.b64encode(public.read_bytes()).decode())


def read_key_file(path):
    try:
        text = path.read_text()
        secret_key.is_protected(text)
        return text
    except (OSError, UnicodeDecodeError) as error:
        fail(f"cannot read the secret key {path}: {error}")
    except secret_key.KeyFileError as error:
        fail(f"{path}: {error}")


def decrypt(key_text, password_fd):
    try:
        return secret_key.read(key_text, lambda: read_password(password_fd))
    except secret_key.KeyFileError as error:
        fail(f"the secret key: {error}")


def publish(args):
    artefact = args.artifact
    if not artefact.is_file():
        fail(f"no such file: {artefact}")
    if not SEMVER.fullmatch(args.version):
        fail(f"not a semantic version: {args.version!r}")
    base = args.base_url if args.base_url.endswith("/") else args.base_url + "/"
    if urlsplit(base).scheme != "https" or not urlsplit(base).hostname:
        fail(f"the base URL must be an https URL: {args.base_url!r}")
    if not re.fullmatch(r"[A-Za-z0-9_]+", args.processor):
        fail(f"not a processor name: {args.processor!r}")

    args.out.mkdir(parents=True, exist_ok=True)
    copy = args.out / artefact.name
    signature = copy.with_name(copy.name + ".minisig")
    # Pre-hashed (the default), with the version in the signed comment so that a signature
    # cannot be replayed under another version's manifest. Signed before anything is copied, so
    # a key that does not work leaves the folder as it was.
    sign = ["-S", "-m", str(artefact), "-x", str(signature), "-t", "version:" + args.version]
    key_text = read_key_file(args.secret_key)
    if secret_key.is_protected(key_text):
        key = decrypt(key_text, args.password_fd)
        with_plain_key(lambda path, fd: minisign(*sign, "-s", path, pass_fds=(fd,)),
                       secret_key.write(key))
    else:
        minisign(*sign, "-s", str(args.secret_key))
    if not copy.exists() or not copy.samefile(artefact):
        shutil.copyfile(artefact, copy)

    entry = {"url": base + quote(artefact.name),
             "signature": base64.b64encode(signature.read_bytes()).decode()}
    manifest = {"version": args.version}
    if args.notes is not None:
        manifest["notes"] = args.notes
    manifest["pub_date"] = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    manifest["platforms"] = {f"linux-{args.processor}-appimage": entry,
                             f"linux-{args.processor}": entry}
    latest = args.out / "latest.json"
    write_atomically(latest, (json.dumps(manifest, indent=2) + "\n").encode())
    for path in (copy, signature, latest):
        print(f"wrote {path}")
    print(f"upload {latest.name} and {copy.name} to {base}")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keygen", type=Path, metavar="DIR",
                        help="make a key pair in DIR and print the public key")
    parser.add_argument("--protect", action="store_true",
                        help="with --keygen: protect the secret key with a password")
    parser.add_argument("--password-fd", type=int, metavar="FD",
                        help="read the key's password (one line) from this file descriptor")
    parser.add_argument("--artifact", type=Path, help="the image or archive to publish")
    parser.add_argument("--secret-key", type=Path, help="Minisign secret key (made by --keygen)")
    parser.add_argument("--version", help="the artefact's version, a semantic version")
    parser.add_argument("--base-url", help="where the files will be, e.g. "
                        "https://app.quorvin.cz/downloads/native-updates/")
    parser.add_argument("--out", type=Path, help="folder to write latest.json and the files to")
    parser.add_argument("--notes", help="release notes shown with the offer")
    parser.add_argument("--processor", default="x86_64", help="processor of the build")
    args = parser.parse_args(argv)
    if args.protect and args.keygen is None:
        parser.error("--protect goes with --keygen")
    if args.keygen is None:
        missing = [name for name in ("artifact", "secret_key", "version", "base_url", "out")
                   if getattr(args, name) is None]
        if missing:
            parser.error("missing " + ", ".join("--" + m.replace("_", "-") for m in missing))
    return args


def main(argv):
    args = parse_args(argv)
    if args.keygen is not None:
        keygen(args.keygen, args.protect, args.password_fd)
    else:
        publish(args)


if __name__ == "__main__":
    main(sys.argv[1:])
