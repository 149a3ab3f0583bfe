// vantrex.sealvault: each bot's exchange API secrets turned into the text the
// host stores in its database, and back.
//
// Writes are Fernet tokens under a PBKDF2-HMAC-SHA256 key derived from the
// master passphrase and a fresh salt ("enc:v2:<salt hex>:<token>"); the old
// unsalted form ("enc:v1:") is only read; plaintext ("raw:v1:") is written
// only on explicit opt-in.  cryptography is optional and imported at call
// time; nothing is read from the environment at import.  Every name is read
// from the module namespace at each use, so replacing `hashlib`, `os`,
// `_master`, `_KDF_ITERS_DEFAULT` ... takes effect at the next call.
//
// Key material stays in Python objects that the call releases on return;
// nothing here copies a passphrase, a plaintext or a key into a C++ buffer.
#include "vx.hpp"

namespace {

using namespace vx;

// Holds names and constants, not live modules or settings: a field such as s_os is the string
// "os", which global() looks up afresh in the module namespace. PyInit_sealvault fills all of it,
// and no function here can run correctly before that.
struct State {
    // module attributes
    PyObject* s_base64;
    PyObject* s_hashlib;
    PyObject* s_os;
    PyObject* s_logger;
    PyObject* s_enc;
    PyObject* s_enc2;
    PyObject* s_raw;
    PyObject* s_secret_env;
    PyObject* s_allow_plaintext_env;
    PyObject* s_kdf_iters_env;
    PyObject* s_kdf_iters_default;
    PyObject* s_warned;
    PyObject* s_plaintext_allowed;
    PyObject* s_master;
    PyObject* s_have_fernet;
    PyObject* s_kdf_iters;
    PyObject* s_fernet_v2;
    PyObject* s_fernet_v1;
    PyObject* s_available;
    // attributes and methods of other objects
    PyObject* s_strip;
    PyObject* s_lower;
    PyObject* s_encode;
    PyObject* s_decode;
    PyObject* s_pbkdf2_hmac;
    PyObject* s_sha256;
    PyObject* s_digest;
    PyObject* s_urlsafe_b64encode;
    PyObject* s_urandom;
    PyObject* s_fernet_class;
    PyObject* s_encrypt;
    PyObject* s_decrypt;
    PyObject* s_fromhex;
    PyObject* s_hex;
    PyObject* s_startswith;
    PyObject* s_warning;
    PyObject* fernet_module;  // "cryptography.fernet"
    PyObject* hash_name;      // "sha256"
    PyObject* utf8;
    PyObject* ascii;
    PyObject* empty;
    PyObject* colon;
    PyObject* star;        // "*"
    PyObject* star_bytes;  // b"*"
    // Compared with the value after strip() and lower(), so each entry has to be lower case and
    // free of blanks.
    PyObject* yes[4];      // the opt-in words
    PyObject* one;
    PyObject* sixteen;
    PyObject* thirty_two;
    // Vectorcall takes keyword names as a tuple and their values after the positional arguments.
    // The tuple must therefore match the tail of the argument array in fernet_v2.
    PyObject* kw_dklen;  // ("dklen",)
    PyObject* warning_fmt;
    // the module's own functions, for the direct calls
    PyObject* plaintext_allowed;
    // These are passed to call_global together with the attribute's name, so a rebound module
    // attribute still wins over the function object held here.
    PyObject* master;
    PyObject* have_fernet;
    PyObject* kdf_iters;
    PyObject* fernet_v2;
    PyObject* fernet_v1;
    PyObject* available;
    Environ env;
};
// Allocated once and never deleted, so no destructor touches Python objects after the interpreter
// has shut down.
State& st = *new State{};

// ---- helpers ----------------------------------------------------------------

// The module attribute, held: the calls that follow may rebind it.
Ref global_ref(Function* f, PyObject* name) { return Ref::borrow(global(f, name)); }

// PyObject_IsTrue can run Python code and gives -1 on failure. That has to become an exception,
// since a plain conversion to bool would read -1 as true.
bool truthy(PyObject* v) { return require_status(PyObject_IsTrue(v)) != 0; }

// A codec error carries the whole text it failed on in its args, hence in its
// repr and in every report that shows them.  For a secret, raise the same
// error with the same message, the text outside the failing range masked.
[[noreturn]] void raise_masked_codec_error() {
    // Must be entered with a Python error set. The fetch clears it and hands over its references.
    // Normalizing may replace all three pointers, which is why they are wrapped in Refs only
    // afterwards.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
    const bool encode_error = type == PyExc_UnicodeEncodeError;
    // Anything that is not one of the two codec errors, a MemoryError for example, goes back
    // exactly as it came, traceback included.
    if (!value || (!encode_error && type != PyExc_UnicodeDecodeError)) {
        PyErr_Restore(type_ref.release(), value_ref.release(), tb_ref.release());
        throw_error();
    }
    Py_ssize_t start, end;
    Ref encoding, text, reason;
    // Start and end count characters for an encode error and bytes for a decode error, and the
    // text is a str or a bytes object to match. That is why the star used for masking has to be of
    // the same kind.
    if (encode_error) {
        require_status(PyUnicodeEncodeError_GetStart(value, &start));
        require_status(PyUnicodeEncodeError_GetEnd(value, &end));
        encoding = require(PyUnicodeEncodeError_GetEncoding(value));
        text = require(PyUnicodeEncodeError_GetObject(value));
        reason = require(PyUnicodeEncodeError_GetReason(value));
    } else {
        require_status(PyUnicodeDecodeError_GetStart(value, &start));
        require_status(PyUnicodeDecodeError_GetEnd(value, &end));
        encoding = require(PyUnicodeDecodeError_GetEncoding(value));
        text = require(PyUnicodeDecodeError_GetObject(value));
        reason = require(PyUnicodeDecodeError_GetReason(value));
    }
    const Py_ssize_t size = PyObject_Size(text.get());
    if (size < 0) throw_error();
    PyObject* star = encode_error ? st.star : st.star_bytes;
    // One star replaces each hidden element, so the length stays the same and start and end still
    // point at the failing range. For five characters failing at 2 to 3, head is "**", bad is the
    // third character and rest is 5 - 3 = 2 stars. The bad range is kept because the error's
    // message quotes it.
    Ref head = require(PySequence_Repeat(star, start));
    Ref bad = require(PySequence_GetSlice(text.get(), start, end));
    Ref rest = require(PySequence_Repeat(star, size - end));
    Ref masked = require(PySequence_Concat(require(PySequence_Concat(head.get(), bad.get())).get(), rest.get()));
    // Both codec error classes take encoding, object, start, end and reason in this order. The new
    // error carries the masked text, and the fetched one, which still holds the full text, is
    // dropped when the Refs unwind.
    Ref error = require(PyObject_CallFunction(type, "OOnnO", encoding.get(), masked.get(), start, end, reason.get()));
    PyErr_SetObject(type, error.get());
    throw_error();
}

// secret.encode("utf-8"), strict, with the error masked.
Ref encode_secret(PyObject* secret) {
    // Encoding fails on a lone surrogate, which has no UTF-8 form. The method call serves a str
    // subclass or whatever object a replaced _master returns. The direct call makes a new bytes
    // object and, unlike PyUnicode_AsUTF8, leaves no cached UTF-8 copy inside the str.
    PyObject* data = PyUnicode_CheckExact(secret) ? PyUnicode_AsUTF8String(secret)
                                                   : PyObject_CallMethodOneArg(secret, st.s_encode, st.utf8);
    if (!data) raise_masked_codec_error();
    return Ref::steal(data);
}

// data.decode("utf-8"), strict, with the error masked.
Ref decode_secret(PyObject* data) {
    PyObject* text = PyBytes_CheckExact(data)
                         ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), "strict")
                         : PyObject_CallMethodOneArg(data, st.s_decode, st.utf8);
    if (!text) raise_masked_codec_error();
    return Ref::steal(text);
}

