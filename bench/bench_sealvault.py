"""vantrex.sealvault against its pure-Python counterpart.

The v2 write and read run at the default work factor (200000 PBKDF2 rounds),
where the derivation dominates and the module's own share should stay under
2 % (ratio >= 0.98); the cheap reads that need no cryptography show the cost
of the call path itself.
"""

from __future__ import annotations

import functools
import os

import pyref_sealvault
from run import Case

from vantrex import sealvault

PLAIN = "k" * 64  # the size of an exchange API secret


def cases() -> list[Case]:
    os.environ["TOLVARA_SECRET_KEY"] = "bench passphrase"
    os.environ.pop("TOLVARA_SECRET_KDF_ITERS", None)  # the default work factor
    os.environ.pop("TOLVARA_ALLOW_PLAINTEXT_SECRETS", None)
    stored_native = sealvault.encrypt(PLAIN)
    stored_python = pyref_sealvault.encrypt(PLAIN)
    assert pyref_sealvault.decrypt(stored_native) == sealvault.decrypt(stored_python) == PLAIN
    return [
        Case("sealvault.encrypt v2 (200000 rounds)",
             native=functools.partial(sealvault.encrypt, PLAIN),
             python=functools.partial(pyref_sealvault.encrypt, PLAIN),
             number=5, target=0.98),
        Case("sealvault.decrypt v2 (200000 rounds)",
             native=functools.partial(sealvault.decrypt, stored_native),
             python=functools.partial(pyref_sealvault.decrypt, stored_python),
             number=5, target=0.98),
        Case("sealvault.decrypt raw",
             native=functools.partial(sealvault.decrypt, "raw:v1:" + PLAIN),
             python=functools.partial(pyref_sealvault.decrypt, "raw:v1:" + PLAIN),
             number=200_000),
        Case("sealvault.decrypt unprefixed",
             native=functools.partial(sealvault.decrypt, PLAIN),
             python=functools.partial(pyref_sealvault.decrypt, PLAIN),
             number=200_000),
        Case("sealvault.available (passphrase set)",
             native=sealvault.available,
             python=pyref_sealvault.available,
             number=100_000),
    ]
