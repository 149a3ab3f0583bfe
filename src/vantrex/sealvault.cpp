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

struct State : ModuleState {
    // module attributes
    Name base64{this, "base64"};
    Name hashlib{this, "hashlib"};
    Name os{this, "os"};
    Name logger{this, "logger"};
    Name enc{this, "_ENC"};
    Name enc2{this, "_ENC2"};
    Name raw{this, "_RAW"};
    Name secret_env{this, "_SECRET_ENV"};
    Name allow_plaintext_env{this, "_ALLOW_PLAINTEXT_ENV"};
    Name kdf_iters_env{this, "_KDF_ITERS_ENV"};
    Name kdf_iters_default{this, "_KDF_ITERS_DEFAULT"};
    Name warned{this, "_warned"};
    Name plaintext_allowed{this, "_plaintext_allowed"};
    Name master{this, "_master"};
    Name have_fernet{this, "_have_fernet"};
    Name kdf_iters{this, "_kdf_iters"};
    Name fernet_v2{this, "_fernet_v2"};
    Name fernet_v1{this, "_fernet_v1"};
    Name available{this, "available"};
    // attributes and methods of other objects
    Name strip{this, "strip"};
    Name lower{this, "lower"};
    Name encode{this, "encode"};
    Name decode{this, "decode"};
    Name pbkdf2_hmac{this, "pbkdf2_hmac"};
    Name sha256{this, "sha256"};
    Name digest{this, "digest"};
    Name urlsafe_b64encode{this, "urlsafe_b64encode"};
    Name urandom{this, "urandom"};
    Name fernet_class{this, "Fernet"};
    Name encrypt{this, "encrypt"};
    Name decrypt{this, "decrypt"};
    Name fromhex{this, "fromhex"};
    Name hex{this, "hex"};
    Name startswith{this, "startswith"};
    Name warning{this, "warning"};
    Name dklen{this, "dklen"};
    Name start{this, "start"};
    Name end{this, "end"};
    Name fernet_module{this, "cryptography.fernet"};
    Name hash_name{this, "sha256"};
    Name utf8{this, "utf-8"};
    Name ascii{this, "ascii"};
    Name empty{this, ""};
    Name colon{this, ":"};
    Name star{this, "*"};
    Name yes[4] = {{this, "1"}, {this, "true"}, {this, "yes"}, {this, "on"}};  // the opt-in words
    Name warning_fmt{this,
                     "sealvault: %s yok ve %s=1 -> API anahtarlari DUZ saklaniyor (yalniz yerel gelistirme icindir; "
                     "yanitlarda ASLA donmez)."};
    Slot star_bytes{this};  // b"*"
    Slot one{this};
    Slot sixteen{this};
    Slot thirty_two{this};
    // the module's own functions, for the direct calls
    Slot original_plaintext_allowed{this};
    Slot original_master{this};
    Slot original_have_fernet{this};
    Slot original_kdf_iters{this};
    Slot original_fernet_v2{this};
    Slot original_fernet_v1{this};
    Slot original_available{this};
    Environ env{this};
};
using Cx = Ctx<State>;

// ---- helpers ----------------------------------------------------------------