// `import cryptography.fernet` through the import machinery, each time (a
// failed import is tried again): the module, or null when that raises
// ImportError (a None in sys.modules included); other errors propagate.
Ref import_fernet_module() {
    // For a dotted name PyImport_Import returns the submodule itself, not the top-level package,
    // so the caller can take Fernet straight from the result.
    PyObject* module = PyImport_Import(st.fernet_module);
    if (module) return Ref::steal(module);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
    PyErr_Clear();
    return Ref();
}

// `from cryptography.fernet import Fernet`: the class, or null when that
// raises ImportError (a missing name is one too).
Ref import_fernet() {
    Ref module = import_fernet_module();
    if (!module) return Ref();
    PyObject* cls = PyObject_GetAttr(module.get(), st.s_fernet_class);
    if (!cls) {
        // Only a missing name is turned into null. An error of another kind raised by the lookup
        // is passed on, so it is not mistaken for an absent library.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(cls);
}

// Fernet(base64.urlsafe_b64encode(key))
Ref make_cipher(Function* f, PyObject* fernet, PyObject* key) {
    // Fernet takes its key as URL-safe base64 of exactly 32 bytes, which is 44 characters. Both
    // callers meet that: fernet_v2 asks PBKDF2 for 32 bytes, and a SHA-256 digest is 32 bytes
    // long.
    Ref base64 = global_ref(f, st.s_base64);
    Ref encoded = call_method(base64.get(), st.s_urlsafe_b64encode, {key});
    return call(fernet, {encoded.get()});
}

// text.startswith(prefix)
bool starts_with(PyObject* text, PyObject* prefix) {
    // The last argument, -1, asks for a match at the start. The result is 1, 0 or -1, so narrowing
    // it to int loses nothing. A prefix rebound to something other than a str goes through
    // str.startswith, which also accepts a tuple.
    if (PyUnicode_Check(prefix))
        return require_status(static_cast<int>(PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1))) != 0;
    return truthy(call_method(text, st.s_startswith, {prefix}).get());
}

