// vantrex._engine: the per-combination part of a backtest over one symbol's
// prepared arrays (vantrex.backtest keeps the indicators; this finds the
// trades and marks them to market).  Each step repeats the arithmetic of the
// engine's Python form operation for operation, so that the results are the
// same floats; the exit search of a trade stops at its exit, so a run costs
// time linear in the bars.
//
// Arrays come in through the buffer protocol (one-dimensional, contiguous,
// of the stated element type) and go out as bytes of native int64 / float64
// / uint8 values, for numpy.frombuffer.
#include "vx.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

// The float operations must stay the separate roundings Python makes.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace {

using namespace vx;

struct State : ModuleState {};
using Cx = Ctx<State>;

// Reasons of an exit, as the Python side names them by index.
constexpr unsigned char kStop = 0, kTarget = 1, kEnd = 2;

// ---- arrays in and out --------------------------------------------------------

enum class Kind { float64, int64, flag };

const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::float64: return "float64";
        case Kind::int64: return "int64";
        case Kind::flag: return "bool or uint8";
    }
    return "";
}

bool kind_matches(Kind kind, const Py_buffer& b) {
    const char* f = b.format ? b.format : "B";
    if (f[0] == '@') f++;
    if (!f[0] || f[1]) return false;
    switch (kind) {
        case Kind::float64: return f[0] == 'd' && b.itemsize == 8;
        case Kind::int64: return (f[0] == 'q' || f[0] == 'l') && b.itemsize == 8;
        case Kind::flag: return (f[0] == '?' || f[0] == 'B') && b.itemsize == 1;
    }
    return false;
}

// A read-only, contiguous one-dimensional array argument, held (through a
// memoryview of it) for as long as the view lives.
class Column {
public:
    Column(const char* fn, const char* param, PyObject* obj, Kind kind) {
        if (!PyObject_CheckBuffer(obj)) refuse(fn, param, obj, kind);
        view_ = require(PyMemoryView_FromObject(obj));
        const Py_buffer& b = *PyMemoryView_GET_BUFFER(view_.get());
        if (b.ndim != 1 || !kind_matches(kind, b) || !PyBuffer_IsContiguous(&b, 'C')) refuse(fn, param, obj, kind);
        data_ = static_cast<const char*>(b.buf);
        size_ = b.shape ? b.shape[0] : b.len / b.itemsize;
    }

    Py_ssize_t size() const noexcept { return size_; }

    template <class T>
    T at(Py_ssize_t i) const noexcept {
        T value;
        std::memcpy(&value, data_ + i * static_cast<Py_ssize_t>(sizeof(T)), sizeof(T));
        return value;
    }

    // The same number of values as `other` (named `other_param`).
    void same_size(const char* fn, const char* param, const Column& other, const char* other_param) const {
        if (size_ == other.size_) return;
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' has %zd values but '%s' has %zd", fn, param, size_,
                     other_param, other.size_);
        throw_error();
    }

private:
    [[noreturn]] static void refuse(const char* fn, const char* param, PyObject* obj, Kind kind) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a contiguous one-dimensional %s array, not %.200s",
                     fn, param, kind_text(kind), Py_TYPE(obj)->tp_name);
        throw_error();
    }

    Ref view_;
    const char* data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// bytes holding the values of `v`.
template <class T>
Ref bytes_of(const std::vector<T>& v) {
    Ref out = require(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(v.size() * sizeof(T))));
    if (!v.empty()) std::memcpy(PyBytes_AS_STRING(out.get()), v.data(), v.size() * sizeof(T));
    return out;
}

// A count of bars (an int, not negative); a count beyond any array is taken
// as the largest one, which means the same: no bar qualifies.
Py_ssize_t bar_count(const char* fn, const char* param, PyObject* value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow > 0) return PY_SSIZE_T_MAX;
    if (overflow < 0 || v < 0) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be 0 or more, got %S", fn, param, value);
        throw_error();
    }
    return v > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(v);
}

// ---- trades -------------------------------------------------------------------

