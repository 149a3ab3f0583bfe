"""API secrets at rest: salted PBKDF2 + Fernet, a legacy read-only form,
plaintext only on explicit opt-in."""

import base64 as base64
import hashlib as hashlib
import logging as logging
import os as os

from cryptography.fernet import Fernet

logger: logging.Logger

_ENC: str
_ENC2: str
_RAW: str
_SECRET_ENV: str
_ALLOW_PLAINTEXT_ENV: str
_KDF_ITERS_ENV: str
_KDF_ITERS_DEFAULT: int
_warned: bool

def _plaintext_allowed() -> bool: ...
def _master() -> str | None: ...
def _have_fernet() -> bool: ...
def _kdf_iters() -> int: ...
def _fernet_v2(salt: bytes) -> Fernet | None: ...
def _fernet_v1() -> Fernet | None: ...
def available() -> bool: ...
def encrypt(plain: str) -> str: ...
def decrypt(stored: str | None) -> str: ...
