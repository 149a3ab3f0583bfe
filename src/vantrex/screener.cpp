// vantrex.screener: the symbols each trading cycle evaluates.  By default the
// most liquid allowed USDT pairs by 24-hour quote volume (rank_by_volume,
// screen_universe); for the pump-hunting strategy the small caps that three
// scanners of the host's analysis module confirm (get_symbols_for_cycle).
//
// rank_by_volume is the pandas chain copy -> isin mask -> to_numeric ->
// notna -> threshold -> stable descending sort -> labels.  On the frames the
// host hands over (exactly pandas' DataFrame, read through the pandas this
// module imported, a plain Index of str labels, a set of str, a float or
// integer column or a text column made numeric by to_numeric) the mask, the
// threshold and the ranking run here on the frame's own arrays, which gives
// the chain's result without its copies; every other frame goes through the
// chain itself.  Every module attribute is read at the moment the Python
// code would read it, so a replaced pd, logger or function takes effect at
// the next use.
#include "vx.hpp"
#include "vx/buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace vx;

struct State : ModuleState {
    // module attributes
    Name pd{this, "pd"};
    Name logger{this, "logger"};
    Name rank_by_volume{this, "rank_by_volume"};
    Name screen_universe{this, "screen_universe"};
    // attributes and methods of other objects
    Name empty{this, "empty"};
    Name columns{this, "columns"};
    Name copy{this, "copy"};
    Name index{this, "index"};
    Name isin{this, "isin"};
    Name to_numeric{this, "to_numeric"};
    Name assign{this, "assign"};
    Name notna{this, "notna"};
    Name sort_values{this, "sort_values"};
    Name tolist{this, "tolist"};
    Name to_numpy{this, "to_numpy"};
    Name dtype{this, "dtype"};
    Name values{this, "values"};
    Name na_value{this, "na_value"};
    Name universe{this, "universe"};
    Name get_usdt_symbols{this, "get_usdt_symbols"};
    Name get_24h_stats{this, "get_24h_stats"};
    Name min_24h_quote_volume{this, "min_24h_quote_volume"};
    Name max_symbols{this, "max_symbols"};
    Name strategy{this, "strategy"};
    Name strategy_type{this, "strategy_type"};
    Name ph_fields[6] = {{this, "ph_min_qv"},        {this, "ph_max_qv"},   {this, "ph_top_k"},
                         {this, "ph_scan_interval"}, {this, "ph_recent_n"}, {this, "ph_baseline_w"}};
    Name kw_keys[6] = {{this, "min_qv"},   {this, "max_qv"},   {this, "top_k"},
                       {this, "interval"}, {this, "recent_n"}, {this, "baseline_w"}};
    Name use_cache{this, "use_cache"};
    Name side{this, "side"};
    Name buy{this, "buy"};
    Name run_generic_analysis{this, "run_generic_analysis"};
    Name large_order_scan{this, "large_order_scan"};
    Name early_pump{this, "early-pump"};
    Name wakeup{this, "wakeup"};
    Name results{this, "results"};
    Name scanned{this, "scanned"};
    Name symbol{this, "symbol"};
    Name score{this, "score"};
    Name suspicious_wash{this, "suspicious_wash"};
    Name net_pressure{this, "net_pressure"};
    Name window_price_change_pct{this, "window_price_change_pct"};
    Name price_change_24h_pct{this, "price_change_24h_pct"};
    Name ph_max_24h_change_pct{this, "ph_max_24h_change_pct"};
    Name ph_wakeup_min{this, "ph_wakeup_min"};
    Name ph_candidate_pool{this, "ph_candidate_pool"};
    Name sort{this, "sort"};
    Name key{this, "key"};
    Name reverse{this, "reverse"};
    Name get{this, "get"};
    Name vantrex{this, "vantrex"};
    Name analysis{this, "analysis"};
    Name analysis_module{this, "vantrex.analysis"};
    Name info{this, "info"};
    Name warning{this, "warning"};
    Name error{this, "error"};
    // keyword names and constant texts
    Name errors{this, "errors"};
    Name coerce{this, "coerce"};
    Name ascending{this, "ascending"};
    Name kind{this, "kind"};
    Name mergesort{this, "mergesort"};
    Name quote_volume{this, "quote_volume"};
    Name stats_df{this, "stats_df"};
    Name allowed{this, "allowed"};
    Name min_vol{this, "min_vol"};
    Name top_n{this, "top_n"};
    Name pump_hunter{this, "pump_hunter"};
    Name BUY{this, "BUY"};
    Name empty_fmt{this, "24h istatistikleri boş; taranacak sembol yok."};
    Name missing_fmt{this, "24h istatistiklerinde 'quote_volume' sütunu yok; mevcut sütunlar: %s"};
    Name ranked_fmt{this, "Evren tarandı: %d izinli sembolden %d tanesi hacim>=%.0f eşiğini geçti, ilk %d seçildi."};
    Name scan_fmt{this, "pump_hunter: %d küçük-cap tarandı, %d aday ikili-teyitten geçti -> %s"};
    Name failed_fmt{this, "pump_hunter tarama başarısız: %s"};
    Slot zero{this};         // 0
    Slot zero_float{this};   // 0.0, the early-pump score of a row without one
    Slot analysis_from{this};  // ("analysis",), the from-list of the import
    Slot score_key{this};      // the sort key: row.get("score", 0.0)
    // what the fast path of rank_by_volume recognises: pandas as imported, its types
    Slot pandas{this};
    Slot DataFrame{this};
    Slot Series{this};
    Slot Index{this};
    Slot StringDtype{this};
    Slot ndarray{this};
    Slot np_dtype{this};
    Slot np_frombuffer{this};
    Slot np_bool{this};
    Slot original_to_numeric{this};  // pandas.to_numeric as imported
    Slot original_rank{this};
    Slot original_screen{this};
};
using Cx = Ctx<State>;

