"""``vantrex seal`` / ``vantrex unseal``: a secret from standard input to its
stored form and back."""

from __future__ import annotations

import getpass
import os
import sys

from vantrex.cli.output import CommandError

__all__ = ["add_to", "seal", "unseal"]

#: The passphrase of the stored values.
KEY = "TOLVARA_SECRET_KEY"


def add_to(commands, common, market):
    cmd = commands.add_parser(
        "seal", parents=[common], help="print the stored form of a secret read from standard input",
        description="Read a secret from standard input (without echo on a terminal) and print the "
                    "form to store. Uses TOLVARA_SECRET_KEY; see the README.")
    cmd.set_defaults(run=seal)

    cmd = commands.add_parser(
        "unseal", parents=[common], help="print the secret of a stored value read from standard input",
        description="Read a stored value from standard input and print the secret it holds.")
    cmd.set_defaults(run=unseal)


def _read_stdin(prompt, what):
    """One value from standard input: without echo on a terminal, else all of it less the final line break."""
    if sys.stdin is None:
        raise CommandError(f"no standard input to read the {what} from")
    try:
        if sys.stdin.isatty():
            text = getpass.getpass(prompt)
        else:
            text = sys.stdin.read()
            if text.endswith("\n"):
                text = text[:-2] if text.endswith("\r\n") else text[:-1]
    except UnicodeError:
        # The codec's message would quote a piece of the input.
        raise CommandError(f"the {what} on standard input is not valid UTF-8 text") from None
    if not text:
        raise CommandError(f"no {what} on standard input")
    return text


def _is_text(value):
    try:
        value.encode("utf-8")
    except UnicodeError:
        return False
    return True


def _passphrase_problem():
    """What is wrong with the passphrase, when a text error may be its fault rather than the input's."""
    key = os.environ.get(KEY)
    if key is not None and not _is_text(key):
        return CommandError(f"{KEY} is not valid UTF-8 text; set it again as it was when the values "
                            "were stored")
    return None


def _refused(error):
    """The module's refusal, with the way out when only the crypto extra is missing."""
    from vantrex import sealvault

    if os.environ.get(KEY) and not sealvault._have_fernet():
        return CommandError(f"{error} (cryptography is not installed: pip install '.[crypto]')")
    return error


def seal(args):
    from vantrex import sealvault

    secret = _read_stdin("Secret (not shown): ", "secret")
    try:
        stored = sealvault.encrypt(secret)
    except UnicodeError:
        if _is_text(secret):
            raise (_passphrase_problem() or CommandError("the secret cannot be sealed: a text "
                                                         "it needs is not valid UTF-8")) from None
        raise CommandError("the secret on standard input is not valid UTF-8 text") from None
    except RuntimeError as e:
        raise _refused(e) from None
    sys.stdout.write(stored + "\n")
    sys.stdout.flush()
    return 0


def unseal(args):
    from vantrex import sealvault

    stored = _read_stdin("Stored value (not shown): ", "stored value")
    try:
        secret = sealvault.decrypt(stored)
    except RuntimeError as e:
        # The module's own texts name the setting at fault and nothing else.
        raise _refused(e) from None
    except UnicodeError as e:
        problem = _passphrase_problem() if _is_text(stored) else None
        if problem is not None:
            raise problem from None
        raise CommandError(f"the stored value is damaged ({type(e).__name__})") from None
    except Exception as e:
        # Decoding and cipher errors could quote a piece of the value or the secret.
        if type(e).__name__ == "InvalidToken":
            raise CommandError("the stored value does not decrypt: another TOLVARA_SECRET_KEY or "
                               "TOLVARA_SECRET_KDF_ITERS than when it was written, or a damaged value") from None
        raise CommandError(f"the stored value is damaged ({type(e).__name__})") from None
    sys.stdout.write(secret + "\n")
    sys.stdout.flush()
    return 0