// A codec error carries the whole text it failed on in its args, hence in its
// repr and in every report that shows them.  For a secret, raise the same
// error with the same message, the text outside the failing range masked.
// start and end are read as stored: the C accessors clamp them to the text,
// which turns an empty text's 0 into -1.
[[noreturn]] void raise_masked_codec_error(State& st) {
    Ref error = take_error();
    PyObject* type = error ? reinterpret_cast<PyObject*>(Py_TYPE(error.get())) : nullptr;
    const bool encode_error = type == PyExc_UnicodeEncodeError;
    if (!error || (!encode_error && type != PyExc_UnicodeDecodeError)) {
        if (error) restore_error(std::move(error));
        throw_error();
    }
    Ref start_obj = getattr(error, st.start);
    Ref end_obj = getattr(error, st.end);
    const Py_ssize_t start = PyLong_AsSsize_t(start_obj.get());
    if (start == -1 && PyErr_Occurred()) throw_error();
    const Py_ssize_t end = PyLong_AsSsize_t(end_obj.get());
    if (end == -1 && PyErr_Occurred()) throw_error();
    Ref encoding = require(encode_error ? PyUnicodeEncodeError_GetEncoding(error.get())
                                        : PyUnicodeDecodeError_GetEncoding(error.get()));
    Ref text = require(encode_error ? PyUnicodeEncodeError_GetObject(error.get())
                                    : PyUnicodeDecodeError_GetObject(error.get()));
    Ref reason = require(encode_error ? PyUnicodeEncodeError_GetReason(error.get())
                                      : PyUnicodeDecodeError_GetReason(error.get()));
    const Py_ssize_t size = PyObject_Size(text.get());
    if (size < 0) throw_error();
    // Clamped only for the slicing: the rebuilt error keeps the stored values.
    const Py_ssize_t lo = start < 0 ? 0 : (start > size ? size : start);
    const Py_ssize_t hi = end < lo ? lo : (end > size ? size : end);
    PyObject* star = encode_error ? st.star.get() : st.star_bytes.get();
    Ref head = require(PySequence_Repeat(star, lo));
    Ref bad = require(PySequence_GetSlice(text.get(), lo, hi));
    Ref rest = require(PySequence_Repeat(star, size - hi));
    Ref masked = concat(concat(head, bad), rest);
    Ref masked_error = require(PyObject_CallFunction(type, "OOnnO", encoding.get(), masked.get(), start, end, reason.get()));
    raise_instance(masked_error);
}

// secret.encode("utf-8"), strict, with the error masked.
Ref encode_secret(State& st, PyObject* secret) {
    PyObject* data = PyUnicode_CheckExact(secret) ? PyUnicode_AsUTF8String(secret)
                                                   : PyObject_CallMethodOneArg(secret, st.encode, st.utf8);
    if (!data) raise_masked_codec_error(st);
    return Ref::steal(data);
}

// data.decode("utf-8"), strict, with the error masked.
Ref decode_secret(State& st, PyObject* data) {
    PyObject* text = PyBytes_CheckExact(data)
                         ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), "strict")
                         : PyObject_CallMethodOneArg(data, st.decode, st.utf8);
    if (!text) raise_masked_codec_error(st);
    return Ref::steal(text);
}

// `import cryptography.fernet` through the import machinery, each time (a
// failed import is tried again): the module, or null when that raises
// ImportError (a None in sys.modules included); other errors propagate.
Ref import_fernet_module(State& st) {
    PyObject* module = PyImport_Import(st.fernet_module);
    if (module) return Ref::steal(module);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
    PyErr_Clear();
    return Ref();
}

// `from cryptography.fernet import Fernet`: the class, or null when that
// raises ImportError (a missing name is one too).
Ref import_fernet(State& st) {
    Ref module = import_fernet_module(st);
    if (!module) return Ref();
    PyObject* cls = PyObject_GetAttr(module.get(), st.fernet_class);
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(cls);
}

// Fernet(base64.urlsafe_b64encode(key))
Ref make_cipher(Cx& cx, PyObject* fernet, PyObject* key) {
    Ref encoded = call_method(cx.global(cx.st.base64), cx.st.urlsafe_b64encode, key);
    return call(fernet, encoded);
}

// text.startswith(prefix)
bool starts_with(State& st, PyObject* text, PyObject* prefix) {
    if (PyUnicode_Check(prefix))
        return require_status(static_cast<int>(PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1))) != 0;
    return truthy(call_method(text, st.startswith, prefix));
}

// text[len(prefix):]
Ref after_prefix(PyObject* text, PyObject* prefix) {
    const Py_ssize_t n = PyUnicode_Check(prefix) ? PyUnicode_GET_LENGTH(prefix) : PyObject_Size(prefix);
    if (n < 0) throw_error();
    return require(PyUnicode_Substring(text, n, PY_SSIZE_T_MAX));
}

// The refusal to store a secret without real encryption.
[[noreturn]] void raise_refused(Cx& cx) {
    Ref secret_env = cx.global(cx.st.secret_env);
    Ref allow_env = cx.global(cx.st.allow_plaintext_env);
    raise(PyExc_RuntimeError,
          require(PyUnicode_FromFormat(
              "%S ayarli degil (ya da cryptography kurulu degil): API anahtari/sir DUZ saklanamaz. Uretimde %S "
              "ayarlayin (kalici, degisirse sifreliler cozulemez). Yalnizca yerel gelistirmede bilerek plaintext "
              "saklamak icin %S=1.",
              secret_env.get(), secret_env.get(), allow_env.get())));
}