// ---- helpers ----------------------------------------------------------------

Ref new_list() { return require(PyList_New(0)); }
Ref new_dict() { return require(PyDict_New()); }
Ref size_int(Py_ssize_t n) { return require(PyLong_FromSsize_t(n)); }

Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw_error();
    return n;
}

bool is_type(PyObject* obj, PyObject* type) { return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type; }

// The module attribute `name` when bound, null (no error) when not.
Ref global_or_null(const Cx& cx, PyObject* name) { return found(PyDict_GetItemWithError(cx.globals(), name)); }

// Runs `body` as the body of an `except` clause that caught `exc`: while it
// runs, `exc` is the exception being handled, so an error raised in it gets
// `exc` as its __context__, as in Python.
template <class Body>
auto while_handling(const Ref& exc, Body&& body) {
    compat::HandlingScope handling(exc.get());
    return body();
}

// ---- rank_by_volume: the fast path --------------------------------------------

// The element types whose notna, threshold and stable sort are done here.
// Integers of 32 and 64 bits compare with a float threshold as float64 in
// every NumPy; narrower ones and float32 do not, and stay with pandas.
enum class Num { none, f64, i64, u64, i32, u32 };

Num num_kind(const ArrayView& v) {
    const char c = v.code();
    const Py_ssize_t size = v.itemsize();
    if (c == 'd' && size == 8) return Num::f64;
    if ((c == 'l' || c == 'q') && size == 8) return Num::i64;
    if ((c == 'L' || c == 'Q') && size == 8) return Num::u64;
    if ((c == 'i' || c == 'l') && size == 4) return Num::i32;
    if ((c == 'I' || c == 'L') && size == 4) return Num::u32;
    return Num::none;
}

// What the fast path found: how many rows passed notna and the threshold,
// and the first `wanted` of them in the chain's order.
struct Ranked {
    Py_ssize_t passed = 0;
    std::vector<Py_ssize_t> top;
};

// The chain's notna and threshold for one value: a number (not NaN) that
// reaches min_vol, compared as float64 as NumPy compares it.
template <class T>
bool passes(T v, double min_vol) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return false;
    }
    return static_cast<double>(v) >= min_vol;
}

