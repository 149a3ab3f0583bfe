"""Pure-Python vantrex.sealvault, line by line, for the benchmarks: the same
module attributes in the same order, read at each use, the same stored
forms, the same typed parameters and the same masking of codec errors that
would show a secret."""

from __future__ import annotations

import base64
import hashlib
import logging
import os

logger = logging.getLogger("vantrex.sealvault")

_ENC = "enc:v1:"
_ENC2 = "enc:v2:"
_RAW = "raw:v1:"
_SECRET_ENV = "TOLVARA_SECRET_KEY"
_ALLOW_PLAINTEXT_ENV = "TOLVARA_ALLOW_PLAINTEXT_SECRETS"
_KDF_ITERS_ENV = "TOLVARA_SECRET_KDF_ITERS"
_KDF_ITERS_DEFAULT = 200000
_warned = False


def _arg(value, expected: type, name: str, none: bool = False) -> None:
    if type(value) is expected or (none and value is None):
        return
    raise TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
                    f"got {type(value).__name__})")


def _masked(err: UnicodeError) -> UnicodeError:
    star = "*" if isinstance(err, UnicodeEncodeError) else b"*"
    text = err.object
    masked = star * err.start + text[err.start:err.end] + star * (len(text) - err.end)
    return type(err)(err.encoding, masked, err.start, err.end, err.reason)


def _encode_secret(secret):
    try:
        return secret.encode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError) as err:
        raise _masked(err) from None


def _decode_secret(data):
    try:
        return data.decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError) as err:
        raise _masked(err) from None


def _import_fernet():
    try:
        from cryptography.fernet import Fernet
    except ImportError:
        return None
    return Fernet


def _plaintext_allowed() -> bool:
    value = os.environ.get(_ALLOW_PLAINTEXT_ENV, None)
    if value is None or not value:
        return False
    return value.strip().lower() in ("1", "true", "yes", "on")


def _master() -> str | None:
    return os.environ.get(_SECRET_ENV, None)


def _have_fernet() -> bool:
    try:
        import cryptography.fernet  # noqa: F401
    except ImportError:
        return False
    return True


def _kdf_iters() -> int:
    try:
        value = os.environ.get(_KDF_ITERS_ENV, None)
        if value is None or not value:
            value = _KDF_ITERS_DEFAULT
        n = int(value)
        return n if n > 1 else 1
    except (TypeError, ValueError):
        return _KDF_ITERS_DEFAULT


def _fernet_v2(salt: bytes):
    _arg(salt, bytes, "salt")
    master = _master()
    if not master:
        return None
    Fernet = _import_fernet()
    if Fernet is None:
        return None
    password = _encode_secret(master)
    key = hashlib.pbkdf2_hmac("sha256", password, salt, _kdf_iters(), dklen=32)
    return Fernet(base64.urlsafe_b64encode(key))


def _fernet_v1():
    master = _master()
    if not master:
        return None
    Fernet = _import_fernet()
    if Fernet is None:
        return None
    digest = hashlib.sha256(_encode_secret(master)).digest()
    return Fernet(base64.urlsafe_b64encode(digest))


def available() -> bool:
    if not _master():
        return False
    return _have_fernet()


def _refused() -> RuntimeError:
    return RuntimeError(
        f"{_SECRET_ENV} ayarli degil (ya da cryptography kurulu degil): API anahtari/sir DUZ saklanamaz. "
        f"Uretimde {_SECRET_ENV} ayarlayin (kalici, degisirse sifreliler cozulemez). "
        f"Yalnizca yerel gelistirmede bilerek plaintext saklamak icin {_ALLOW_PLAINTEXT_ENV}=1.")


def _unreadable() -> RuntimeError:
    return RuntimeError(f"Sifreli API anahtari var ama {_SECRET_ENV}/cryptography yok; cozulemiyor.")


def encrypt(plain: str) -> str:
    global _warned
    _arg(plain, str, "plain")
    if not plain:
        return ""
    if not available():
        if not _plaintext_allowed():
            raise _refused()
        if not _warned:
            logger.warning("sealvault: %s yok ve %s=1 -> API anahtarlari DUZ saklaniyor (yalniz yerel "
                           "gelistirme icindir; yanitlarda ASLA donmez).", _SECRET_ENV, _ALLOW_PLAINTEXT_ENV)
            _warned = True
        return _RAW + plain
    salt = os.urandom(16)
    cipher = _fernet_v2(salt)
    if cipher is None:
        raise _refused()
    token = cipher.encrypt(_encode_secret(plain)).decode("ascii")
    return _ENC2 + salt.hex() + ":" + token


def _open(cipher, token: str) -> str:
    return _decode_secret(cipher.decrypt(token.encode("ascii")))


def decrypt(stored: str | None) -> str:
    _arg(stored, str, "stored", none=True)
    if stored is None or not stored:
        return ""
    if stored.startswith(_RAW):
        return stored[len(_RAW):]
    if stored.startswith(_ENC2):
        salt_hex, _, token = stored[len(_ENC2):].partition(":")
        if not token:
            raise RuntimeError("Bozuk enc:v2 kaydi (salt/token ayrilamadi).")
        salt = bytes.fromhex(salt_hex)
        cipher = _fernet_v2(salt)
        if cipher is None:
            raise _unreadable()
        return _open(cipher, token)
    if not stored.startswith(_ENC):
        return stored
    cipher = _fernet_v1()
    if cipher is None:
        raise _unreadable()
    return _open(cipher, stored[len(_ENC):])