// An encrypted record and no cipher to open it.
[[noreturn]] void raise_unreadable(Cx& cx) {
    Ref secret_env = cx.global(cx.st.secret_env);
    raise(PyExc_RuntimeError,
          require(PyUnicode_FromFormat("Sifreli API anahtari var ama %S/cryptography yok; cozulemiyor.",
                                       secret_env.get())));
}

// cipher.decrypt(token.encode("ascii")).decode("utf-8")
Ref open_token(State& st, PyObject* cipher, PyObject* token) {
    Ref token_bytes = require(PyUnicode_AsASCIIString(token));
    Ref data = call_method(cipher, st.decrypt, token_bytes);
    return decode_secret(st, data.get());
}

// ---- _plaintext_allowed -----------------------------------------------------

Ref plaintext_allowed(Cx& cx) {
    State& st = cx.st;
    Ref os = cx.global(st.os);
    Ref name = cx.global(st.allow_plaintext_env);
    Ref value = st.env.get(os.get(), name.get(), Py_None);
    if (value.get() == Py_None || !truthy(value)) return Ref::hold(Py_False);
    Ref word = call_method(call_method(value, st.strip), st.lower);
    for (const Name& yes : st.yes)
        if (equal(word, yes)) return Ref::hold(Py_True);
    return Ref::hold(Py_False);
}

constexpr FunctionDef plaintext_allowed_def = def<plaintext_allowed>(
    "_plaintext_allowed", "bool",
    "True when TOLVARA_ALLOW_PLAINTEXT_SECRETS is 1, true, yes or on (blanks around and case ignored).");

// ---- _master ----------------------------------------------------------------

Ref master(Cx& cx) {
    Ref os = cx.global(cx.st.os);
    Ref name = cx.global(cx.st.secret_env);
    return cx.st.env.get(os.get(), name.get(), Py_None);
}

constexpr FunctionDef master_def = def<master>(
    "_master", "str | None", "The master passphrase (TOLVARA_SECRET_KEY) verbatim, or None when it is unset.");

// ---- _have_fernet -----------------------------------------------------------

Ref have_fernet(Cx& cx) { return Ref::hold(import_fernet_module(cx.st) ? Py_True : Py_False); }

constexpr FunctionDef have_fernet_def =
    def<have_fernet>("_have_fernet", "bool", "True when cryptography.fernet can be imported.");

// ---- _kdf_iters -------------------------------------------------------------

Ref kdf_iters(Cx& cx) {
    State& st = cx.st;
    try {
        Ref os = cx.global(st.os);
        Ref name = cx.global(st.kdf_iters_env);
        Ref value = st.env.get(os.get(), name.get(), Py_None);
        if (value.get() == Py_None || !truthy(value)) value = cx.global(st.kdf_iters_default);
        Ref n = require(PyNumber_Long(value.get()));
        if (!compare(n, st.one, Py_GT)) return Ref::hold(st.one);
        return n;
    } catch (PyError&) {
        // A text that is not an integer falls back to the default, silently.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
        PyErr_Clear();
        return cx.global(st.kdf_iters_default);
    }
}

constexpr FunctionDef kdf_iters_def = def<kdf_iters>(
    "_kdf_iters", "int",
    "The PBKDF2 iteration count: TOLVARA_SECRET_KDF_ITERS as an int (at least 1), else _KDF_ITERS_DEFAULT.");

// ---- _fernet_v2 -------------------------------------------------------------

// The first steps of both ciphers, in their order: the passphrase, the Fernet
// class, then hashlib and the passphrase's UTF-8 bytes.  False when there is
// no passphrase or no cryptography, and the cipher is None.
struct KeyInputs {
    Ref fernet, hashlib, password;
};

bool key_inputs(Cx& cx, KeyInputs& in) {
    State& st = cx.st;
    Ref passphrase = call_global(cx, st.master, st.original_master);
    if (!truthy(passphrase)) return false;
    in.fernet = import_fernet(st);
    if (!in.fernet) return false;
    in.hashlib = cx.global(st.hashlib);
    in.password = encode_secret(st, passphrase.get());
    return true;
}