// Python's min(a, b) and max(a, b): the first unless the second is smaller (larger).
inline double py_min(double a, double b) { return b < a ? b : a; }
inline double py_max(double a, double b) { return b > a ? b : a; }

Ref trades(Cx&, PyObject* open_arg, PyObject* high_arg, PyObject* low_arg, PyObject* close_arg,
           PyObject* score_arg, PyObject* atr_arg, PyObject* allowed_arg, Int warmup_arg, double threshold,
           double stop_mult, double target_mult) {
    static const char* fn = "trades";
    const Column open(fn, "open", open_arg, Kind::float64);
    const Column high(fn, "high", high_arg, Kind::float64);
    const Column low(fn, "low", low_arg, Kind::float64);
    const Column close(fn, "close", close_arg, Kind::float64);
    const Column score(fn, "score", score_arg, Kind::float64);
    const Column atr(fn, "atr", atr_arg, Kind::float64);
    const Column allowed(fn, "allowed", allowed_arg, Kind::flag);
    high.same_size(fn, "high", open, "open");
    low.same_size(fn, "low", open, "open");
    close.same_size(fn, "close", open, "open");
    score.same_size(fn, "score", open, "open");
    atr.same_size(fn, "atr", open, "open");
    allowed.same_size(fn, "allowed", open, "open");
    const Py_ssize_t warmup = bar_count(fn, "warmup", warmup_arg);
    const Py_ssize_t n = open.size();

    std::vector<std::int64_t> entries, exits;
    std::vector<double> entry_prices, exit_prices;
    std::vector<unsigned char> reasons;
    // Decisions: bars from the warmup on whose score reaches the threshold
    // (a NaN score never does) while the regime allows, with a bar left to
    // fill the entry.  One position at a time: the next decision may be the
    // exit bar itself.
    Py_ssize_t i = warmup;
    while (i < n - 1) {
        if (!(score.at<double>(i) >= threshold && allowed.at<unsigned char>(i))) {
            i++;
            continue;
        }
        const Py_ssize_t entry_index = i + 1;
        const double entry = open.at<double>(entry_index);
        const double stop = entry - stop_mult * atr.at<double>(i);
        const double target = entry + target_mult * atr.at<double>(i);
        Py_ssize_t exit_index = n - 1;
        double exit_price = close.at<double>(n - 1);
        unsigned char reason = kEnd;
        for (Py_ssize_t k = entry_index; k < n; k++) {
            if (low.at<double>(k) <= stop) {  // a bar that touches both levels is taken as stopped
                exit_index = k, exit_price = py_min(open.at<double>(k), stop), reason = kStop;
                break;
            }
            if (high.at<double>(k) >= target) {
                exit_index = k, exit_price = py_max(open.at<double>(k), target), reason = kTarget;
                break;
            }
        }
        entries.push_back(entry_index);
        exits.push_back(exit_index);
        entry_prices.push_back(entry);
        exit_prices.push_back(exit_price);
        reasons.push_back(reason);
        i = exit_index;
    }
    Ref out[] = {bytes_of(entries), bytes_of(exits), bytes_of(entry_prices), bytes_of(exit_prices),
                 bytes_of(reasons)};
    return require(PyTuple_Pack(5, out[0].get(), out[1].get(), out[2].get(), out[3].get(), out[4].get()));
}

constexpr FunctionDef trades_def = def<trades>(
    "trades",
    {{"open", "_Array"}, {"high", "_Array"}, {"low", "_Array"}, {"close", "_Array"}, {"score", "_Array"},
     {"atr", "_Array"}, {"allowed", "_Array"}, {"warmup", "int"}, {"threshold", "float"},
     {"stop_mult", "float"}, {"target_mult", "float"}},
    "tuple[bytes, bytes, bytes, bytes, bytes]",
    "The trades of one symbol: (entry bars, exit bars, entry prices, exit prices, reasons).\n\n"
    "Bars are int64, prices float64, reasons uint8 (0 stop, 1 target, 2 end), one value per\n"
    "trade.  A decision on bar i (from `warmup` on, score >= `threshold` and allowed) buys at\n"
    "the open of bar i + 1 with a stop `stop_mult` and a target `target_mult` ATRs of bar i\n"
    "away; the first bar that touches a level closes the position (the stop when it touches\n"
    "both, the open when it gaps past), else the last close.");