// text[len(prefix):]
Ref after_prefix(PyObject* text, PyObject* prefix) {
    // Does not check that the prefix is there, so starts_with must have said yes first. With
    // "raw:v1:" n is 7, and "raw:v1:abc" gives "abc"; text that is just the prefix gives "".
    const Py_ssize_t n = PyUnicode_Check(prefix) ? PyUnicode_GET_LENGTH(prefix) : PyObject_Size(prefix);
    if (n < 0) throw_error();
    return require(PyUnicode_Substring(text, n, PY_SSIZE_T_MAX));
}

Ref concat(PyObject* a, PyObject* b) { return require(PyNumber_Add(a, b)); }

// PyErr_SetObject takes its own reference to the message, and throw_error then carries the pending
// Python error out as a C++ exception.
[[noreturn]] void raise_runtime(Ref message) {
    PyErr_SetObject(PyExc_RuntimeError, message.get());
    throw_error();
}

// The refusal to store a secret without real encryption.
[[noreturn]] void raise_refused(Function* f) {
    // The text names the environment variables and never their values. The passphrase variable
    // appears twice in the format, hence the repeated argument.
    Ref secret_env = global_ref(f, st.s_secret_env);
    Ref allow_env = global_ref(f, st.s_allow_plaintext_env);
    raise_runtime(require(PyUnicode_FromFormat(
        "%S ayarli degil (ya da cryptography kurulu degil): API anahtari/sir DUZ saklanamaz. Uretimde %S ayarlayin "
        "(kalici, degisirse sifreliler cozulemez). Yalnizca yerel gelistirmede bilerek plaintext saklamak icin %S=1.",
        secret_env.get(), secret_env.get(), allow_env.get())));
}

// An encrypted record and no cipher to open it.
[[noreturn]] void raise_unreadable(Function* f) {
    // Raised when the cipher is None, that is without a passphrase or without the library. A wrong
    // passphrase still yields a cipher and shows up later, as the error that Fernet's decrypt
    // raises.
    Ref secret_env = global_ref(f, st.s_secret_env);
    raise_runtime(require(
        PyUnicode_FromFormat("Sifreli API anahtari var ama %S/cryptography yok; cozulemiyor.", secret_env.get())));
}

// cipher.decrypt(token.encode("ascii")).decode("utf-8")
PyObject* open_token(PyObject* cipher, PyObject* token) {
    // A token with a non-ASCII character raises UnicodeEncodeError here, before any decryption.
    // Fernet checks the token's signature before it returns data, so a key that does not match
    // raises instead of giving garbled text.
    Ref token_bytes = require(PyUnicode_AsASCIIString(token));
    Ref data = call_method(cipher, st.s_decrypt, {token_bytes.get()});
    return decode_secret(data.get()).release();
}