// Value j belongs to row rows[j] (by_row: value rows[j] does); rows ascend.
// Descending by value with ties in row order is the stable descending sort
// of the chain; only its first `wanted` rows are put in order.
template <class T>
Ranked rank_rows(const ArrayView& values, const std::vector<Py_ssize_t>& rows, bool by_row, double min_vol,
                 Py_ssize_t wanted) {
    std::vector<std::pair<T, Py_ssize_t>> kept;
    kept.reserve(rows.size());
    for (size_t j = 0; j < rows.size(); j++) {
        const T v = values.at<T>(by_row ? rows[j] : static_cast<Py_ssize_t>(j));
        if (passes(v, min_vol)) kept.emplace_back(v, rows[j]);
    }
    const auto before = [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    const size_t take = std::min(kept.size(), static_cast<size_t>(wanted));
    if (take * 4 < kept.size())
        std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(), before);
    else
        std::sort(kept.begin(), kept.end(), before);
    Ranked ranked;
    ranked.passed = static_cast<Py_ssize_t>(kept.size());
    ranked.top.reserve(take);
    for (size_t k = 0; k < take; k++) ranked.top.push_back(kept[k].second);
    return ranked;
}

Ranked rank_by_kind(Num kind, const ArrayView& values, const std::vector<Py_ssize_t>& rows, bool by_row,
                    double min_vol, Py_ssize_t wanted) {
    switch (kind) {
        case Num::f64: return rank_rows<double>(values, rows, by_row, min_vol, wanted);
        case Num::i64: return rank_rows<std::int64_t>(values, rows, by_row, min_vol, wanted);
        case Num::u64: return rank_rows<std::uint64_t>(values, rows, by_row, min_vol, wanted);
        case Num::i32: return rank_rows<std::int32_t>(values, rows, by_row, min_vol, wanted);
        case Num::u32: return rank_rows<std::uint32_t>(values, rows, by_row, min_vol, wanted);
        case Num::none: break;
    }
    return {};
}

// True when every member of the set is exactly a str: membership of a str
// label is then plain text equality, as in pandas' isin.
bool all_exact_str(PyObject* set) {
    return require_status(compat::set_all(set, [](PyObject* key) { return PyUnicode_CheckExact(key) != 0; })) == 1;
}

// How many labels ahead of the membership test the slot of its lookup is
// loaded (compat::prefetch_set_slot): on a large universe the lookups wait on
// memory, not on work.
constexpr Py_ssize_t kPrefetchAhead = 8;

// The candidate rows whose label is in `allowed`.  The labels are exact str
// and so are the members: no Python code runs here.
std::vector<Py_ssize_t> allowed_rows(PyObject* allowed, const ArrayView& labels,
                                     const std::vector<Py_ssize_t>& candidates) {
    std::vector<Py_ssize_t> rows;
    rows.reserve(candidates.size());
    const size_t n = candidates.size();
    for (size_t j = 0; j < n; j++) {
        if (j + kPrefetchAhead < n) compat::prefetch_set_slot(allowed, labels.at<PyObject*>(candidates[j + kPrefetchAhead]));
        const Py_ssize_t row = candidates[j];
        if (require_status(PySet_Contains(allowed, labels.at<PyObject*>(row)))) rows.push_back(row);
    }
    return rows;
}

// The rows whose value is a number (notna) that reaches min_vol.
template <class T>
std::vector<Py_ssize_t> reaching(const ArrayView& values, double min_vol) {
    std::vector<Py_ssize_t> rows;
    const Py_ssize_t n = values.size();
    for (Py_ssize_t i = 0; i < n; i++)
        if (passes(values.at<T>(i), min_vol)) rows.push_back(i);
    return rows;
}

std::vector<Py_ssize_t> reaching_rows(Num kind, const ArrayView& values, double min_vol) {
    switch (kind) {
        case Num::f64: return reaching<double>(values, min_vol);
        case Num::i64: return reaching<std::int64_t>(values, min_vol);
        case Num::u64: return reaching<std::uint64_t>(values, min_vol);
        case Num::i32: return reaching<std::int32_t>(values, min_vol);
        case Num::u32: return reaching<std::uint32_t>(values, min_vol);
        case Num::none: break;
    }
    return {};
}

// numpy.ndarray `obj`, viewed: false when it is something else.
bool open_ndarray(State& st, PyObject* obj, ArrayView& view) {
    return is_type(obj, st.ndarray) && view.open(obj);
}

