#!/usr/bin/env python3
"""Signs a release artefact and writes the update manifest that announces it.

    publish.py --keygen DIR
    publish.py --artifact FILE --secret-key KEY --version V --base-url URL --out DIR
               [--notes TEXT] [--processor x86_64]

Python 3 standard library and the `minisign` program.
"""

import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path
from urllib.parse import quote, urlsplit

# A semantic version, after any leading 'v's: what the shell compares against its own.
SEMVER = re.compile(
    r"v*(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(-(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*)?"
    r"(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?")


def fail(message):
    sys.exit("publish: " + message)


def minisign(*arguments):
    # No input: a key that wants a password fails here instead of waiting for one.
    try:
        return subprocess.run(["minisign", *arguments], check=True, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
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


def keygen(folder):
    folder.mkdir(parents=True, exist_ok=True)
    public, secret = folder / "minisign.pub", folder / "minisign.key"
    minisign("-G", "-W", "-p", str(public), "-s", str(secret), "-f")
    print(f"wrote {public} and {secret} (keep the key secret); the build option "
          "QUORVIN_UPDATER_PUBKEY is:", file=sys.stderr)
    # The whole file text, comment line included: what the shell parses.
    print(base64.b64encode(public.read_bytes()).decode())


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
    minisign("-S", "-s", str(args.secret_key), "-m", str(artefact), "-x", str(signature),
             "-t", "version:" + args.version)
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
                        help="make a key pair without password in DIR and print the public key")
    parser.add_argument("--artifact", type=Path, help="the image or archive to publish")
    parser.add_argument("--secret-key", type=Path, help="Minisign secret key (made by --keygen)")
    parser.add_argument("--version", help="the artefact's version, a semantic version")
    parser.add_argument("--base-url", help="where the files will be, e.g. "
                        "https://app.quorvin.cz/downloads/native-updates/")
    parser.add_argument("--out", type=Path, help="folder to write latest.json and the files to")
    parser.add_argument("--notes", help="release notes shown with the offer")
    parser.add_argument("--processor", default="x86_64", help="processor of the build")
    args = parser.parse_args(argv)
    if args.keygen is None:
        missing = [name for name in ("artifact", "secret_key", "version", "base_url", "out")
                   if getattr(args, name) is None]
        if missing:
            parser.error("missing " + ", ".join("--" + m.replace("_", "-") for m in missing))
    return args


def main(argv):
    args = parse_args(argv)
    if args.keygen is not None:
        keygen(args.keygen)
    else:
        publish(args)


if __name__ == "__main__":
    main(sys.argv[1:])