Ref fernet_v2(Cx& cx, Bytes salt) {
    State& st = cx.st;
    KeyInputs in;
    if (!key_inputs(cx, in)) return Ref::hold(Py_None);
    Ref iters = call_global(cx, st.kdf_iters, st.original_kdf_iters);
    Ref key = call_method(in.hashlib, st.pbkdf2_hmac, st.hash_name, in.password, salt, iters,
                          kw(st.dklen, st.thirty_two));
    return make_cipher(cx, in.fernet.get(), key.get());
}

constexpr FunctionDef fernet_v2_def = def<fernet_v2>(
    "_fernet_v2", {{"salt", "bytes"}}, nullptr,
    "The current cipher: Fernet keyed with PBKDF2-HMAC-SHA256(passphrase, salt, _kdf_iters()), or None\n"
    "without a passphrase or without cryptography.");

// ---- _fernet_v1 -------------------------------------------------------------

Ref fernet_v1(Cx& cx) {
    State& st = cx.st;
    KeyInputs in;
    if (!key_inputs(cx, in)) return Ref::hold(Py_None);
    Ref digest = call_method(call_method(in.hashlib, st.sha256, in.password), st.digest);
    return make_cipher(cx, in.fernet.get(), digest.get());
}

constexpr FunctionDef fernet_v1_def = def<fernet_v1>(
    "_fernet_v1", nullptr,
    "The legacy cipher, read-only: Fernet keyed with SHA-256(passphrase), or None as for _fernet_v2.");

// ---- available --------------------------------------------------------------

Ref available(Cx& cx) {
    State& st = cx.st;
    if (!truthy(call_global(cx, st.master, st.original_master))) return Ref::hold(Py_False);
    return call_global(cx, st.have_fernet, st.original_have_fernet);
}

constexpr FunctionDef available_def = def<available>(
    "available", "bool",
    "True when real encryption is possible now: a passphrase is set and cryptography is importable.");

// ---- encrypt ----------------------------------------------------------------

Ref encrypt(Cx& cx, Str plain) {
    State& st = cx.st;
    if (PyUnicode_GET_LENGTH(plain.get()) == 0) return Ref::hold(st.empty);

    if (!truthy(call_global(cx, st.available, st.original_available))) {
        if (!truthy(call_global(cx, st.plaintext_allowed, st.original_plaintext_allowed))) raise_refused(cx);
        if (!truthy(cx.global(st.warned))) {
            Ref secret_env = cx.global(st.secret_env);
            Ref allow_env = cx.global(st.allow_plaintext_env);
            log(cx, st.logger, st.warning, st.warning_fmt, secret_env, allow_env);
            // Only once the record is out: a failed log call tries again next time.
            cx.set_global(st.warned, Py_True);
        }
        return concat(cx.global(st.raw), plain);
    }

    Ref salt = call_method(cx.global(st.os), st.urandom, st.sixteen);
    Ref cipher = call_global(cx, st.fernet_v2, st.original_fernet_v2, salt);
    // Possible only if the environment changed since available() said yes.
    if (cipher.get() == Py_None) raise_refused(cx);
    Ref token_bytes = call_method(cipher, st.encrypt, encode_secret(st, plain));
    Ref token = PyBytes_CheckExact(token_bytes.get())
                    ? require(PyUnicode_DecodeASCII(PyBytes_AS_STRING(token_bytes.get()),
                                                    PyBytes_GET_SIZE(token_bytes.get()), "strict"))
                    : call_method(token_bytes, st.decode, st.ascii);
    Ref salt_hex = call_method(salt, st.hex);
    return concat(concat(concat(cx.global(st.enc2), salt_hex), st.colon), token);
}

constexpr FunctionDef encrypt_def = def<encrypt>(
    "encrypt", {{"plain", "str"}}, "str",
    "The stored form of `plain`: \"enc:v2:<salt hex>:<Fernet token>\" when encryption is available,\n"
    "\"raw:v1:<plain>\" when it is not and plaintext storage is allowed (RuntimeError otherwise);\n"
    "\"\" for \"\".");

// ---- decrypt ----------------------------------------------------------------