// pd.to_numeric when it is pandas' own, else null (no error): a replacement
// is called by the pandas chain, once per ranking, whatever the column.
Ref original_to_numeric(State& st, PyObject* pd) {
    PyObject* fn = PyObject_GetAttr(pd, st.to_numeric);
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();  // the chain raises it where the Python code does
        return Ref();
    }
    Ref held = Ref::steal(fn);
    return held.get() == st.original_to_numeric.get() ? std::move(held) : Ref();
}

// The first `wanted` ranked rows of the frame, or false when the frame is not
// one the fast path knows to rank as the pandas chain does (nothing
// observable happened then).  `labels` receives the index's label array.
// When to_numeric was called and its result is not one ranked here, false
// with the result in `numeric`, for the chain to go on from.
bool rank_fast(Cx& cx, PyObject* pd, PyObject* stats_df, PyObject* allowed, double min_vol, Py_ssize_t wanted,
               ArrayView& labels, Ranked& ranked, Ref& numeric) {
    State& st = cx.st;
    if (pd != st.pandas.get() || !is_type(stats_df, st.DataFrame) || !all_exact_str(allowed)) return false;
    Ref to_numeric = original_to_numeric(st, pd);
    if (!to_numeric) return false;

    Ref index = getattr(stats_df, st.index);
    if (!is_type(index.get(), st.Index)) return false;
    Ref column = getitem(stats_df, st.quote_volume);
    if (!is_type(column.get(), st.Series)) return false;  // a repeated column gives a frame

    // The column's kind: a NumPy number, or texts and objects for to_numeric.
    Ref dtype = getattr(column, st.dtype);
    ArrayView numbers;
    Num kind = Num::none;
    bool texts = false;
    Ref column_values;
    if (PyObject_TypeCheck(dtype.get(), reinterpret_cast<PyTypeObject*>(st.np_dtype.get()))) {
        column_values = getattr(column, st.values);
        if (!open_ndarray(st, column_values.get(), numbers)) return false;
        kind = num_kind(numbers);
        texts = numbers.code() == 'O';
        if (kind == Num::none && !texts) return false;
    } else if (is_type(dtype.get(), st.StringDtype)) {
        // The str dtype of texts (missing as NaN); the pd.NA flavour converts to
        // nullable numbers, which pandas ranks itself.
        Ref na = getattr(dtype, st.na_value);
        if (!PyFloat_Check(na.get()) || !std::isnan(PyFloat_AS_DOUBLE(na.get()))) return false;
        texts = true;
    } else {
        return false;
    }

    Ref label_array = call_method(index, st.to_numpy);
    if (!open_ndarray(st, label_array.get(), labels) || labels.code() != 'O') return false;
    const Py_ssize_t n = labels.size();
    if (kind != Num::none && numbers.size() != n) return false;

    // Labels: each must be an exact str, so that its membership is plain
    // text equality (other labels are pandas' to match).
    for (Py_ssize_t i = 0; i < n; i++)
        if (!PyUnicode_CheckExact(labels.at<PyObject*>(i))) return false;

    if (!texts) {
        // The mask, notna and the threshold are filters of single rows, so
        // their order does not change the result: the cheap number tests come
        // first and only the rows that pass them take the membership test.
        ranked = rank_by_kind(kind, numbers, allowed_rows(allowed, labels, reaching_rows(kind, numbers, min_vol)),
                              true, min_vol, wanted);
        return true;
    }

    std::vector<Py_ssize_t> every(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) every[static_cast<size_t>(i)] = i;
    const std::vector<Py_ssize_t> rows = allowed_rows(allowed, labels, every);
    if (rows.empty()) return true;  // nothing allowed: nothing passes

    // Texts: pd.to_numeric(..., errors="coerce") of the allowed rows, as the
    // chain calls it; its result is ranked here when it is a NumPy number.
    Ref selected = Ref::hold(column.get());
    if (static_cast<Py_ssize_t>(rows.size()) != n) {
        std::string mask(static_cast<size_t>(n), '\0');
        for (Py_ssize_t i : rows) mask[static_cast<size_t>(i)] = 1;
        Ref bytes = require(PyBytes_FromStringAndSize(mask.data(), n));
        Ref mask_array = call(st.np_frombuffer, bytes, kw(st.dtype, st.np_bool));
        selected = getitem(column, mask_array);
    }
    numeric = call(to_numeric, selected, kw(st.errors, st.coerce));
    if (!is_type(numeric.get(), st.Series)) return false;
    Ref numeric_dtype = getattr(numeric, st.dtype);
    if (!PyObject_TypeCheck(numeric_dtype.get(), reinterpret_cast<PyTypeObject*>(st.np_dtype.get()))) return false;
    Ref numeric_values = getattr(numeric, st.values);
    ArrayView converted;
    if (!open_ndarray(st, numeric_values.get(), converted)) return false;
    const Num converted_kind = num_kind(converted);
    if (converted_kind == Num::none || converted.size() != static_cast<Py_ssize_t>(rows.size())) return false;
    ranked = rank_by_kind(converted_kind, converted, rows, false, min_vol, wanted);
    return true;
}