// ---- _plaintext_allowed -----------------------------------------------------

PyObject* plaintext_allowed(Function* f, PyObject* const*) {
    Ref os = global_ref(f, st.s_os);
    Ref name = global_ref(f, st.s_allow_plaintext_env);
    Ref value = st.env.get(os.get(), name.get(), Py_None);
    // Unset and empty both count as no. Otherwise " Yes " is stripped and lowered to "yes" and
    // allows plaintext, while "y" or "2" matches no word and does not.
    if (value.get() == Py_None || !truthy(value.get())) Py_RETURN_FALSE;
    Ref stripped = call_method(value.get(), st.s_strip, {});
    Ref word = call_method(stripped.get(), st.s_lower, {});
    for (PyObject* yes : st.yes)
        if (require_status(PyObject_RichCompareBool(word.get(), yes, Py_EQ))) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

// The fields are name, docstring, parameter table, parameter count, return annotation and
// implementation. The count has to agree with the table, here nullptr and 0.
const FunctionDef plaintext_allowed_def = {
    "_plaintext_allowed",
    "True when TOLVARA_ALLOW_PLAINTEXT_SECRETS is 1, true, yes or on (blanks around and case ignored).",
    nullptr,
    0,
    "bool",
    plaintext_allowed};

// ---- _master ----------------------------------------------------------------

PyObject* master(Function* f, PyObject* const*) {
    Ref os = global_ref(f, st.s_os);
    Ref name = global_ref(f, st.s_secret_env);
    // Nothing is trimmed. An empty value comes back as "" and callers, testing truth, treat it
    // like None, but a single blank is a passphrase and changes the key.
    return st.env.get(os.get(), name.get(), Py_None).release();
}

const FunctionDef master_def = {"_master",
                                  "The master passphrase (TOLVARA_SECRET_KEY) verbatim, or None when it is unset.",
                                  nullptr,
                                  0,
                                  "str | None",
                                  master};

// ---- _have_fernet -----------------------------------------------------------

PyObject* have_fernet(Function*, PyObject* const*) {
    // Tests the import of the module alone, not the presence of the Fernet class in it. If the
    // class is missing, _fernet_v2 returns None, which encrypt checks for separately.
    return PyBool_FromLong(static_cast<bool>(import_fernet_module()));
}

const FunctionDef have_fernet_def = {"_have_fernet", "True when cryptography.fernet can be imported.", nullptr, 0,
                                       "bool", have_fernet};

// ---- _kdf_iters -------------------------------------------------------------

PyObject* kdf_iters(Function* f, PyObject* const*) {
    // "300000" gives 300000, "0" and "-5" are raised to 1, the least PBKDF2 accepts, and an empty
    // or unset variable takes the default. A v2 record stores its salt but not this count, so a
    // token opens only under the count it was written with.
    try {
        Ref os = global_ref(f, st.s_os);
        Ref name = global_ref(f, st.s_kdf_iters_env);
        Ref value = st.env.get(os.get(), name.get(), Py_None);
        if (value.get() == Py_None || !truthy(value.get())) value = global_ref(f, st.s_kdf_iters_default);
        Ref n = require(PyNumber_Long(value.get()));
        if (!require_status(PyObject_RichCompareBool(n.get(), st.one, Py_GT))) return Py_NewRef(st.one);
        return n.release();
    } catch (PyError&) {
        // A text that is not an integer falls back to the default, silently.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
        // The Python error is still pending after the C++ exception is caught. Returning a value
        // with it set would make the interpreter raise SystemError, so it is cleared before the
        // default is looked up.
        PyErr_Clear();
        return Py_NewRef(global(f, st.s_kdf_iters_default));
    }
}

const FunctionDef kdf_iters_def = {
    "_kdf_iters",
    "The PBKDF2 iteration count: TOLVARA_SECRET_KDF_ITERS as an int (at least 1), else _KDF_ITERS_DEFAULT.",
    nullptr,
    0,
    "int",
    kdf_iters};

// ---- _fernet_v2 -------------------------------------------------------------

// The first steps of both ciphers, in their order: the passphrase, the Fernet
// class, then hashlib and the passphrase's UTF-8 bytes.  False when there is
// no passphrase or no cryptography, and the cipher is None.
struct KeyInputs {
    // Filled step by step by key_inputs. After a false result some members may be empty, so the
    // callers return None without touching them.
    Ref fernet, hashlib, password;
};

bool key_inputs(Function* f, KeyInputs& in) {
    Ref passphrase = call_global(f, st.s_master, st.master, {});
    // None and "" both end here, before the import is tried, so a process without a passphrase
    // does not load cryptography through this path.
    if (!truthy(passphrase.get())) return false;
    in.fernet = import_fernet();
    if (!in.fernet) return false;
    in.hashlib = global_ref(f, st.s_hashlib);
    in.password = encode_secret(passphrase.get());
    return true;
}

PyObject* fernet_v2(Function* f, PyObject* const* a) {
    PyObject* salt = a[0];
    // Checked before the environment is read, so a wrong argument is reported even when there is
    // no passphrase and the result would have been None.
    exact_bytes(salt, "salt");
    KeyInputs in;
    if (!key_inputs(f, in)) Py_RETURN_NONE;
    Ref iters = call_global(f, st.s_kdf_iters, st.kdf_iters, {});
    // hashlib.pbkdf2_hmac("sha256", password, salt, iters, dklen=32)
    PyObject* args[] = {nullptr, in.hashlib.get(), st.hash_name, in.password.get(), salt, iters.get(), st.thirty_two};
    // Five positional arguments count from args + 1: hashlib as the receiver, then hash name,
    // password, salt and iterations. The sixth value, 32, belongs to dklen. The null slot in front
    // is what the offset flag promises: the callee may overwrite it for a while instead of copying
    // the array.
    Ref key = require(PyObject_VectorcallMethod(st.s_pbkdf2_hmac, args + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                st.kw_dklen));
    return make_cipher(f, in.fernet.get(), key.get()).release();
}

const Param fernet_v2_params[] = {{"salt", "bytes"}};
const FunctionDef fernet_v2_def = {
    "_fernet_v2",
    "The current cipher: Fernet keyed with PBKDF2-HMAC-SHA256(passphrase, salt, _kdf_iters()), or None\n"
    "without a passphrase or without cryptography.",
    fernet_v2_params,
    1,
    nullptr,
    fernet_v2};

// ---- _fernet_v1 -------------------------------------------------------------

PyObject* fernet_v1(Function* f, PyObject* const*) {
    KeyInputs in;
    if (!key_inputs(f, in)) Py_RETURN_NONE;
    // No salt and no iteration count enter here, so one passphrase always gives one key. Only
    // decrypt calls this; encrypt uses _fernet_v2.
    Ref hash = call_method(in.hashlib.get(), st.s_sha256, {in.password.get()});
    Ref digest = call_method(hash.get(), st.s_digest, {});
    return make_cipher(f, in.fernet.get(), digest.get()).release();
}

const FunctionDef fernet_v1_def = {
    "_fernet_v1",
    "The legacy cipher, read-only: Fernet keyed with SHA-256(passphrase), or None as for _fernet_v2.",
    nullptr,
    0,
    nullptr,
    fernet_v1};

// ---- available --------------------------------------------------------------

PyObject* available(Function* f, PyObject* const*) {
    Ref passphrase = call_global(f, st.s_master, st.master, {});
    // The passphrase is tested first, so without one the answer is False and no import is
    // attempted.
    if (!truthy(passphrase.get())) Py_RETURN_FALSE;
    return call_global(f, st.s_have_fernet, st.have_fernet, {}).release();
}

const FunctionDef available_def = {
    "available", "True when real encryption is possible now: a passphrase is set and cryptography is importable.",
    nullptr, 0, "bool", available};

// ---- encrypt ----------------------------------------------------------------

PyObject* encrypt(Function* f, PyObject* const* a) {
    PyObject* plain = a[0];
    exact_str(plain, "plain");
    // An empty secret skips every check and gets no prefix. It is stored as "" even where
    // encryption is impossible, and decrypt turns "" back into "".
    if (PyUnicode_GET_LENGTH(plain) == 0) return Py_NewRef(st.empty);

    if (!truthy(call_global(f, st.s_available, st.available, {}).get())) {
        if (!truthy(call_global(f, st.s_plaintext_allowed, st.plaintext_allowed, {}).get())) raise_refused(f);
        // The flag lives in the module namespace, so the warning is given once per process until
        // something sets _warned back to a false value.
        if (!truthy(global_ref(f, st.s_warned).get())) {
            Ref secret_env = global_ref(f, st.s_secret_env);
            Ref allow_env = global_ref(f, st.s_allow_plaintext_env);
            log(f, st.s_logger, st.s_warning, st.warning_fmt, {secret_env.get(), allow_env.get()});
            // Only once the record is out: a failed log call tries again next time.
            require_status(PyDict_SetItem(f->globals, st.s_warned, Py_True));
        }
        // decrypt removes this prefix once and looks no further, so a secret that itself starts
        // with "enc:v1:" survives: it is stored as "raw:v1:enc:v1:..." and comes back whole.
        return concat(global_ref(f, st.s_raw).get(), plain).release();
    }

    Ref os = global_ref(f, st.s_os);
    // Sixteen new random bytes for each call give each record its own key, so equal secrets get
    // different stored texts. The price is one full PBKDF2 run per encrypt and another per
    // decrypt.
    Ref salt = call_method(os.get(), st.s_urandom, {st.sixteen});
    Ref cipher = call_global(f, st.s_fernet_v2, st.fernet_v2, {salt.get()});
    // Possible only if the environment changed since available() said yes.
    if (cipher.get() == Py_None) raise_refused(f);
    Ref token_bytes;
    {
        // The inner block ends the life of the UTF-8 copy of the secret as soon as the token
        // exists, before the output is put together.
        Ref data = encode_secret(plain);
        token_bytes = call_method(cipher.get(), st.s_encrypt, {data.get()});
    }
    Ref token = PyBytes_CheckExact(token_bytes.get())
                    ? require(PyUnicode_DecodeASCII(PyBytes_AS_STRING(token_bytes.get()),
                                                    PyBytes_GET_SIZE(token_bytes.get()), "strict"))
                    : call_method(token_bytes.get(), st.s_decode, {st.ascii});
    Ref salt_hex = call_method(salt.get(), st.s_hex, {});
    // Hex digits contain no colon, so the first colon after the prefix marks the end of the salt.
    // With the default prefix that is 7 characters, then 32 hex digits, then the colon, and the
    // token starts at index 40.
    Ref out = concat(global_ref(f, st.s_enc2).get(), salt_hex.get());
    out = concat(out.get(), st.colon);
    return concat(out.get(), token.get()).release();
}

const Param encrypt_params[] = {{"plain", "str"}};
const FunctionDef encrypt_def = {
    "encrypt",
    "The stored form of `plain`: \"enc:v2:<salt hex>:<Fernet token>\" when encryption is available,\n"
    "\"raw:v1:<plain>\" when it is not and plaintext storage is allowed (RuntimeError otherwise);\n"
    "\"\" for \"\".",
    encrypt_params,
    1,
    "str",
    encrypt};

// ---- decrypt ----------------------------------------------------------------

PyObject* decrypt(Function* f, PyObject* const* a) {
    PyObject* stored = a[0];
    exact_str(stored, "stored", true);
    // None has to be ruled out first, because PyUnicode_GET_LENGTH is valid only on a str.
    if (stored == Py_None || PyUnicode_GET_LENGTH(stored) == 0) return Py_NewRef(st.empty);

    Ref raw = global_ref(f, st.s_raw);
    // Unwrapping needs neither passphrase nor library, so raw records stay readable whatever the
    // environment holds.
    if (starts_with(stored, raw.get())) return after_prefix(stored, raw.get()).release();

    Ref enc2 = global_ref(f, st.s_enc2);
    if (starts_with(stored, enc2.get())) {
        Ref body = after_prefix(stored, enc2.get());
        const Py_ssize_t len = PyUnicode_GET_LENGTH(body.get());
        // Searches forward for the first colon. In "ab12:xyz" len is 8 and sep is 4, so the salt
        // is "ab12" and the token "xyz".
        const Py_ssize_t sep = PyUnicode_FindChar(body.get(), ':', 0, len, 1);
        // -2 means the search itself failed with a Python error set, while -1 means no colon. It
        // must be tested before sep < 0, or the real error would be replaced by the message about
        // a damaged record.
        if (sep == -2) throw_error();
        // Rejects a body without a colon, the empty body included, and one that ends at its first
        // colon and so has no token.
        if (sep < 0 || sep == len - 1)
            raise_runtime(str("Bozuk enc:v2 kaydi (salt/token ayrilamadi)."));
        Ref salt_hex = require(PyUnicode_Substring(body.get(), 0, sep));
        Ref token = require(PyUnicode_Substring(body.get(), sep + 1, len));
        // Text that is not hex raises ValueError here. The call on the bytes type itself returns
        // an exact bytes object, as _fernet_v2 demands.
        Ref salt = call_method(reinterpret_cast<PyObject*>(&PyBytes_Type), st.s_fromhex, {salt_hex.get()});
        // The key is derived again from the current passphrase, the record's salt and the current
        // iteration count. All three must equal those used by encrypt.
        Ref cipher = call_global(f, st.s_fernet_v2, st.fernet_v2, {salt.get()});
        if (cipher.get() == Py_None) raise_unreadable(f);
        return open_token(cipher.get(), token.get());
    }

    Ref enc = global_ref(f, st.s_enc);
    // Text with no known prefix is not an error. Even something like "enc:v3:x" would be handed
    // back as it is, so a new format needs its own branch before this line.
    if (!starts_with(stored, enc.get())) return Py_NewRef(stored);
    Ref cipher = call_global(f, st.s_fernet_v1, st.fernet_v1, {});
    if (cipher.get() == Py_None) raise_unreadable(f);
    Ref token = after_prefix(stored, enc.get());
    return open_token(cipher.get(), token.get());
}

const Param decrypt_params[] = {{"stored", "str | None"}};
const FunctionDef decrypt_def = {
    "decrypt",
    "The secret held by a stored value: v2 and legacy v1 tokens are decrypted, the raw form is\n"
    "unwrapped, None and \"\" give \"\", and text without a known prefix is returned unchanged.",
    decrypt_params,
    1,
    "str",
    decrypt};

PyModuleDef module_def = module_definition(
    "vantrex.sealvault",
    "API secrets at rest.\n\n"
    "encrypt() turns a secret into the text stored in the database and decrypt() turns any\n"
    "stored form back.  Writes are Fernet tokens under a salted PBKDF2 key from the master\n"
    "passphrase TOLVARA_SECRET_KEY (work factor TOLVARA_SECRET_KDF_ITERS, default 200000);\n"
    "without it, plaintext is stored only when TOLVARA_ALLOW_PLAINTEXT_SECRETS is set.\n"
    "cryptography is optional: available() says whether real encryption is possible.");

}  // namespace