// ---- profits --------------------------------------------------------------------

Ref profits(Cx&, PyObject* close_arg, PyObject* entries_arg, PyObject* exits_arg, PyObject* entry_prices_arg,
            PyObject* exit_prices_arg, double stake, double fee) {
    static const char* fn = "profits";
    const Column close(fn, "close", close_arg, Kind::float64);
    const Column entries(fn, "entries", entries_arg, Kind::int64);
    const Column exits(fn, "exits", exits_arg, Kind::int64);
    const Column entry_prices(fn, "entry_prices", entry_prices_arg, Kind::float64);
    const Column exit_prices(fn, "exit_prices", exit_prices_arg, Kind::float64);
    exits.same_size(fn, "exits", entries, "entries");
    entry_prices.same_size(fn, "entry_prices", entries, "entries");
    exit_prices.same_size(fn, "exit_prices", entries, "entries");
    const Py_ssize_t n = close.size(), count = entries.size();
    for (Py_ssize_t t = 0; t < count; t++) {
        const std::int64_t e = entries.at<std::int64_t>(t), x = exits.at<std::int64_t>(t);
        if (!(0 <= e && e <= x && x < n)) {
            PyErr_Format(PyExc_ValueError,
                         "%s(): trade %zd enters on bar %lld and exits on bar %lld, not within 0 <= entry <= "
                         "exit < %zd",
                         fn, t, static_cast<long long>(e), static_cast<long long>(x), n);
            throw_error();
        }
    }

    std::vector<double> quantities(count), pnls(count), bar(n, 0.0);
    for (Py_ssize_t t = 0; t < count; t++) {
        const Py_ssize_t e = entries.at<std::int64_t>(t), x = exits.at<std::int64_t>(t);
        const double entry = entry_prices.at<double>(t), exit = exit_prices.at<double>(t);
        const double q = stake / entry;
        quantities[t] = q;
        pnls[t] = q * (exit - entry) - fee * q * (entry + exit);
        // Marked to market at each close, the fees on the fill bars.
        if (x == e) {
            bar[e] += q * (exit - entry);
        } else {
            bar[e] += q * (close.at<double>(e) - entry);
            for (Py_ssize_t k = e + 1; k < x; k++) bar[k] += q * (close.at<double>(k) - close.at<double>(k - 1));
            bar[x] += q * (exit - close.at<double>(x - 1));
        }
        bar[e] -= fee * q * entry;
        bar[x] -= fee * q * exit;
    }
    Ref out[] = {bytes_of(quantities), bytes_of(pnls), bytes_of(bar)};
    return require(PyTuple_Pack(3, out[0].get(), out[1].get(), out[2].get()));
}

constexpr FunctionDef profits_def = def<profits>(
    "profits",
    {{"close", "_Array"}, {"entries", "_Array"}, {"exits", "_Array"}, {"entry_prices", "_Array"},
     {"exit_prices", "_Array"}, {"stake", "float"}, {"fee", "float"}},
    "tuple[bytes, bytes, bytes]",
    "(quantities, profits, profit of each bar) of the trades of one symbol, all float64.\n\n"
    "Each trade buys `stake` worth at its entry price and pays `fee` (a fraction) of the\n"
    "traded value on both sides; a bar's profit is marked to market at its close.");

// ---- the module -------------------------------------------------------------------

void exec(PyObject* m, State& st) {
    add_function(m, st, trades_def);
    add_function(m, st, profits_def);
}

}  // namespace

PyMODINIT_FUNC PyInit__engine() {
    return init_module<State, exec>(
        "vantrex._engine",
        "The per-combination kernel of vantrex.backtest: trades and per-bar profits of one symbol.");
}