// ---- rank_by_volume: the pandas chain -------------------------------------------

// The ranking as the pandas chain does it (copy, allowed mask, to_numeric,
// notna, threshold, stable descending sort); returns the sorted frame's index
// labels as a list (index.tolist()) and the count of rows that passed the
// threshold.  `numeric` is to_numeric's result when the fast path called it
// already (it is called once per ranking), null otherwise.
Ref rank_with_pandas(Cx& cx, PyObject* stats_df, PyObject* allowed, double min_vol, Py_ssize_t& passed, Ref numeric) {
    State& st = cx.st;
    Ref df = call_method(stats_df, st.copy);
    Ref mask_allowed = call_method(getattr(df, st.index), st.isin, allowed);
    df = getitem(df, mask_allowed);
    if (!numeric) {
        Ref to_numeric = getattr(cx.global(st.pd), st.to_numeric);
        Ref column = getitem(df, st.quote_volume);
        numeric = call(to_numeric, column, kw(st.errors, st.coerce));
    }
    df = call_method(df, st.assign, kw(st.quote_volume, numeric));
    df = getitem(df, call_method(getitem(df, st.quote_volume), st.notna));
    Ref threshold = make_float(min_vol);
    Ref reached = require(PyObject_RichCompare(getitem(df, st.quote_volume).get(), threshold.get(), Py_GE));
    df = getitem(df, reached);
    passed = length(df.get());
    df = call_method(df, st.sort_values, st.quote_volume, kw(st.ascending, Py_False), kw(st.kind, st.mergesort));
    return call_method(getattr(df, st.index), st.tolist);
}

// ---- rank_by_volume -------------------------------------------------------------

Ref rank_by_volume(Cx& cx, PyObject* stats_df, Set allowed, double min_vol, Int top_n) {
    State& st = cx.st;

    // No statistics.
    if (stats_df == Py_None || truthy(getattr(stats_df, st.empty))) {
        log(cx, st.logger, st.warning, st.empty_fmt);
        return new_list();
    }
    // No volume column.
    if (!require_status(PySequence_Contains(getattr(stats_df, st.columns).get(), st.quote_volume))) {
        Ref names = require(PySequence_List(getattr(stats_df, st.columns).get()));
        log(cx, st.logger, st.error, st.missing_fmt, names);
        return new_list();
    }
    // Nothing wanted.
    if (compare(top_n, st.zero, Py_LE)) return new_list();

    // The ranking: natively on the frames the fast path knows, through the
    // pandas chain otherwise; at most top_n labels, each as str().
    Ref result = new_list();
    Py_ssize_t passed = 0;
    ArrayView labels;
    Ranked ranked;
    Ref pd = global_or_null(cx, st.pd);
    const Py_ssize_t wanted = PyNumber_AsSsize_t(top_n.get(), nullptr);  // positive; clamped when huge
    Ref numeric;
    if (pd && rank_fast(cx, pd.get(), stats_df, allowed, min_vol, wanted, labels, ranked, numeric)) {
        passed = ranked.passed;
        for (Py_ssize_t row : ranked.top) {
            Ref label = Ref::hold(labels.at<PyObject*>(row));
            require_status(PyList_Append(result.get(), str_of(label).get()));
        }
    } else {
        pd.reset();
        Ref names = rank_with_pandas(cx, stats_df, allowed, min_vol, passed, std::move(numeric));
        Ref it = require(PyObject_GetIter(names.get()));
        while (Ref label = Ref::steal(PyIter_Next(it.get())))
            require_status(PyList_Append(result.get(), str_of(label).get()));
        if (PyErr_Occurred()) throw_error();
        if (PyList_GET_SIZE(result.get()) > wanted)
            require_status(PyList_SetSlice(result.get(), wanted, PyList_GET_SIZE(result.get()), nullptr));
    }

    // The summary line.
    log(cx, st.logger, st.info, st.ranked_fmt, size_int(PySet_GET_SIZE(allowed.get())), size_int(passed),
        make_float(min_vol), size_int(PyList_GET_SIZE(result.get())));
    return result;
}

