"""vantrex.sealvault: key material from the environment and the stored forms.

The formats are checked independently of the module: v2 keys are derived
here with hashlib.pbkdf2_hmac and tokens opened with cryptography's Fernet;
v1 records are built here from the SHA-256 key.
"""

from __future__ import annotations

import base64
import hashlib
import inspect
import logging
import os
import re
import subprocess
import sys
import textwrap
import types

import pytest
from cryptography.fernet import Fernet, InvalidToken
from hypothesis import given, settings
from hypothesis import strategies as hs

from vantrex import sealvault as sv

SECRET_ENV = "TOLVARA_SECRET_KEY"
ALLOW_ENV = "TOLVARA_ALLOW_PLAINTEXT_SECRETS"
ITERS_ENV = "TOLVARA_SECRET_KDF_ITERS"
PASS = "correct horse battery"
ITERS = 1000  # low work factor for most tests; one test runs the default

REFUSED = ("TOLVARA_SECRET_KEY ayarli degil (ya da cryptography kurulu degil): API anahtari/sir DUZ saklanamaz. "
           "Uretimde TOLVARA_SECRET_KEY ayarlayin (kalici, degisirse sifreliler cozulemez). Yalnizca yerel "
           "gelistirmede bilerek plaintext saklamak icin TOLVARA_ALLOW_PLAINTEXT_SECRETS=1.")
UNREADABLE = "Sifreli API anahtari var ama TOLVARA_SECRET_KEY/cryptography yok; cozulemiyor."
DAMAGED = "Bozuk enc:v2 kaydi (salt/token ayrilamadi)."
WARNING_FMT = ("sealvault: %s yok ve %s=1 -> API anahtarlari DUZ saklaniyor (yalniz yerel gelistirme icindir; "
               "yanitlarda ASLA donmez).")
V2_FORM = re.compile(r"enc:v2:([0-9a-f]{32}):([A-Za-z0-9_-]+=*)")


# ---- the formats, built here ---------------------------------------------------

def v2_key(passphrase: str, salt: bytes, iters: int) -> bytes:
    return base64.urlsafe_b64encode(hashlib.pbkdf2_hmac("sha256", passphrase.encode(), salt, iters, dklen=32))


def v1_key(passphrase: str) -> bytes:
    return base64.urlsafe_b64encode(hashlib.sha256(passphrase.encode()).digest())


def v2_record(plain: bytes, passphrase: str = PASS, salt: bytes = b"\x01" * 16, iters: int = ITERS,
              salt_field: str | None = None) -> str:
    token = Fernet(v2_key(passphrase, salt, iters)).encrypt(plain).decode()
    return "enc:v2:" + (salt.hex() if salt_field is None else salt_field) + ":" + token


def v1_record(plain: bytes, passphrase: str = PASS) -> str:
    return "enc:v1:" + Fernet(v1_key(passphrase)).encrypt(plain).decode()


def open_v2(stored: str, passphrase: str = PASS, iters: int = ITERS) -> str:
    m = V2_FORM.fullmatch(stored)
    assert m, stored
    return Fernet(v2_key(passphrase, bytes.fromhex(m[1]), iters)).decrypt(m[2].encode()).decode()


def state() -> dict[str, int]:
    """Which object every module attribute holds."""
    return {name: id(value) for name, value in vars(sv).items()}


# ---- fixtures --------------------------------------------------------------------

@pytest.fixture(autouse=True)
def clean(monkeypatch):
    for name in (SECRET_ENV, ALLOW_ENV, ITERS_ENV):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(sv, "_warned", False)


@pytest.fixture
def vault(monkeypatch):
    """A configured passphrase with a low work factor."""
    monkeypatch.setenv(SECRET_ENV, PASS)
    monkeypatch.setenv(ITERS_ENV, str(ITERS))


@pytest.fixture
def plaintext_mode(monkeypatch):
    monkeypatch.setenv(ALLOW_ENV, "1")


@pytest.fixture
def no_fernet(monkeypatch):
    """cryptography as if it were not installed."""
    monkeypatch.setitem(sys.modules, "cryptography.fernet", None)


class Text(str):
    pass


class Blob(bytes):
    pass


class RecordingLogger:
    def __init__(self, fail: bool = False):
        self.calls: list[tuple] = []
        self.fail = fail

    def warning(self, *args, **kwargs):
        self.calls.append(args)
        if self.fail:
            raise OSError("log handler down")


# ---- import and module shape ----------------------------------------------------------

