"""Authenticode signing with Debian's snakeoil key (the db key of
OVMF_VARS_4M.snakeoil.fd) through sbsign, and checking with sbverify."""
import os
import subprocess
import tempfile
from pathlib import Path

from . import settings


def sign_image(src, dst, key=None, cert=None, password=None):
    """Signs the PE image src into dst with sbsign. The key's passphrase (settings.
    SNAKEOIL_KEY_PASSWORD by default) reaches openssl through its environment only, and
    the decrypted key lives in a private file that is removed at once."""
    key = Path(key or settings.SNAKEOIL_KEY)
    cert = Path(cert or settings.SNAKEOIL_CERT)
    password = settings.SNAKEOIL_KEY_PASSWORD if password is None else password
    with tempfile.TemporaryDirectory(prefix="velmorn-sign-") as d:
        plain = Path(d) / "key.pem"
        fd = os.open(plain, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.close(fd)
        env = dict(os.environ, VELMORN_KEY_PASS=password)
        subprocess.run(["openssl", "pkey", "-in", str(key), "-passin", "env:VELMORN_KEY_PASS",
                        "-out", str(plain)], check=True, env=env, capture_output=True)
        subprocess.run(["sbsign", "--key", str(plain), "--cert", str(cert), "--output", str(dst),
                        str(src)], check=True, capture_output=True)
    return Path(dst)


def verify_image(path, cert=None):
    """(ok, sbverify output): whether path carries a signature that verifies with cert."""
    r = subprocess.run(["sbverify", "--cert", str(cert or settings.SNAKEOIL_CERT), str(path)],
                       capture_output=True, text=True)
    return r.returncode == 0, r.stdout + r.stderr