constexpr FunctionDef rank_by_volume_def = def<rank_by_volume>(
    "rank_by_volume",
    {{"stats_df", "pd.DataFrame"}, {"allowed", "set[str]"}, {"min_vol", "float"}, {"top_n", "int"}},
    "list[str]",
    "The symbols of `allowed` whose 24-hour quote volume reaches `min_vol`, most liquid first, at most `top_n`.\n\n"
    "`stats_df` is indexed by symbol with a column `quote_volume` (numbers or texts of\n"
    "numbers; a text that does not parse counts as missing).  Equal volumes keep the\n"
    "frame's row order.  The frame is not modified.");

// ---- screen_universe ------------------------------------------------------------

Ref screen_universe(Cx& cx, PyObject* exchange, PyObject* settings) {
    State& st = cx.st;
    Ref cfg = getattr(settings, st.universe);
    Ref allowed = require(PySet_New(call_method(exchange, st.get_usdt_symbols).get()));
    Ref stats = call_method(exchange, st.get_24h_stats);
    Ref rank = cx.global(st.rank_by_volume);
    Ref min_vol = getattr(cfg, st.min_24h_quote_volume);
    Ref top_n = getattr(cfg, st.max_symbols);
    Ref result = call(rank, kw(st.stats_df, stats), kw(st.allowed, allowed), kw(st.min_vol, min_vol),
                      kw(st.top_n, top_n));
    expect_result(result.get(), &PyList_Type);
    return result;
}

constexpr FunctionDef screen_universe_def = def<screen_universe>(
    "screen_universe", {"exchange", {"settings", "Settings"}}, "list[str]",
    "The default universe: the exchange's USDT symbols ranked by 24-hour quote volume\n"
    "with the thresholds of `settings.universe`.");

// ---- get_symbols_for_cycle --------------------------------------------------------

// from vantrex import analysis
Ref import_analysis(Cx& cx) {
    State& st = cx.st;
    Ref package = require(PyImport_ImportModuleLevelObject(st.vantrex, cx.globals(), nullptr, st.analysis_from, 0));
    PyObject* module = PyObject_GetAttr(package.get(), st.analysis);
    if (module) return Ref::steal(module);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    Ref loaded = Ref::steal(PyImport_GetModule(st.analysis_module));
    if (loaded) return loaded;
    if (PyErr_Occurred()) throw_error();
    PyErr_Format(PyExc_ImportError, "cannot import name 'analysis' from 'vantrex'");
    throw_error();
}

// {row["symbol"]: row for row in result.get("results", [])}, later rows replacing earlier ones.
Ref rows_by_symbol(State& st, PyObject* result) {
    Ref map = new_dict();
    Ref rows = mapping_get(result, st.results, new_list());
    Ref it = require(PyObject_GetIter(rows.get()));
    while (Ref row = Ref::steal(PyIter_Next(it.get()))) {
        Ref symbol = getitem(row, st.symbol);
        require_status(PyDict_SetItem(map.get(), symbol.get(), row.get()));
    }
    if (PyErr_Occurred()) throw_error();
    return map;
}

// (row.get(name) or 0)
Ref number_or_zero(State& st, PyObject* row, PyObject* name) {
    Ref value = mapping_get(row, name, Py_None);
    return truthy(value) ? std::move(value) : Ref::hold(st.zero.get());
}