Ref decrypt(Cx& cx, StrOrNone stored) {
    State& st = cx.st;
    if (stored.is_none() || PyUnicode_GET_LENGTH(stored.get()) == 0) return Ref::hold(st.empty);

    Ref raw = cx.global(st.raw);
    if (starts_with(st, stored, raw.get())) return after_prefix(stored, raw.get());

    Ref enc2 = cx.global(st.enc2);
    if (starts_with(st, stored, enc2.get())) {
        Ref body = after_prefix(stored, enc2.get());
        const Py_ssize_t len = PyUnicode_GET_LENGTH(body.get());
        const Py_ssize_t sep = PyUnicode_FindChar(body.get(), ':', 0, len, 1);
        if (sep == -2) throw_error();
        if (sep < 0 || sep == len - 1) raise(PyExc_RuntimeError, "Bozuk enc:v2 kaydi (salt/token ayrilamadi).");
        Ref salt_hex = require(PyUnicode_Substring(body.get(), 0, sep));
        Ref token = require(PyUnicode_Substring(body.get(), sep + 1, len));
        Ref salt = call_method(reinterpret_cast<PyObject*>(&PyBytes_Type), st.fromhex, salt_hex);
        Ref cipher = call_global(cx, st.fernet_v2, st.original_fernet_v2, salt);
        if (cipher.get() == Py_None) raise_unreadable(cx);
        return open_token(st, cipher.get(), token.get());
    }

    Ref enc = cx.global(st.enc);
    if (!starts_with(st, stored, enc.get())) return Ref::hold(stored);
    Ref cipher = call_global(cx, st.fernet_v1, st.original_fernet_v1);
    if (cipher.get() == Py_None) raise_unreadable(cx);
    return open_token(st, cipher.get(), after_prefix(stored, enc.get()).get());
}

constexpr FunctionDef decrypt_def = def<decrypt>(
    "decrypt", {{"stored", "str | None"}}, "str",
    "The secret held by a stored value: v2 and legacy v1 tokens are decrypted, the raw form is\n"
    "unwrapped, None and \"\" give \"\", and text without a known prefix is returned unchanged.");

// ---- the module ---------------------------------------------------------------

void exec(PyObject* m, State& st) {
    st.star_bytes.set(require(PyBytes_FromString("*")));
    st.one.set(make_int(1));
    st.sixteen.set(make_int(16));
    st.thirty_two.set(make_int(32));

    Ref os = import("os");
    Ref logging = import("logging");
    st.env.init(os.get());
    add(m, "base64", import("base64"));
    add(m, "hashlib", import("hashlib"));
    add(m, "logging", logging);
    add(m, "os", os);
    add(m, "logger", call_method(logging, intern("getLogger").get(), make_str("vantrex.sealvault")));
    add(m, "_ENC", intern("enc:v1:"));
    add(m, "_ENC2", intern("enc:v2:"));
    add(m, "_RAW", intern("raw:v1:"));
    add(m, "_SECRET_ENV", intern("TOLVARA_SECRET_KEY"));
    add(m, "_ALLOW_PLAINTEXT_ENV", intern("TOLVARA_ALLOW_PLAINTEXT_SECRETS"));
    add(m, "_KDF_ITERS_ENV", intern("TOLVARA_SECRET_KDF_ITERS"));
    add(m, "_KDF_ITERS_DEFAULT", make_int(200000));
    add(m, "_warned", Py_False);
    st.original_plaintext_allowed.set(add_function(m, st, plaintext_allowed_def));
    st.original_master.set(add_function(m, st, master_def));
    st.original_have_fernet.set(add_function(m, st, have_fernet_def));
    st.original_kdf_iters.set(add_function(m, st, kdf_iters_def));
    st.original_fernet_v2.set(add_function(m, st, fernet_v2_def));
    st.original_fernet_v1.set(add_function(m, st, fernet_v1_def));
    st.original_available.set(add_function(m, st, available_def));
    add_function(m, st, encrypt_def);
    add_function(m, st, decrypt_def);
}

}  // namespace

PyMODINIT_FUNC PyInit_sealvault() {
    return init_module<State, exec>(
        "vantrex.sealvault",
        "API secrets at rest.\n\n"
        "encrypt() turns a secret into the text stored in the database and decrypt() turns any\n"
        "stored form back.  Writes are Fernet tokens under a salted PBKDF2 key from the master\n"
        "passphrase TOLVARA_SECRET_KEY (work factor TOLVARA_SECRET_KDF_ITERS, default 200000);\n"
        "without it, plaintext is stored only when TOLVARA_ALLOW_PLAINTEXT_SECRETS is set.\n"
        "cryptography is optional: available() says whether real encryption is possible.");
}