// The order matters: the names and constants in st come first, then the modules and the
// environment reader, then the module attributes, and last the functions that rely on all of
// these.
PyMODINIT_FUNC PyInit_sealvault() {
    return init_module(&module_def, [](PyObject* m) {
        st.s_base64 = intern("base64");
        st.s_hashlib = intern("hashlib");
        st.s_os = intern("os");
        st.s_logger = intern("logger");
        st.s_enc = intern("_ENC");
        st.s_enc2 = intern("_ENC2");
        st.s_raw = intern("_RAW");
        st.s_secret_env = intern("_SECRET_ENV");
        st.s_allow_plaintext_env = intern("_ALLOW_PLAINTEXT_ENV");
        st.s_kdf_iters_env = intern("_KDF_ITERS_ENV");
        st.s_kdf_iters_default = intern("_KDF_ITERS_DEFAULT");
        st.s_warned = intern("_warned");
        st.s_plaintext_allowed = intern("_plaintext_allowed");
        st.s_master = intern("_master");
        st.s_have_fernet = intern("_have_fernet");
        st.s_kdf_iters = intern("_kdf_iters");
        st.s_fernet_v2 = intern("_fernet_v2");
        st.s_fernet_v1 = intern("_fernet_v1");
        st.s_available = intern("available");
        st.s_strip = intern("strip");
        st.s_lower = intern("lower");
        st.s_encode = intern("encode");
        st.s_decode = intern("decode");
        st.s_pbkdf2_hmac = intern("pbkdf2_hmac");
        st.s_sha256 = intern("sha256");
        st.s_digest = intern("digest");
        st.s_urlsafe_b64encode = intern("urlsafe_b64encode");
        st.s_urandom = intern("urandom");
        st.s_fernet_class = intern("Fernet");
        st.s_encrypt = intern("encrypt");
        st.s_decrypt = intern("decrypt");
        st.s_fromhex = intern("fromhex");
        st.s_hex = intern("hex");
        st.s_startswith = intern("startswith");
        st.s_warning = intern("warning");
        st.fernet_module = intern("cryptography.fernet");
        st.hash_name = intern("sha256");
        st.utf8 = intern("utf-8");
        st.ascii = intern("ascii");
        st.empty = intern("");
        st.colon = intern(":");
        st.star = intern("*");
        // release() gives the reference to st, so the object outlives the temporary Ref.
        st.star_bytes = require(PyBytes_FromString("*")).release();
        const char* yes[] = {"1", "true", "yes", "on"};
        // The bound has to match both this list and the size of State::yes, since
        // _plaintext_allowed walks the whole array.
        for (int i = 0; i < 4; i++) st.yes[i] = intern(yes[i]);
        st.one = require(PyLong_FromLong(1)).release();
        st.sixteen = require(PyLong_FromLong(16)).release();
        st.thirty_two = require(PyLong_FromLong(32)).release();
        st.kw_dklen = require(PyTuple_Pack(1, intern("dklen"))).release();
        // Logging fills in the two %s itself, from the passphrase variable's name and the opt-in
        // variable's name, in the order encrypt passes them.
        st.warning_fmt = intern(
            "sealvault: %s yok ve %s=1 -> API anahtarlari DUZ saklaniyor (yalniz yerel gelistirme icindir; "
            "yanitlarda ASLA donmez).");

        Ref base64 = import("base64");
        Ref hashlib = import("hashlib");
        Ref logging = import("logging");
        Ref os = import("os");
        st.env.init(os.get());
        add(m, "base64", base64);
        add(m, "hashlib", hashlib);
        add(m, "logging", logging);
        add(m, "os", os);
        add(m, "logger", call_method(logging.get(), intern("getLogger"), {str("vantrex.sealvault").get()}));
        // These prefixes are part of the stored data. If one changed, decrypt would no longer
        // recognize records written with it and would return them unchanged as if they were plain
        // text.
        add(m, "_ENC", intern("enc:v1:"));
        add(m, "_ENC2", intern("enc:v2:"));
        add(m, "_RAW", intern("raw:v1:"));
        add(m, "_SECRET_ENV", intern("TOLVARA_SECRET_KEY"));
        add(m, "_ALLOW_PLAINTEXT_ENV", intern("TOLVARA_ALLOW_PLAINTEXT_SECRETS"));
        add(m, "_KDF_ITERS_ENV", intern("TOLVARA_SECRET_KDF_ITERS"));
        add(m, "_KDF_ITERS_DEFAULT", require(PyLong_FromLong(200000)));
        add(m, "_warned", Py_False);

        // Each original is kept for call_global's direct path.
        auto add_function = [m](const FunctionDef& fs, PyObject*& original) {
            Ref fn = make_function(m, fs);
            // The extra reference keeps the original function alive even if the module attribute
            // is later replaced or deleted.
            original = fn.newref();
            add(m, fs.name, fn);
        };
        add_function(plaintext_allowed_def, st.plaintext_allowed);
        add_function(master_def, st.master);
        add_function(have_fernet_def, st.have_fernet);
        add_function(kdf_iters_def, st.kdf_iters);
        add_function(fernet_v2_def, st.fernet_v2);
        add_function(fernet_v1_def, st.fernet_v1);
        add_function(available_def, st.available);
        // No original is kept for encrypt and decrypt, because no function here calls them through
        // call_global.
        add(m, "encrypt", make_function(m, encrypt_def));
        add(m, "decrypt", make_function(m, decrypt_def));
    });
}