// The seven filters of one early-pump row, in order; true when it survives.
bool confirmed(State& st, PyObject* cfg, PyObject* buy, PyObject* wake) {
    if (!buy || buy == Py_None || !wake || wake == Py_None) return false;
    if (truthy(mapping_get(buy, st.suspicious_wash, Py_None))) return false;
    if (compare(mapping_get(buy, st.net_pressure, Py_None), st.BUY, Py_NE)) return false;
    if (compare(number_or_zero(st, buy, st.window_price_change_pct), st.zero, Py_LE)) return false;
    {
        Ref change = number_or_zero(st, buy, st.price_change_24h_pct);
        if (compare(change, getattr(cfg, st.ph_max_24h_change_pct), Py_GT)) return false;
    }
    {
        Ref score = number_or_zero(st, wake, st.score);
        if (compare(score, getattr(cfg, st.ph_wakeup_min), Py_LT)) return false;
    }
    return !compare(mapping_get(wake, st.net_pressure, Py_None), st.BUY, Py_NE);
}

// The pump-hunting scan, unguarded: the three scans, the rows the buy-side
// and wakeup scans confirm, ranked by score and cut to the candidate pool,
// and the summary line; the caller turns an error into a warning.
Ref pump_hunter_scan(Cx& cx, PyObject* exchange, PyObject* cfg) {
    State& st = cx.st;
    Ref analysis = import_analysis(cx);

    Ref kw_map = new_dict();
    for (int i = 0; i < 6; i++)
        require_status(PyDict_SetItem(kw_map.get(), st.kw_keys[i], getattr(cfg, st.ph_fields[i]).get()));
    require_status(PyDict_SetItem(kw_map.get(), st.use_cache, Py_True));

    Ref early = call_with_kwargs(getattr(analysis, st.run_generic_analysis), kw_map.get(), exchange, st.early_pump);
    Ref wake = call_with_kwargs(getattr(analysis, st.run_generic_analysis), kw_map.get(), exchange, st.wakeup);
    Ref buy_kw = new_dict();
    require_status(PyDict_SetItem(buy_kw.get(), st.side, st.buy));
    require_status(PyDict_Update(buy_kw.get(), kw_map.get()));
    Ref buys = call_with_kwargs(getattr(analysis, st.large_order_scan), buy_kw.get(), exchange);

    Ref buy_map = rows_by_symbol(st, buys.get());
    Ref wake_map = rows_by_symbol(st, wake.get());

    Ref survivors = new_list();
    Ref early_rows = mapping_get(early, st.results, new_list());
    Ref it = require(PyObject_GetIter(early_rows.get()));
    while (Ref row = Ref::steal(PyIter_Next(it.get()))) {
        Ref symbol = getitem(row, st.symbol);
        Ref buy = found(PyDict_GetItemWithError(buy_map.get(), symbol.get()));
        Ref wake_row = found(PyDict_GetItemWithError(wake_map.get(), symbol.get()));
        if (confirmed(st, cfg, buy.get(), wake_row.get())) require_status(PyList_Append(survivors.get(), row.get()));
    }
    if (PyErr_Occurred()) throw_error();

    // Stable, descending by the early-pump score: list.sort itself, so equal
    // and unorderable scores behave as they do in Python.
    call_method(survivors, st.sort, kw(st.key, st.score_key), kw(st.reverse, Py_True));

    Ref cut = require(PySlice_New(nullptr, getattr(cfg, st.ph_candidate_pool).get(), nullptr));
    Ref pool = getitem(survivors, cut);
    Ref syms = new_list();
    Ref pool_it = require(PyObject_GetIter(pool.get()));
    while (Ref row = Ref::steal(PyIter_Next(pool_it.get())))
        require_status(PyList_Append(syms.get(), getitem(row, st.symbol).get()));
    if (PyErr_Occurred()) throw_error();

    // logger.info(fmt, early.get("scanned", 0), len(survivors), syms): the
    // method is looked up before its arguments are read.
    Ref info = getattr(cx.global(st.logger), st.info);
    Ref scanned = mapping_get(early, st.scanned, st.zero);
    call(info, st.scan_fmt, scanned, size_int(PyList_GET_SIZE(survivors.get())), syms);

    return require(PyTuple_Pack(2, syms.get(), buy_map.get()));
}