def test_import_reads_no_environment_and_leaves_cryptography_alone(tmp_path):
    code = textwrap.dedent("""
        import base64, hashlib, importlib.util, logging, os, sys
        class Guard:
            def get(self, *a): raise AssertionError("environment read at import")
            __getitem__ = __contains__ = __iter__ = get
        found = importlib.util.find_spec("vantrex.sealvault")  # the finder may read the environment
        real, os.environ = os.environ, Guard()
        sv = importlib.util.module_from_spec(found)  # runs the module's initialisation
        found.loader.exec_module(sv)
        os.environ = real
        assert "cryptography" not in sys.modules and "cryptography.fernet" not in sys.modules
        names = [n for n in vars(sv) if not n.startswith("__")]
        print(" ".join(names))
        assert sv._warned is False
        assert type(sv._KDF_ITERS_DEFAULT) is int and sv._KDF_ITERS_DEFAULT == 200000
        assert (sv.base64, sv.hashlib, sv.logging, sv.os) == (base64, hashlib, logging, os)
        assert sv.logger is logging.getLogger("vantrex.sealvault")
        assert (sv._ENC, sv._ENC2, sv._RAW) == ("enc:v1:", "enc:v2:", "raw:v1:")
        assert (sv._SECRET_ENV, sv._ALLOW_PLAINTEXT_ENV, sv._KDF_ITERS_ENV) == (
            "TOLVARA_SECRET_KEY", "TOLVARA_ALLOW_PLAINTEXT_SECRETS", "TOLVARA_SECRET_KDF_ITERS")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [
        "base64", "hashlib", "logging", "os", "logger", "_ENC", "_ENC2", "_RAW", "_SECRET_ENV",
        "_ALLOW_PLAINTEXT_ENV", "_KDF_ITERS_ENV", "_KDF_ITERS_DEFAULT", "_warned", "_plaintext_allowed",
        "_master", "_have_fernet", "_kdf_iters", "_fernet_v2", "_fernet_v1", "available", "encrypt", "decrypt"]


@pytest.mark.parametrize("name, signature", [
    ("_plaintext_allowed", "() -> 'bool'"),
    ("_master", "() -> 'str | None'"),
    ("_have_fernet", "() -> 'bool'"),
    ("_kdf_iters", "() -> 'int'"),
    ("_fernet_v2", "(salt: 'bytes')"),
    ("_fernet_v1", "()"),
    ("available", "() -> 'bool'"),
    ("encrypt", "(plain: 'str') -> 'str'"),
    ("decrypt", "(stored: 'str | None') -> 'str'"),
])
def test_signatures(name, signature):
    fn = getattr(sv, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__name__ == name and fn.__module__ == "vantrex.sealvault"


# ---- environment settings ---------------------------------------------------------

@pytest.mark.parametrize("value, allowed", [
    (" TRUE ", True), ("Yes", True), ("on", True), ("1", True), ("\ttrue\n", True),
    ("y", False), ("enabled", False), ("2", False), ("01", False), ("", False), (None, False),
])
def test_plaintext_opt_in(monkeypatch, value, allowed):
    if value is not None:
        monkeypatch.setenv(ALLOW_ENV, value)
    assert sv._plaintext_allowed() is allowed


@pytest.mark.parametrize("value, iters", [
    (None, 200000), ("", 200000), ("abc", 200000), ("1e5", 200000), ("3.5", 200000),
    (" 5000 ", 5000), ("200_000", 200000), ("0", 1), ("-7", 1), ("1", 1), ("+12", 12),
    ("9" * 40, int("9" * 40)),
])
def test_kdf_iters(monkeypatch, value, iters):
    if value is not None:
        monkeypatch.setenv(ITERS_ENV, value)
    got = sv._kdf_iters()
    assert type(got) is int and got == iters


@pytest.mark.parametrize("value", [None, "abc"])
def test_kdf_iters_falls_back_to_the_current_default(monkeypatch, value):
    if value is not None:
        monkeypatch.setenv(ITERS_ENV, value)
    monkeypatch.setattr(sv, "_KDF_ITERS_DEFAULT", 7)
    assert sv._kdf_iters() == 7


@pytest.mark.parametrize("value, expected", [(None, None), ("", ""), ("  Pass Word ", "  Pass Word ")])
def test_master_is_verbatim(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv(SECRET_ENV, value)
    assert sv._master() == expected


@pytest.mark.parametrize("passphrase, fernet, expected", [
    (PASS, True, True), ("   ", True, True), (None, True, False), ("", True, False), (PASS, False, False),
    (None, False, False),
])
def test_available(monkeypatch, passphrase, fernet, expected):
    if passphrase is not None:
        monkeypatch.setenv(SECRET_ENV, passphrase)
    if not fernet:
        monkeypatch.setitem(sys.modules, "cryptography.fernet", None)
    assert sv.available() is expected
    assert sv._have_fernet() is fernet
    if not expected:
        assert sv._fernet_v1() is None and sv._fernet_v2(b"salt") is None


def test_environment_changes_take_effect_at_the_next_call(monkeypatch):
    assert sv.available() is False
    monkeypatch.setenv(SECRET_ENV, PASS)
    assert sv.available() is True
    monkeypatch.setenv(SECRET_ENV, "")
    assert sv.available() is False


class BrokenFinder:
    def __init__(self, exc: BaseException):
        self.exc = exc

    def find_spec(self, name, path=None, target=None):
        if name == "cryptography.fernet":
            raise self.exc
        return None


class LocalImportError(ImportError):
    pass


@pytest.mark.parametrize("exc, have", [
    (ModuleNotFoundError("gone"), False), (LocalImportError("broken build"), False), (RuntimeError("boom"), None),
])
def test_import_failures(monkeypatch, vault, exc, have):
    monkeypatch.delitem(sys.modules, "cryptography.fernet")
    monkeypatch.setattr(sys, "meta_path", [BrokenFinder(exc)] + sys.meta_path)
    if have is None:
        for fn in (sv._have_fernet, sv.available, sv._fernet_v1, lambda: sv._fernet_v2(b"")):
            with pytest.raises(RuntimeError, match="boom"):
                fn()
    else:
        assert sv._have_fernet() is False and sv.available() is False
        assert sv._fernet_v1() is None and sv._fernet_v2(b"") is None


# ---- the ciphers -------------------------------------------------------------------------

@pytest.mark.parametrize("salt", [b"", b"\x00" * 16, bytes(range(40))])
def test_fernet_v2_key_is_pbkdf2_of_passphrase_and_salt(vault, salt):
    token = sv._fernet_v2(salt).encrypt(b"data")
    assert Fernet(v2_key(PASS, salt, ITERS)).decrypt(token) == b"data"
    with pytest.raises(InvalidToken):  # the iteration count is part of the key
        Fernet(v2_key(PASS, salt, ITERS + 1)).decrypt(token)


def test_fernet_v1_key_is_sha256_of_passphrase(vault, monkeypatch):
    token = sv._fernet_v1().encrypt(b"data")
    monkeypatch.setenv(ITERS_ENV, "5")  # no work factor in the v1 key
    assert sv._fernet_v1().decrypt(token) == b"data"
    assert Fernet(v1_key(PASS)).decrypt(token) == b"data"


def test_blank_passphrase_is_a_key(monkeypatch):
    monkeypatch.setenv(SECRET_ENV, "  ")
    monkeypatch.setenv(ITERS_ENV, str(ITERS))
    stored = sv.encrypt("secret")
    assert open_v2(stored, passphrase="  ") == "secret"
    with pytest.raises(InvalidToken):
        open_v2(stored, passphrase="")


def test_fernet_v2_steps_in_order(monkeypatch):
    """Passphrase, then the import, then the encoding, then the work factor."""
    seen = []
    monkeypatch.setattr(sv, "_kdf_iters", lambda: seen.append("iters") or 3)
    assert sv._fernet_v2(b"") is None and seen == []  # no passphrase
    monkeypatch.setenv(SECRET_ENV, "pw\udcff")
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "cryptography.fernet", None)
        assert sv._fernet_v2(b"") is None and seen == []  # no package
    with pytest.raises(UnicodeEncodeError):
        sv._fernet_v2(b"")
    assert seen == []
    monkeypatch.setenv(SECRET_ENV, PASS)
    sv._fernet_v2(b"")
    assert seen == ["iters"]


def test_iteration_count_too_large_for_pbkdf2(monkeypatch, vault):
    monkeypatch.setenv(ITERS_ENV, str(10**30))
    with pytest.raises(OverflowError):
        sv._fernet_v2(b"")


def test_default_work_factor(monkeypatch):
    monkeypatch.setenv(SECRET_ENV, PASS)
    stored = sv.encrypt("api-secret")
    assert open_v2(stored, iters=200000) == "api-secret"
    assert sv.decrypt(v2_record(b"other", iters=200000)) == "other"


# ---- encrypt -----------------------------------------------------------------------------

@pytest.mark.parametrize("plain", ["a", "k" * 64, "şifre-ğüı-€-𝄞", "enc:v2:00:abc", "x" * 1000])
def test_encrypt_writes_v2(vault, plain):
    stored = sv.encrypt(plain)
    assert stored.isascii()
    assert open_v2(stored) == plain
    assert sv.decrypt(stored) == plain
    assert len(V2_FORM.fullmatch(stored)[2]) == 4 * -(-(73 + 16 * (len(plain.encode()) // 16)) // 3)


def test_encrypt_sizes_and_freshness(vault):
    assert len(sv.encrypt("k" * 64)) == 224
    first, second = sv.encrypt("same"), sv.encrypt("same")
    assert first != second and first[7:39] != second[7:39]
    assert sv.decrypt(first) == sv.decrypt(second) == "same"


def test_encrypt_is_not_idempotent(vault):
    once = sv.encrypt("secret")
    twice = sv.encrypt(once)
    assert sv.decrypt(twice) == once and sv.decrypt(once) == "secret"


def test_encrypt_empty_needs_nothing(caplog, monkeypatch):
    monkeypatch.setattr(sv, "available", lambda: pytest.fail("looked up"))
    assert sv.encrypt("") == ""
    assert caplog.records == []


@pytest.mark.parametrize("setup", ["no passphrase", "empty passphrase", "no package"])
def test_encrypt_refused_without_real_encryption(monkeypatch, caplog, setup):
    if setup == "empty passphrase":
        monkeypatch.setenv(SECRET_ENV, "")
    if setup == "no package":
        monkeypatch.setenv(SECRET_ENV, PASS)
        monkeypatch.setitem(sys.modules, "cryptography.fernet", None)
    before = state()
    with pytest.raises(RuntimeError) as err:
        sv.encrypt("secret")
    assert str(err.value) == REFUSED
    assert caplog.records == [] and state() == before


def test_plaintext_mode_warns_once(plaintext_mode, caplog):
    caplog.set_level(logging.DEBUG, logger="vantrex.sealvault")
    assert sv.encrypt("secret") == "raw:v1:secret"
    assert sv._warned is True
    assert sv.encrypt("other") == "raw:v1:other"
    [record] = caplog.records
    assert (record.name, record.levelno, record.msg) == ("vantrex.sealvault", logging.WARNING, WARNING_FMT)
    assert record.args == (SECRET_ENV, ALLOW_ENV)
    assert record.getMessage() == (
        "sealvault: TOLVARA_SECRET_KEY yok ve TOLVARA_ALLOW_PLAINTEXT_SECRETS=1 -> API anahtarlari DUZ "
        "saklaniyor (yalniz yerel gelistirme icindir; yanitlarda ASLA donmez).")
    sv._warned = False  # re-armed
    sv.encrypt("third")
    assert len(caplog.records) == 2


def test_failed_warning_leaves_the_flag_down(plaintext_mode, monkeypatch):
    broken = RecordingLogger(fail=True)
    monkeypatch.setattr(sv, "logger", broken)
    with pytest.raises(OSError):
        sv.encrypt("secret")
    assert sv._warned is False
    with pytest.raises(OSError):
        sv.encrypt("secret")
    assert broken.calls == [(WARNING_FMT, SECRET_ENV, ALLOW_ENV)] * 2
    working = RecordingLogger()
    monkeypatch.setattr(sv, "logger", working)
    assert sv.encrypt("secret") == "raw:v1:secret" and sv._warned is True


def test_migration_from_plaintext_mode(plaintext_mode, monkeypatch):
    raw = sv.encrypt("old secret")
    monkeypatch.setenv(SECRET_ENV, PASS)
    monkeypatch.setenv(ITERS_ENV, str(ITERS))
    assert sv.decrypt(raw) == "old secret"
    assert sv.encrypt("new secret").startswith("enc:v2:")


def test_encrypt_when_the_cipher_vanishes(vault, monkeypatch):
    """available() said yes, yet no cipher can be built: refused, not stored."""
    monkeypatch.setitem(sys.modules, "cryptography.fernet", types.ModuleType("cryptography.fernet"))
    assert sv.available() is True and sv._fernet_v2(b"") is None
    with pytest.raises(RuntimeError) as err:
        sv.encrypt("secret")
    assert str(err.value) == REFUSED


@settings(max_examples=40, deadline=None)
@given(plain=hs.text())
def test_round_trip(plain):
    os.environ[SECRET_ENV], os.environ[ITERS_ENV] = PASS, "2"
    try:
        assert sv.decrypt(sv.encrypt(plain)) == plain
    finally:
        del os.environ[SECRET_ENV], os.environ[ITERS_ENV]


# ---- decrypt -----------------------------------------------------------------------------

@pytest.mark.parametrize("stored, plain", [
    (None, ""), ("", ""), ("raw:v1:", ""), ("raw:v1:secret", "secret"), ("raw:v1:enc:v2:00:abc", "enc:v2:00:abc"),
    ("raw:v1:raw:v1:x", "raw:v1:x"), (" enc:v2:00:abc", " enc:v2:00:abc"), ("ENC:V2:00:abc", "ENC:V2:00:abc"),
    ("Raw:v1:x", "Raw:v1:x"), ("enc:v3:abc", "enc:v3:abc"), ("plain legacy secret", "plain legacy secret"),
])
@pytest.mark.parametrize("configured", [False, True])
def test_decrypt_forms_without_cryptography(monkeypatch, stored, plain, configured):
    if configured:
        monkeypatch.setenv(SECRET_ENV, PASS)
    else:
        monkeypatch.setitem(sys.modules, "cryptography.fernet", None)
    assert sv.decrypt(stored) == plain


@pytest.mark.parametrize("record", [
    v2_record(b"secret"),
    v2_record(b"secret", salt=b"\xab" * 16, salt_field="AB" * 16),
    v2_record(b"secret", salt_field=" ".join(["01"] * 16)),
    v2_record(b"secret", salt=b"", salt_field=""),
    v2_record(b"secret", salt=b"\xab\xcd", salt_field="abcd"),
    v1_record(b"secret"),
], ids=["v2", "upper-case salt", "blanks in salt", "empty salt", "short salt", "v1"])
def test_decrypt_records_written_elsewhere(vault, record):
    assert sv.decrypt(record) == "secret"


def test_decrypt_non_ascii_plaintext(vault):
    assert sv.decrypt(v2_record("şifre €".encode())) == "şifre €"
    assert sv.decrypt(v1_record("şifre €".encode())) == "şifre €"


def test_decrypt_follows_the_work_factor(vault, monkeypatch):
    stored = sv.encrypt("secret")
    monkeypatch.setenv(ITERS_ENV, str(ITERS + 1))
    with pytest.raises(InvalidToken):
        sv.decrypt(stored)
    monkeypatch.setenv(ITERS_ENV, str(ITERS))
    assert sv.decrypt(stored) == "secret"


TOKEN = v2_record(b"secret").split(":")[3]
SALT = "01" * 16

DAMAGED_CASES = [
    ("enc:v2:", RuntimeError, DAMAGED),
    ("enc:v2:" + SALT, RuntimeError, DAMAGED),
    ("enc:v2:" + SALT + ":", RuntimeError, DAMAGED),
    ("enc:v2::", RuntimeError, DAMAGED),
    ("enc:v2:zz:" + TOKEN, ValueError, "non-hexadecimal"),
    ("enc:v2:abc:" + TOKEN, ValueError, "non-hexadecimal"),
    ("enc:v2:" + SALT + ":" + TOKEN[:-10], InvalidToken, ""),
    ("enc:v2:" + SALT + ":" + Fernet.generate_key().decode(), InvalidToken, ""),
    ("enc:v2:" + SALT + ":" + TOKEN[:-2] + "é=", UnicodeEncodeError, "ascii"),
    ("enc:v2:" + SALT + ":" + TOKEN + ":x", InvalidToken, ""),
    (v2_record(b"secret", passphrase="wrong"), InvalidToken, ""),
    (v2_record(b"secret", iters=ITERS * 2), InvalidToken, ""),
    ("enc:v2::" + TOKEN, InvalidToken, ""),
    (v2_record(b"\xff\xfesecret"), UnicodeDecodeError, "utf-8"),
    ("enc:v1:", InvalidToken, ""),
    ("enc:v1:" + TOKEN, InvalidToken, ""),
    (v1_record(b"secret", passphrase="wrong"), InvalidToken, ""),
]


@pytest.mark.parametrize("stored, exc, text", DAMAGED_CASES)
def test_damaged_records(vault, stored, exc, text):
    before = state()
    with pytest.raises(exc) as err:
        sv.decrypt(stored)
    assert text in str(err.value)
    if exc is RuntimeError:
        assert str(err.value) == text
    assert state() == before and sv._warned is False


@pytest.mark.parametrize("setup", ["no passphrase", "no package"])
@pytest.mark.parametrize("stored, exc, text", [
    (v2_record(b"secret"), RuntimeError, UNREADABLE),
    (v1_record(b"secret"), RuntimeError, UNREADABLE),
    ("enc:v1:", RuntimeError, UNREADABLE),
    ("enc:v2:" + SALT, RuntimeError, DAMAGED),  # the damage is reported first
    ("enc:v2:zz:" + TOKEN, ValueError, "non-hexadecimal"),  # and the salt before the key
])
def test_encrypted_records_without_cryptography(monkeypatch, setup, stored, exc, text):
    if setup == "no package":
        monkeypatch.setenv(SECRET_ENV, PASS)
        monkeypatch.setitem(sys.modules, "cryptography.fernet", None)
    before = state()
    with pytest.raises(exc) as err:
        sv.decrypt(stored)
    assert text in str(err.value)
    assert state() == before


def test_decrypt_logs_nothing(vault, caplog):
    caplog.set_level(logging.DEBUG)
    for stored, exc, _ in DAMAGED_CASES:
        with pytest.raises(exc):
            sv.decrypt(stored)
    sv.decrypt(sv.encrypt("secret"))
    assert caplog.records == []


# ---- secrets stay out of records and messages --------------------------------------------

def test_no_secret_in_any_record_or_exception(monkeypatch, caplog):
    passphrase = "Pa55-phrase-XyZ"
    secret = "api-secret-QwErTy"
    caplog.set_level(logging.DEBUG)
    errors: list[BaseException] = []

    def attempt(fn, *args):
        try:
            fn(*args)
        except Exception as exc:  # noqa: BLE001 - every failure is scanned
            errors.append(exc)

    monkeypatch.setenv(ITERS_ENV, str(ITERS))
    monkeypatch.setenv(SECRET_ENV, passphrase)
    records = [sv.encrypt(secret), "raw:v1:" + secret, v1_record(secret.encode(), passphrase),
               v2_record(secret.encode(), passphrase, iters=ITERS + 1),
               v2_record(b"\xff" + secret.encode(), passphrase), v1_record(secret.encode() + b"\xff", passphrase),
               "enc:v2:" + secret, "enc:v2:" + secret + ":x", "enc:v2::" + secret, "enc:v1:" + secret]

    def run_all():
        for plain in (secret, secret + "\udcff"):
            attempt(sv.encrypt, plain)
        for value in records:
            attempt(sv.decrypt, value)
        attempt(sv._fernet_v2, secret.encode())
        attempt(sv._fernet_v1)
        attempt(sv.available)
        attempt(sv.encrypt, Text(secret))
        attempt(sv.decrypt, secret.encode())
        attempt(sv._fernet_v2, bytearray(secret.encode()))

    run_all()
    monkeypatch.setenv(SECRET_ENV, passphrase + "\udcff")  # cannot be encoded: UnicodeEncodeError
    run_all()
    monkeypatch.delenv(SECRET_ENV)
    run_all()  # refused writes, unreadable records
    monkeypatch.setenv(ALLOW_ENV, "yes")
    run_all()  # plaintext mode, with its warning

    assert caplog.records and len(errors) > 20
    keys = [v1_key(passphrase), v2_key(passphrase, b"\x01" * 16, ITERS)]
    keys += [base64.urlsafe_b64decode(k) for k in keys]
    needles = [passphrase, secret, "Pa55", "QwErTy"] + [k.hex() for k in keys] + [repr(k)[2:-1] for k in keys]
    texts = []
    for record in caplog.records:
        texts += [record.getMessage(), str(record.msg), repr(record.args)]
    for exc in errors:
        texts += [str(exc), repr(exc), repr(exc.args), repr(getattr(exc, "object", ""))]
    for text in texts:
        for needle in needles:
            assert needle not in text, (needle, text)


@pytest.mark.parametrize("call", ["encrypt", "decrypt"])
def test_codec_errors_keep_their_message(vault, call):
    if call == "encrypt":
        with pytest.raises(UnicodeEncodeError) as err:
            sv.encrypt("se\udcffcret")
        assert err.value.object == "**\udcff****"
        expected = "'utf-8' codec can't encode character '\\udcff' in position 2: surrogates not allowed"
    else:
        with pytest.raises(UnicodeDecodeError) as err:
            sv.decrypt(v2_record(b"ab\xffcd"))
        assert err.value.object == b"**\xff**"
        expected = "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"
    assert str(err.value) == expected


# ---- argument handling -------------------------------------------------------------------

@pytest.mark.parametrize("fn, param, expected, value", [
    (sv.encrypt, "plain", "str", Text("x")),
    (sv.encrypt, "plain", "str", None),
    (sv.encrypt, "plain", "str", b"x"),
    (sv.encrypt, "plain", "str", 5),
    (sv.decrypt, "stored", "str", Text("raw:v1:x")),
    (sv.decrypt, "stored", "str", b"raw:v1:x"),
    (sv.decrypt, "stored", "str", bytearray(b"x")),
    (sv.decrypt, "stored", "str", ["raw:v1:x"]),
    (sv._fernet_v2, "salt", "bytes", bytearray(16)),
    (sv._fernet_v2, "salt", "bytes", Blob(16)),
    (sv._fernet_v2, "salt", "bytes", "00" * 16),
    (sv._fernet_v2, "salt", "bytes", None),
    (sv._fernet_v2, "salt", "bytes", memoryview(b"x")),
])
def test_wrong_argument_types(vault, fn, param, expected, value):
    with pytest.raises(TypeError) as err:
        fn(value)
    assert str(err.value) == (
        f"Argument '{param}' has incorrect type (expected {expected}, got {type(value).__name__})")
    with pytest.raises(TypeError):
        fn(**{param: value})


@pytest.mark.parametrize("call, message", [
    (lambda: sv.encrypt(), "encrypt() missing 1 required positional argument: 'plain'"),
    (lambda: sv.encrypt("a", "b"), "encrypt() takes 1 positional argument but 2 were given"),
    (lambda: sv.decrypt("a", stored="b"), "decrypt() got multiple values for argument 'stored'"),
    (lambda: sv.decrypt(value="a"), "decrypt() got an unexpected keyword argument 'value'"),
    (lambda: sv._fernet_v2(), "_fernet_v2() missing 1 required positional argument: 'salt'"),
    (lambda: sv._fernet_v2(b"", b""), "_fernet_v2() takes 1 positional argument but 2 were given"),
    (lambda: sv._fernet_v1(b""), "_fernet_v1() takes 0 positional arguments but 1 was given"),
    (lambda: sv.available(x=1), "available() got an unexpected keyword argument 'x'"),
    (lambda: sv._master(None), "_master() takes 0 positional arguments but 1 was given"),
    (lambda: sv._kdf_iters(1, 2), "_kdf_iters() takes 0 positional arguments but 2 were given"),
    (lambda: sv._have_fernet(1), "_have_fernet() takes 0 positional arguments but 1 was given"),
    (lambda: sv._plaintext_allowed(1), "_plaintext_allowed() takes 0 positional arguments but 1 was given"),
])
def test_arity_and_keywords(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_keyword_arguments(vault):
    assert sv.decrypt(stored=sv.encrypt(plain="x")) == "x"
    assert sv._fernet_v2(salt=b"") is not None


# ---- replaced module attributes ----------------------------------------------------------

def test_replaced_hashlib_base64_and_os(vault, monkeypatch):
    calls = []

    def pbkdf2_hmac(*args, **kwargs):
        calls.append(("pbkdf2", args, kwargs))
        return hashlib.pbkdf2_hmac(*args, **kwargs)

    def sha256(data):
        calls.append(("sha256", data))
        return hashlib.sha256(data)

    def urlsafe_b64encode(data):
        calls.append(("b64", len(data)))
        return base64.urlsafe_b64encode(data)

    salt = bytes(range(16))
    with monkeypatch.context() as m:
        m.setattr(sv, "hashlib", types.SimpleNamespace(pbkdf2_hmac=pbkdf2_hmac, sha256=sha256))
        m.setattr(sv, "base64", types.SimpleNamespace(urlsafe_b64encode=urlsafe_b64encode))
        m.setattr(sv, "os", types.SimpleNamespace(environ=os.environ, urandom=lambda n: salt[:n]))
        stored = sv.encrypt("secret")
        assert stored.startswith("enc:v2:000102030405060708090a0b0c0d0e0f:")
        assert open_v2(stored) == "secret"
        assert calls == [("pbkdf2", ("sha256", PASS.encode(), salt, ITERS), {"dklen": 32}), ("b64", 32)]
        calls.clear()
        assert sv.decrypt(v1_record(b"x")) == "x"
        assert calls == [("sha256", PASS.encode()), ("b64", 32)]
        calls.clear()
    assert sv.decrypt(sv.encrypt("secret")) == "secret"
    assert calls == []


def test_environment_read_through_the_module_os(monkeypatch):
    fake_env = {SECRET_ENV: "other", ITERS_ENV: "3", ALLOW_ENV: "on"}
    with monkeypatch.context() as m:
        m.setattr(sv, "os", types.SimpleNamespace(environ=fake_env, urandom=os.urandom))
        assert (sv._master(), sv._kdf_iters(), sv._plaintext_allowed(), sv.available()) == ("other", 3, True, True)
        assert open_v2(sv.encrypt("x"), passphrase="other", iters=3) == "x"
    assert (sv._master(), sv._kdf_iters(), sv._plaintext_allowed()) == (None, 200000, False)


def test_replaced_variable_names(monkeypatch):
    monkeypatch.setattr(sv, "_SECRET_ENV", "MY_KEY")
    monkeypatch.setattr(sv, "_ALLOW_PLAINTEXT_ENV", "MY_PLAIN")
    monkeypatch.setattr(sv, "_KDF_ITERS_ENV", "MY_ITERS")
    monkeypatch.setenv(SECRET_ENV, PASS)  # the standard names are no longer read
    monkeypatch.setenv(ALLOW_ENV, "1")
    with pytest.raises(RuntimeError) as err:
        sv.encrypt("x")
    assert str(err.value) == REFUSED.replace(SECRET_ENV, "MY_KEY").replace(ALLOW_ENV, "MY_PLAIN")
    with pytest.raises(RuntimeError) as err:
        sv.decrypt(v1_record(b"x"))
    assert str(err.value) == UNREADABLE.replace(SECRET_ENV, "MY_KEY")
    monkeypatch.setenv("MY_PLAIN", "1")
    logger = RecordingLogger()
    monkeypatch.setattr(sv, "logger", logger)
    assert sv.encrypt("x") == "raw:v1:x"
    assert logger.calls == [(WARNING_FMT, "MY_KEY", "MY_PLAIN")]
    monkeypatch.setenv("MY_KEY", PASS)
    monkeypatch.setenv("MY_ITERS", "4")
    assert sv._kdf_iters() == 4
    assert open_v2(sv.encrypt("x"), iters=4) == "x"


def test_replaced_prefixes(plaintext_mode, monkeypatch):
    monkeypatch.setattr(sv, "_RAW", "plain:")
    monkeypatch.setattr(sv, "_ENC2", "v2|")
    monkeypatch.setattr(sv, "_ENC", "v1|")
    assert sv.encrypt("x") == "plain:x"
    assert sv.decrypt("plain:x") == "x" and sv.decrypt("raw:v1:x") == "raw:v1:x"
    monkeypatch.setenv(SECRET_ENV, PASS)
    monkeypatch.setenv(ITERS_ENV, str(ITERS))
    stored = sv.encrypt("secret")
    assert stored.startswith("v2|") and sv.decrypt(stored) == "secret"
    assert sv.decrypt("v1|" + v1_record(b"old")[7:]) == "old"
    with pytest.raises(RuntimeError, match="Bozuk"):
        sv.decrypt("v2|abcd")


class ReversingCipher:
    def encrypt(self, data: bytes) -> bytes:
        return base64.urlsafe_b64encode(data[::-1])

    def decrypt(self, token: bytes) -> bytes:
        return base64.urlsafe_b64decode(token)[::-1]


def test_replaced_functions(monkeypatch):
    salts = []
    with monkeypatch.context() as m:
        m.setattr(sv, "_master", lambda: "from elsewhere")
        m.setattr(sv, "_fernet_v2", lambda salt: salts.append(salt) or ReversingCipher())
        m.setattr(sv, "_fernet_v1", ReversingCipher)
        assert sv.available() is True
        stored = sv.encrypt("secret")
        assert stored == "enc:v2:" + salts[0].hex() + ":" + base64.urlsafe_b64encode(b"terces").decode()
        assert sv.decrypt(stored) == "secret" and salts[1] == salts[0]
        assert sv.decrypt("enc:v1:" + base64.urlsafe_b64encode(b"dlo").decode()) == "old"
        m.setattr(sv, "_have_fernet", lambda: False)
        assert sv.available() is False
        m.setattr(sv, "available", lambda: False)
        m.setattr(sv, "_plaintext_allowed", lambda: True)
        assert sv.encrypt("secret") == "raw:v1:secret"
    assert sv.available() is False
    with pytest.raises(RuntimeError):
        sv.encrypt("secret")


def test_replaced_kdf_helpers(vault, monkeypatch):
    with monkeypatch.context() as m:
        m.setattr(sv, "_kdf_iters", lambda: 3)
        assert open_v2(sv.encrypt("x"), iters=3) == "x"
    assert open_v2(sv.encrypt("x")) == "x"
    monkeypatch.delenv(ITERS_ENV)
    monkeypatch.setattr(sv, "_KDF_ITERS_DEFAULT", 5)
    assert open_v2(sv.encrypt("x"), iters=5) == "x"


@pytest.mark.parametrize("name, call", [
    ("os", lambda: sv._master()),
    ("hashlib", lambda: sv._fernet_v2(b"")),
    ("base64", lambda: sv._fernet_v1()),
    ("_warned", lambda: sv.encrypt("x")),
    ("_ENC2", lambda: sv.decrypt("enc:v2:00:x")),
    ("_master", lambda: sv.available()),
    ("_fernet_v2", lambda: sv.encrypt("x")),
    ("_fernet_v1", lambda: sv.decrypt("enc:v1:x")),
    ("_KDF_ITERS_DEFAULT", lambda: sv._kdf_iters()),
])
def test_deleted_attribute_is_a_name_error(vault, plaintext_mode, monkeypatch, name, call):
    if name == "_warned":
        monkeypatch.delenv(SECRET_ENV)
    if name == "_KDF_ITERS_DEFAULT":
        monkeypatch.delenv(ITERS_ENV)
    monkeypatch.delattr(sv, name)
    with pytest.raises(NameError, match=f"'{name}'"):
        call()


# ---- threads -----------------------------------------------------------------------------

def test_threads_encrypt_and_decrypt_at_once(vault, run_threads):
    def work(i: int) -> None:
        for j in range(10):
            plain = f"secret-{i}-{j}-ş"
            stored = sv.encrypt(plain)
            assert sv.decrypt(stored) == plain and open_v2(stored) == plain
            assert sv.decrypt(v1_record(plain.encode())) == plain
            assert sv.decrypt("raw:v1:" + plain) == plain

    run_threads(work)


def test_threads_first_plaintext_write(plaintext_mode, monkeypatch, run_threads):
    logger = RecordingLogger()
    monkeypatch.setattr(sv, "logger", logger)
    results = run_threads(lambda i: sv.encrypt(f"s{i}"))
    assert sorted(results) == sorted(f"raw:v1:s{i}" for i in range(32))
    assert 1 <= len(logger.calls) <= 32 and sv._warned is True


# ---- leaks -------------------------------------------------------------------------------

@pytest.mark.parametrize("setup, fn, expect", [
    ("", lambda: sv.decrypt("raw:v1:secret"), None),
    ("", lambda: sv.decrypt(""), None),
    ("", lambda: sv.decrypt(None), None),
    ("", lambda: sv.decrypt("unprefixed"), None),
    ("", lambda: sv.encrypt(""), None),
    ("plain", lambda: sv.encrypt("secret"), None),
    ("", lambda: sv.encrypt("secret"), RuntimeError),
    ("", lambda: sv.decrypt("enc:v2:0011"), RuntimeError),
    ("", lambda: sv.decrypt("enc:v2:zz:abc"), ValueError),
    ("", lambda: sv.decrypt("enc:v2:00:abc"), RuntimeError),
    ("", lambda: sv.decrypt("enc:v1:abc"), RuntimeError),
    ("", lambda: sv.decrypt(b"x"), TypeError),
    ("", lambda: sv.encrypt(None), TypeError),
    ("", lambda: sv.encrypt(), TypeError),
    ("", lambda: sv._fernet_v2(bytearray()), TypeError),
    ("", lambda: sv._fernet_v2(b""), None),
    ("", lambda: sv._fernet_v1(), None),
    ("", lambda: sv.available(), None),
    ("", lambda: sv._master(), None),
    ("plain", lambda: sv._plaintext_allowed(), None),
    ("iters", lambda: sv._kdf_iters(), None),
    ("", lambda: sv._have_fernet(), None),
    ("key", lambda: sv.available(), None),
    ("no package", lambda: sv._have_fernet(), None),
    ("no package", lambda: sv.decrypt("enc:v1:abc"), RuntimeError),
])
def test_no_leak_on_cheap_paths(monkeypatch, assert_no_leak, setup, fn, expect):
    if setup == "plain":
        monkeypatch.setenv(ALLOW_ENV, " Yes ")
        sv.encrypt("warm")  # the one warning
    if setup == "iters":
        monkeypatch.setenv(ITERS_ENV, "abc")
    if setup in ("key", "no package"):
        monkeypatch.setenv(SECRET_ENV, PASS)
    if setup == "no package":
        monkeypatch.setitem(sys.modules, "cryptography.fernet", None)
    assert_no_leak(fn, expect=expect)


V1_ONE = v1_record(b"secret")
V2_ONE = v2_record(b"secret", iters=1)
V2_BAD_UTF8 = v2_record(b"\xffsecret", iters=1)


@pytest.mark.parametrize("fn, expect", [
    (lambda: sv.decrypt(sv.encrypt("secret-ş")), None),
    (lambda: sv.decrypt(V1_ONE), None),
    (lambda: sv.decrypt(V2_ONE), None),
    (lambda: sv.decrypt(V2_ONE[:-8]), InvalidToken),
    (lambda: sv.decrypt(V2_BAD_UTF8), UnicodeDecodeError),
    (lambda: sv.encrypt("se\udcffcret"), UnicodeEncodeError),
])
def test_no_leak_on_the_cipher_paths(monkeypatch, assert_no_leak, fn, expect):
    monkeypatch.setenv(SECRET_ENV, PASS)
    monkeypatch.setenv(ITERS_ENV, "1")
    assert_no_leak(fn, n=5_000, expect=expect)