Ref get_symbols_for_cycle(Cx& cx, PyObject* exchange, PyObject* settings) {
    State& st = cx.st;
    Ref cfg = getattr(settings, st.strategy);
    if (compare(getattr(cfg, st.strategy_type), st.pump_hunter, Py_NE)) {
        Ref universe = call_global(cx, st.screen_universe, st.original_screen, exchange, settings);
        expect_result(universe.get(), &PyList_Type);
        return require(PyTuple_Pack(2, universe.get(), new_dict().get()));
    }
    try {
        return pump_hunter_scan(cx, exchange, cfg.get());
    } catch (PyError&) {
        Ref exc = catch_instance(PyExc_Exception);
        if (!exc) throw;  // KeyboardInterrupt, SystemExit ... pass
        while_handling(exc, [&] { log(cx, st.logger, st.warning, st.failed_fmt, exc); });
        return require(PyTuple_Pack(2, new_list().get(), new_dict().get()));
    }
}

constexpr FunctionDef get_symbols_for_cycle_def = def<get_symbols_for_cycle>(
    "get_symbols_for_cycle", {"exchange", {"settings", "Settings"}}, "tuple[list[str], dict]",
    "(universe, scan_ctx) for one trading cycle.\n\n"
    "For the \"pump_hunter\" strategy the small caps that the early-pump, wakeup and\n"
    "large-order scans confirm, with the large-order rows by symbol as the context (an\n"
    "empty pair, and a warning, when the scan fails); for every other strategy\n"
    "screen_universe's list and an empty dict.");

// ---- the sort key of the scan ---------------------------------------------------------

// row.get("score", 0.0); `self` is the tuple ("get", "score", 0.0).
PyObject* score_of(PyObject* self, PyObject* row) {
    PyObject* args[3] = {row, PyTuple_GET_ITEM(self, 1), PyTuple_GET_ITEM(self, 2)};
    return PyObject_VectorcallMethod(PyTuple_GET_ITEM(self, 0), args, 3, nullptr);
}

PyMethodDef score_key_def = {"score_key", score_of, METH_O, nullptr};

// ---- the module -------------------------------------------------------------------------

void exec(PyObject* m, State& st) {
    st.zero.set(make_int(0));
    st.zero_float.set(make_float(0.0));
    st.analysis_from.set(require(PyTuple_Pack(1, st.analysis.get())));
    Ref key_args = require(PyTuple_Pack(3, st.get.get(), st.score.get(), st.zero_float.get()));
    st.score_key.set(require(PyCFunction_New(&score_key_def, key_args.get())));

    Ref logging = import("logging");
    add(m, "logging", logging);
    Ref pandas = import("pandas");
    st.pandas.set(Ref::hold(pandas.get()));
    st.DataFrame.set(require(PyObject_GetAttrString(pandas.get(), "DataFrame")));
    st.Series.set(require(PyObject_GetAttrString(pandas.get(), "Series")));
    st.Index.set(require(PyObject_GetAttrString(pandas.get(), "Index")));
    st.StringDtype.set(require(PyObject_GetAttrString(pandas.get(), "StringDtype")));
    Ref numpy = import("numpy");
    st.ndarray.set(require(PyObject_GetAttrString(numpy.get(), "ndarray")));
    st.np_dtype.set(require(PyObject_GetAttrString(numpy.get(), "dtype")));
    st.np_frombuffer.set(require(PyObject_GetAttrString(numpy.get(), "frombuffer")));
    st.np_bool.set(require(PyObject_GetAttrString(numpy.get(), "bool_")));
    st.original_to_numeric.set(require(PyObject_GetAttrString(pandas.get(), "to_numeric")));
    add(m, "pd", pandas);
    add(m, "Settings", import_from("vantrex.config", "Settings"));
    add(m, "logger", call(getattr(logging, intern("getLogger").get()), intern("vantrex.screener")));
    st.original_rank.set(add_function(m, st, rank_by_volume_def));
    st.original_screen.set(add_function(m, st, screen_universe_def));
    add_function(m, st, get_symbols_for_cycle_def);
}

}  // namespace

PyMODINIT_FUNC PyInit_screener() {
    return init_module<State, exec>(
        "vantrex.screener",
        "The symbols of each trading cycle: the default universe ranked by 24-hour\n"
        "quote volume, or the pump-hunting scan's confirmed small caps.");
}
