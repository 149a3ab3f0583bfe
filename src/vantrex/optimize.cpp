// vantrex.optimize: a walk-forward grid search over strategy and risk
// parameters with the host's backtest engine, and its console report.
//
// Each combination of the grid is laid over the base settings, backtested
// on the first part of every symbol's candles (in-sample) and scored; the
// best one is backtested once more on the unseen rest (out-of-sample).  The
// module places no orders and keeps no state between calls.  Every name
// below is read from the module namespace at each use, so a replaced
// run_backtest, objective, Table, _fmt ... takes effect at the next call;
// the module's own originals are called directly while they are in place.
#include "vx.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

using namespace vx;

// Expands a parameter grid, scores each combination on in-sample candles, tests the winner on
// later candles and prints the outcome. exec fills the module namespace and the State slots first;
// the functions rely on both. run_optimization drives the search: combinations come from
// grid_combos, apply_params turns each into settings, split_data cuts the candles, objective
// scores the metrics and sort_leaderboard ranks the rows. print_optimization works only from the
// finished result object, through three printers that run in turn. The helpers follow the Python
// operators closely, including which global is read when, and take shortcuts only where the
// outcome is the same.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A Name carries its text and is filled when the names are interned, so declaring it is enough. A
// plain Slot starts out null and stays null until exec or remember_replace sets it, so a new one
// also needs a line there. Members convert to a borrowed PyObject*, which is why they can be
// passed straight to the C API.
struct State : ModuleState {
    // module attributes read at run time
    Name itertools{this, "itertools"};
    Name replace{this, "replace"};
    Name console_cls{this, "Console"};
    Name table_cls{this, "Table"};
    Name warmup{this, "_warmup"};
    Name run_backtest{this, "run_backtest"};
    Name logger{this, "logger"};
    Name default_grid{this, "DEFAULT_GRID"};
    Name strategy_fields{this, "_STRATEGY_FIELDS"};
    Name risk_fields{this, "_RISK_FIELDS"};
    Name result_cls{this, "OptimizationResult"};
    Name grid_combos{this, "grid_combos"};
    Name apply_params{this, "apply_params"};
    Name split_data{this, "split_data"};
    Name objective{this, "objective"};
    Name config_snippet{this, "config_snippet"};
    Name fmt{this, "_fmt"};
    // attributes and methods of other objects, keyword names
    Name product{this, "product"};
    Name keys{this, "keys"};
    Name items{this, "items"};
    Name strategy{this, "strategy"};
    Name risk{this, "risk"};
    Name regime_symbol{this, "regime_symbol"};
    Name use_regime_filter{this, "use_regime_filter"};
    Name timeframe{this, "timeframe"};
    Name get_klines{this, "get_klines"};
    Name metrics{this, "metrics"};
    Name iloc{this, "iloc"};
    Name info{this, "info"};
    Name sort{this, "sort"};
    Name key{this, "key"};
    Name reverse{this, "reverse"};
    Name klines_data{this, "klines_data"};
    Name quiet{this, "quiet"};
    Name add_column{this, "add_column"};
    Name add_row{this, "add_row"};
    Name print{this, "print"};
    Name title{this, "title"};
    Name justify{this, "justify"};
    Name style{this, "style"};
    // result fields and leaderboard keys
    Name best_params{this, "best_params"};
    Name in_sample{this, "in_sample"};
    Name out_sample{this, "out_sample"};
    Name leaderboard{this, "leaderboard"};
    Name n_combos{this, "n_combos"};
    Name n_symbols{this, "n_symbols"};
    Name params{this, "params"};
    Name is_metrics{this, "is_metrics"};
    Name score{this, "score"};
    // metric keys
    Name num_trades{this, "num_trades"};
    Name total_return_pct{this, "total_return_pct"};
    Name sharpe{this, "sharpe"};
    Name max_drawdown_pct{this, "max_drawdown_pct"};
    Name profit_factor{this, "profit_factor"};
    Name win_rate{this, "win_rate"};
    // texts
    Name log_fmt{this, "Optimizasyon: %d combo × %d sembol (IS=%d sembol, OOS=%d sembol, lead=%d)"};
    Name unknown_prefix{this, "Bilinmeyen optimizasyon parametresi: "};
    Name strategy_head{this, "strategy:"};
    Name risk_head{this, "risk:"};
    Name indent{this, "  "};
    Name colon{this, ": "};
    Name newline{this, "\n"};
    Name dash{this, "-"};
    Name inf_text{this, "inf"};
    Name two_decimals{this, ".2f"};
    // constants
    Slot inf{this};
    Slot neg_inf{this};
    Slot zero{this};        // the int 0
    Slot score_of{this};    // operator.itemgetter("score"), the sort key
    // the originals, for the direct calls and the fast paths
    Slot original_product{this};
    // These slots hold the very function objects that exec adds to the module. A direct call
    // depends on the global still being the same object, so a wrapper with equal behaviour counts
    // as a replacement.
    Slot original_grid_combos{this};
    Slot original_apply_params{this};
    Slot original_split_data{this};
    Slot original_objective{this};
    Slot original_config_snippet{this};
    Slot original_fmt{this};
    // dataclasses.replace and the internals its code reads, as imported
    Name values{this, "values"};
    Name field_type{this, "_field_type"};
    Name init{this, "init"};
    Name name{this, "name"};
    Name default_{this, "default"};
    Name class_{this, "__class__"};
    Name dc_is_instance{this, "_is_dataclass_instance"};
    Name dc_fields{this, "_FIELDS"};
    Name dc_classvar{this, "_FIELD_CLASSVAR"};
    Name dc_initvar{this, "_FIELD_INITVAR"};
    Name dc_missing{this, "MISSING"};
    // Doubles as the switch for the field loop in replace_fields. remember_replace sets it last,
    // so a non-null value means that the other slots of this group are filled too.
    Slot original_replace{this};
    Slot replace_code{this};
    Slot is_instance_fn{this};
    Slot is_instance_code{this};
    Slot fields_attr{this};
    Slot classvar{this};
    Slot initvar{this};
    Slot missing{this};
    // Set only by remember_replace, so it may be used only once replace_is_original has returned
    // true.
    Slot no_args{this};  // ()
};
using Cx = Ctx<State>;

// ---- helpers ----------------------------------------------------------------

// `a <op> b` in an `if`: the comparison's result truth-tested, with no
// identity shortcut (as the operator, not as a container lookup, compares).
template <class A, class B>
bool holds(const A& a, const B& b, int op) {
    // PyObject_RichCompareBool would call an object equal to itself without asking it, so a NaN
    // would equal itself. Going through the result object keeps the answer of the operator, and an
    // error in either the comparison or the truth test is raised.
    return truthy(require(PyObject_RichCompare(obj_of(a), obj_of(b), op)));
}

// The sign of a - b for a size and an exact int.
int compare_size(Py_ssize_t a, PyObject* b) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(b, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    // An int outside the long long range decides by its sign alone: for b = 10**30 the overflow is
    // 1 and the result -1, since any size is smaller; for b = -10**30 it is 1.
    if (overflow) return overflow > 0 ? -1 : 1;
    return a < v ? -1 : (a > v ? 1 : 0);
}

Py_ssize_t size_of(PyObject* obj) {
    const Py_ssize_t n = PyObject_Size(obj);
    // PyObject_Size reports failure as -1 with the exception already set, so there is nothing to
    // add before throwing.
    if (n < 0) throw_error();
    return n;
}

// float(x)
double to_double(PyObject* x) {
    // Only an exact float is read directly. A subclass may define its own __float__, so it takes
    // the general route, as float(x) would.
    if (PyFloat_CheckExact(x)) return PyFloat_AS_DOUBLE(x);
    Ref f = require(PyNumber_Float(x));
    return PyFloat_AS_DOUBLE(f.get());
}

// int(x)
Ref to_int(PyObject* x) {
    // A bool is not an exact int, so True goes on to PyNumber_Long and comes back as 1. int_less
    // and int_ratio rely on getting exact ints from here.
    if (PyLong_CheckExact(x)) return Ref::hold(x);
    return require(PyNumber_Long(x));
}

// dict.get(key) of an exact dict: held, or null when absent.
Ref dict_get(PyObject* dict, PyObject* key) { return found(PyDict_GetItemWithError(dict, key)); }

// A field set whose members can be tested directly.
bool plain_set(PyObject* s) { return PySet_CheckExact(s) || PyFrozenSet_CheckExact(s); }

// Exact str keys hash and compare without running Python code, which lets apply_params test them
// one at a time. A str subclass could override __eq__ or __hash__, so one such key sends the whole
// dict down the general path. An empty dict passes.
bool all_str_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}

// {k: v for k, v in params.items() if k in <global fields>}, the global read
// at each test as in the comprehension.
Ref select_fields(Cx& cx, PyObject* params, PyObject* fields_name) {
    Ref out = require(PyDict_New());
    Ref view = call_method(params, cx.st.items);
    Ref it = require(PyObject_GetIter(view.get()));
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
        Ref k, v;
        unpack_pair(pair.get(), k, v);
        // The reference is held during the membership test, so the set stays alive even if a key's
        // __eq__ rebinds the global. The next pair then sees the new value.
        Ref fields = cx.global(fields_name);
        if (require_status(PySequence_Contains(fields.get(), k.get())))
            require_status(PyDict_SetItem(out.get(), k.get(), v.get()));
    }
    // PyIter_Next returns null both at the end and on an error, so the two are told apart here.
    // Without this check a failing iterator would look like a shorter dict.
    if (PyErr_Occurred()) throw_error();
    return out;
}

// ---- grid_combos --------------------------------------------------------------

// The Cartesian product of the candidate tuples, last one fastest, each
// combination a new dict of keys[i] -> its i-th element.
Ref expand_product(PyObject* keys, const std::vector<Ref>& pools) {
    Ref out = require(PyList_New(0));
    const size_t k = pools.size();
    for (const Ref& pool : pools)
        if (PyTuple_GET_SIZE(pool.get()) == 0) return out;
    // One index per pool, counted up like an odometer. With pools of 2 and 3 values the indexes
    // run 0,0 then 0,1 then 0,2 then 1,0 up to 1,2, which makes 6 combinations.
    std::vector<Py_ssize_t> at(k, 0);
    for (;;) {
        Ref combo = require(PyDict_New());
        for (size_t i = 0; i < k; i++)
            require_status(PyDict_SetItem(combo.get(), PyList_GET_ITEM(keys, i), PyTuple_GET_ITEM(pools[i].get(), at[i])));
        require_status(PyList_Append(out.get(), combo.get()));
        size_t i = k;
        while (i > 0) {
            --i;
            // The last index moves first. If it is still within its pool the carry stops;
            // otherwise it goes back to 0 and the index to its left moves on.
            if (++at[i] < PyTuple_GET_SIZE(pools[i].get())) break;
            at[i] = 0;
            // The first index has wrapped as well, so every combination has been emitted.
            if (i == 0) return out;
        }
        // With no pools the carry loop does not run, so this is the way out. The list then holds
        // one empty dict, just as a product of nothing has one empty tuple.
        if (k == 0) return out;
    }
}

Ref grid_combos(Cx& cx, Dict grid) {
    State& st = cx.st;
    // The list of keys fixes the order for the rest of the call: the value list, the pools and the
    // elements of each combination are all matched to it by index.
    Ref keys = require(PyDict_Keys(grid));
    const Py_ssize_t k = PyList_GET_SIZE(keys.get());
    // The list starts with null entries, which its deallocation tolerates, so a lookup that throws
    // halfway leaks nothing. PyList_SET_ITEM takes over the reference, hence the release().
    Ref values = require(PyList_New(k));
    for (Py_ssize_t i = 0; i < k; i++)
        PyList_SET_ITEM(values.get(), i, getitem(grid, PyList_GET_ITEM(keys.get(), i)).release());

    Ref product = getattr(cx.global(st.itertools), st.product);
    // Identity with the function found at import is the condition for the shortcut. If either the
    // global itertools or its product attribute has been replaced, the call further down is made
    // instead and its result read through the iterator protocol.
    if (product.get() == st.original_product.get()) {
        // itertools.product itself: it makes a tuple of each argument first.
        std::vector<Ref> pools;
        pools.reserve(static_cast<size_t>(k));
        // All pools are built before the first combination. A candidate that is a one-shot
        // iterator is therefore read once and reused, and a candidate that cannot be iterated
        // raises before any output exists.
        for (Py_ssize_t i = 0; i < k; i++) pools.push_back(require(PySequence_Tuple(PyList_GET_ITEM(values.get(), i))));
        return expand_product(keys.get(), pools);
    }

    Ref combos = call_unpacked(product.get(), values.get());
    Ref it = require(PyObject_GetIter(combos.get()));
    Ref out = require(PyList_New(0));
    while (Ref combo = Ref::steal(PyIter_Next(it.get()))) {
        // dict(zip(keys, combo))
        Ref d = require(PyDict_New());
        Ref values_it = require(PyObject_GetIter(combo.get()));
        for (Py_ssize_t i = 0; i < k; i++) {
            Ref v = Ref::steal(PyIter_Next(values_it.get()));
            // As with zip, the shorter side ends the pairing: 3 keys against a combination of 2
            // values give a dict with 2 keys, and surplus values are not read. An error also ends
            // up here and is raised by the check after the loop.
            if (!v) break;
            require_status(PyDict_SetItem(d.get(), PyList_GET_ITEM(keys.get(), i), v.get()));
        }
        if (PyErr_Occurred()) throw_error();
        require_status(PyList_Append(out.get(), d.get()));
    }
    if (PyErr_Occurred()) throw_error();
    return out;
}

constexpr FunctionDef grid_combos_def = def<grid_combos>(
    "grid_combos", {{"grid", "dict[str, list]"}}, "list[dict]",
    "Expands a parameter grid into the list of its combinations, in product order.");

// ---- apply_params -------------------------------------------------------------

// dataclasses.replace(obj, **changes), `changes` a new dict of ours that the
// call may fill.  While `replace` and the internals its code reads are the
// ones imported with the module (same function objects, same code objects),
// its steps run here, as that code runs them, without an interpreted frame
// per field; anything else is called as it is.
bool replace_is_original(State& st, PyObject* replace) {
    if (!compat::kReplaceRunsFieldLoop) return false;  // the steps below are those of its own body
    // This test has to come before the macros below, which do not check their argument. Only
    // identity with the remembered object, which passed PyFunction_Check, shows that `replace` is
    // a Python function. A null slot means that remember_replace gave up, and then the generic
    // call is used.
    if (!st.original_replace.get() || replace != st.original_replace.get()) return false;
    // A function's __code__ can be assigned without changing the function object, so identity
    // alone does not prove that it still runs the same steps.
    if (PyFunction_GET_CODE(replace) != st.replace_code.get()) return false;
    PyObject* g = PyFunction_GET_GLOBALS(replace);
    auto same = [&](PyObject* name, PyObject* original) {
        PyObject* v = PyDict_GetItemWithError(g, name);
        if (!v && PyErr_Occurred()) throw_error();
        // A name deleted from the dataclasses module gives null here, which equals none of the
        // remembered objects, so the shortcut is refused rather than an error raised.
        return v == original;
    };
    return same(st.dc_is_instance, st.is_instance_fn) && PyFunction_GET_CODE(st.is_instance_fn.get()) == st.is_instance_code.get() &&
           same(st.dc_fields, st.fields_attr) && same(st.dc_classvar, st.classvar) && same(st.dc_initvar, st.initvar) &&
           same(st.dc_missing, st.missing);
}

// Completes `changes` in place with the fields it lacks and calls the class with the result. For
// init fields a and b and changes {a: 1} the call is cls(a=1, b=obj.b). The dict is altered on the
// way, so callers must pass one they do not need afterwards. `obj` itself is only read.
Ref replace_fields(State& st, const Ref& replace, PyObject* obj, const Ref& changes) {
    if (!replace_is_original(st, replace.get())) return call_with_kwargs(replace, changes.get(), obj);
    // if not _is_dataclass_instance(obj): hasattr(type(obj), _FIELDS)
    PyObject* marker = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), st.fields_attr);
    if (!marker) {
        // Only a missing attribute means "not a dataclass". Another exception, say from a
        // metaclass's __getattribute__, is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        raise(PyExc_TypeError, "replace() should be called on dataclass instances");
    }
    // Only the existence of the attribute matters, and the raw pointer has no owner to release it.
    // The fields are then read again through the instance.
    Py_DECREF(marker);
    Ref fields = getattr(obj, st.fields_attr);
    Ref it = require(PyObject_GetIter(call_method(fields, st.values).get()));
    while (Ref f = Ref::steal(PyIter_Next(it.get()))) {
        Ref kind = getattr(f, st.field_type);
        // Class variables are listed among the dataclass fields but are not parameters of
        // __init__, so passing one on would make the constructor call fail.
        if (kind.get() == st.classvar.get()) continue;
        // A field with init=False is not accepted by __init__ either. It is left out of the call,
        // so the new object gets it from its own initialisation, and naming it in the changes is
        // an error.
        if (!truthy(getattr(f, st.init))) {
            Ref name = getattr(f, st.name);
            if (require_status(PySequence_Contains(changes.get(), name.get())))
                raise(PyExc_ValueError, require(PyUnicode_FromFormat(
                                            "field %S is declared with init=False, it cannot be specified with replace()",
                                            name.get())));
            continue;
        }
        Ref name = getattr(f, st.name);
        if (!require_status(PyDict_Contains(changes.get(), name.get()))) {
            // An InitVar is not stored on the instance, so there may be no value to copy. Without
            // a default the caller must supply it; with one, the attribute lookup below finds the
            // default on the class.
            if (kind.get() == st.initvar.get() && getattr(f, st.default_).get() == st.missing.get())
                raise(PyExc_ValueError,
                      require(PyUnicode_FromFormat("InitVar %R must be specified with replace()", name.get())));
            require_status(PyDict_SetItem(changes.get(), name.get(), getattr(obj, name.get()).get()));
        }
    }
    // Must come before the constructor call: an error of the field iterator would otherwise leave
    // `changes` incomplete and an exception pending during the call.
    if (PyErr_Occurred()) throw_error();
    // obj.__class__(**changes)
    return require(PyObject_Call(getattr(obj, st.class_).get(), st.no_args, changes.get()));
}

[[noreturn]] void raise_unknown(PyObject* unknown, State& st) {
    // Sets have no stable order, so the names are sorted to make the message repeatable. Names of
    // types that cannot be ordered, such as an int beside a str, raise TypeError from the sort
    // instead of the ValueError.
    Ref names = require(PySequence_List(unknown));
    require_status(PyList_Sort(names.get()));
    raise(PyExc_ValueError, concat(st.unknown_prefix, str_of(names)));
}

Ref apply_params(Cx& cx, PyObject* settings, Dict params) {
    State& st = cx.st;
    Ref strat_over, risk_over;
    Ref sfields = cx.global(st.strategy_fields);
    Ref rfields = cx.global(st.risk_fields);
    // Both paths must give the same result and the same errors. The short one reads each field set
    // once and walks the params once. The other repeats the set difference and the two selections
    // literally, for field sets or keys whose comparison may be special.
    if (plain_set(sfields.get()) && plain_set(rfields.get()) && all_str_keys(params)) {
        // str keys and plain sets: the tests are those of the set difference
        // and the comprehensions, without building the sets.
        strat_over = require(PyDict_New());
        risk_over = require(PyDict_New());
        bool unknown = false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(params, &pos, &k, &v)) {
            // Held: an odd member of a field set may run code in its __eq__.
            Ref key = Ref::hold(k), value = Ref::hold(v);
            // The two tests are independent: a key found in both field sets is laid over both
            // parts, and a key found in neither only raises the flag. The loop runs on, because
            // the message has to list all unknown names.
            const bool in_s = require_status(PySet_Contains(sfields.get(), key.get()));
            const bool in_r = require_status(PySet_Contains(rfields.get(), key.get()));
            if (in_s) require_status(PyDict_SetItem(strat_over.get(), key.get(), value.get()));
            if (in_r) require_status(PyDict_SetItem(risk_over.get(), key.get(), value.get()));
            unknown = unknown || (!in_s && !in_r);
        }
        // Unknown names are reported before either part is rebuilt, so this error takes precedence
        // over one raised by a dataclass constructor. The sets are built only now, for the
        // message.
        if (unknown) {
            Ref names = require(PySet_New(params));
            Ref rest = require(PyNumber_Subtract(names.get(), sfields.get()));
            rest = require(PyNumber_Subtract(rest.get(), rfields.get()));
            raise_unknown(rest.get(), st);
        }
    } else {
        // set(params.keys()) - _STRATEGY_FIELDS - _RISK_FIELDS
        Ref names = require(PySet_New(call_method(params, st.keys).get()));
        // The field sets are fetched again instead of using the references from above, because
        // set(params.keys()) may have run code that rebinds these globals.
        Ref rest = require(PyNumber_Subtract(names.get(), cx.global(st.strategy_fields).get()));
        rest = require(PyNumber_Subtract(rest.get(), cx.global(st.risk_fields).get()));
        if (truthy(rest)) raise_unknown(rest.get(), st);
        strat_over = select_fields(cx, params, st.strategy_fields);
        risk_over = select_fields(cx, params, st.risk_fields);
    }
    sfields.reset();
    rfields.reset();

    // The global is read anew before each of the three calls, and before that call's arguments are
    // evaluated, because constructors and properties can run code that rebinds it. Both parts are
    // rebuilt even when nothing is laid over them, so the returned settings do not share these two
    // objects with the given ones.
    Ref replace = cx.global(st.replace);
    Ref new_strat = replace_fields(st, replace, getattr(settings, st.strategy).get(), strat_over);
    replace = cx.global(st.replace);
    Ref new_risk = replace_fields(st, replace, getattr(settings, st.risk).get(), risk_over);
    replace = cx.global(st.replace);
    Ref parts = require(PyDict_New());
    require_status(PyDict_SetItem(parts.get(), st.strategy, new_strat.get()));
    require_status(PyDict_SetItem(parts.get(), st.risk, new_risk.get()));
    return replace_fields(st, replace, settings, parts);
}

constexpr FunctionDef apply_params_def = def<apply_params>(
    "apply_params", {{"settings", "Settings"}, {"params", "dict"}}, "Settings",
    "Returns a new Settings with the combination laid over the strategy and risk parts.");

// ---- split_data -----------------------------------------------------------------

// max(a, b) of two ints, the first when they are equal.
Ref int_max(Ref a, PyObject* b) {
    // Asks b > a and not a >= b, the question Python's max puts to the objects, and so keeps the
    // first one on a tie.
    if (holds(b, a, Py_GT)) return Ref::hold(b);
    return a;
}

// For 1000 rows, is_frac 0.7 and lead 50 the split is at 700: in-sample gets rows 0 to 699 and
// out-of-sample rows 650 to 999. The 50 shared rows let out-of-sample indicators warm up before
// the split point. The slices are filtered separately, so a symbol may end up in one dict, both or
// neither.
Ref split_data(Cx& cx, Dict data, double is_frac, Int lead) {
    State& st = cx.st;
    Ref is_data = require(PyDict_New());
    Ref oos_data = require(PyDict_New());
    // data.items(): its iterator notices a dict changed by a frame's callbacks.
    Ref view = call_method(data, st.items);
    Ref it = require(PyObject_GetIter(view.get()));
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
        Ref sym, df;
        unpack_pair(pair.get(), sym, df);
        const Py_ssize_t n = size_of(df.get());
        // int(n * is_frac): truncated; NaN and infinity raise as int() does.
        Ref split = require(PyLong_FromDouble(static_cast<double>(n) * is_frac));
        // A negative split point takes no rows; it must not count from the end.
        Ref stop = int_max(Ref::hold(split.get()), st.zero);
        // For 60 rows, is_frac 0.7 and lead 50 the split is 42 and the difference -8. Unclamped,
        // the slice would take the last 8 rows; clamped to 0 it takes all 60. The in-sample slice
        // of 42 rows is then dropped, while the out-of-sample one is kept.
        Ref start = int_max(require(PyNumber_Subtract(split.get(), lead.get())), st.zero);

        Ref is_slice = getitem(getattr(df, st.iloc), require(PySlice_New(nullptr, stop.get(), nullptr)));
        Ref oos_slice = getitem(getattr(df, st.iloc), require(PySlice_New(start.get(), nullptr, nullptr)));
        // Strictly more than `lead`: a slice of exactly `lead` rows would be used up by the warmup
        // with no bar left to trade.
        if (compare_size(size_of(is_slice.get()), lead.get()) > 0)
            require_status(PyDict_SetItem(is_data.get(), sym.get(), is_slice.get()));
        if (compare_size(size_of(oos_slice.get()), lead.get()) > 0)
            require_status(PyDict_SetItem(oos_data.get(), sym.get(), oos_slice.get()));
    }
    if (PyErr_Occurred()) throw_error();
    return require(PyTuple_Pack(2, is_data.get(), oos_data.get()));
}

constexpr FunctionDef split_data_def = def<split_data>(
    "split_data", {{"data", "dict[str, pd.DataFrame]"}, {"is_frac", "float"}, {"lead", "int"}},
    "tuple[dict[str, pd.DataFrame], dict[str, pd.DataFrame]]",
    "Splits every symbol's candles into an in-sample slice and an out-of-sample\n"
    "slice that starts `lead` bars before the split point.");

// ---- objective ------------------------------------------------------------------

// a / (a + b) of two exact ints, as Python's true division of ints: correctly
// rounded.  When the numerator and the sum are both exact as doubles (at most
// 2**53 in size), one division of doubles is that correctly rounded result, as
// in the interpreter's own fast path; otherwise, and for a zero sum (its
// ZeroDivisionError), the interpreter divides the int objects.
double int_ratio(PyObject* a, PyObject* b) {
    constexpr long long exact = 1LL << 53;
    int oa = 0, ob = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a, &oa);
    const long long y = PyLong_AsLongLongAndOverflow(b, &ob);
    // One check covers both conversions, since -1 is also a valid value and only a pending
    // exception marks a failure. Overflow sets no exception; it shows in oa and ob.
    if (PyErr_Occurred()) throw_error();
    if (!oa && !ob && x >= -exact && x <= exact && y >= -exact && y <= exact) {
        const long long sum = x + y;  // no overflow: both are at most 2**53 in size
        // The sum of two numbers within the limit can itself exceed it, so it is tested again
        // before the cast to double.
        if (sum != 0 && sum >= -exact && sum <= exact) return static_cast<double>(x) / static_cast<double>(sum);
    }
    Ref total = require(PyNumber_Add(a, b));
    Ref q = require(PyNumber_TrueDivide(a, total.get()));
    // True division of two ints gives a float or raises, so the unchecked macro is enough here.
    return PyFloat_AS_DOUBLE(q.get());
}

// a < b of two exact ints
bool int_less(PyObject* a, PyObject* b) {
    int oa = 0, ob = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a, &oa);
    const long long y = PyLong_AsLongLongAndOverflow(b, &ob);
    if (PyErr_Occurred()) throw_error();
    if (!oa && !ob) return x < y;
    // Reached only when a value does not fit a long long; the int objects then compare themselves.
    return compare(a, b, Py_LT);
}

// Returns confidence times a base value, and negative infinity for a run that must rank below all
// usable ones. The tests come in a fixed order: with too few trades the other metrics are not
// looked at, so they may be missing or of an odd type.
Ref objective(Cx& cx, Dict metrics, Int min_trades) {
    State& st = cx.st;
    // num_trades: a false value counts as 0, then int()
    Ref raw = dict_get(metrics, st.num_trades);
    Ref trades = (raw && truthy(raw)) ? to_int(raw.get()) : Ref::hold(st.zero);
    // Reaching min_trades exactly is enough: with a minimum of 5, 4 trades are rejected and 5 are
    // scored.
    if (int_less(trades.get(), min_trades.get())) return make_float(-kInf);

    raw = dict_get(metrics, st.total_return_pct);
    // Only a missing key counts as negative infinity. A None stored under the key goes to float()
    // and raises TypeError.
    const double ret = raw ? to_double(raw.get()) : -kInf;
    if (ret == -kInf) return make_float(-kInf);

    Ref sharpe = dict_get(metrics, st.sharpe);
    raw = dict_get(metrics, st.max_drawdown_pct);
    // A missing, None or zero drawdown becomes 0.0, which keeps it out of the division below.
    const double max_dd = (raw && truthy(raw)) ? to_double(raw.get()) : 0.0;

    double base;
    bool usable;
    if (!sharpe || sharpe.get() == Py_None)
        usable = false;
    else if (PyFloat_CheckExact(sharpe.get()))
        usable = PyFloat_AS_DOUBLE(sharpe.get()) != kInf && PyFloat_AS_DOUBLE(sharpe.get()) != -kInf;
    else
        usable = holds(sharpe, st.inf, Py_NE) && holds(sharpe, st.neg_inf, Py_NE);
    // A usable Sharpe is taken as it is. Otherwise a return of 12 with a drawdown of 8 gives 1.5,
    // and the same return without a positive drawdown gives 12 / 100 = 0.12, so there is no
    // division by zero.
    if (usable)
        base = to_double(sharpe.get());
    else if (max_dd > 0)
        base = ret / max_dd;
    else
        base = ret / 100;

    // The weight is trades / (trades + min_trades). With a minimum of 5, 5 trades give 0.5, 20
    // give 0.8 and 95 give 0.95, so a good base from a handful of trades is pulled towards zero. A
    // negative base is pulled towards zero as well.
    const double confidence = int_ratio(trades.get(), min_trades.get());
    return make_float(confidence * base);
}

constexpr FunctionDef objective_def = def<objective>(
    "objective", {{"metrics", "dict"}, {"min_trades", "int", 5}}, "float",
    "Risk-adjusted score of one backtest: Sharpe, else return over drawdown,\n"
    "shrunk for small samples; negative infinity below `min_trades` trades.");

// ---- run_optimization -------------------------------------------------------------

// leaderboard.sort(key=lambda r: r["score"], reverse=True)
void sort_leaderboard(State& st, PyObject* board) {
    const Py_ssize_t n = PyList_GET_SIZE(board);
    // Exact floats without NaN are totally ordered: a stable descending sort
    // gives the one order list.sort gives, without a call per comparison.
    std::vector<std::pair<double, Py_ssize_t>> keyed;
    keyed.reserve(static_cast<size_t>(n));
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; i++) {
        PyObject* s = PyDict_GetItemWithError(PyList_GET_ITEM(board, i), st.score);
        if (!s && PyErr_Occurred()) throw_error();
        // A score that is missing, not an exact float or NaN ends the shortcut. A replaced
        // objective may return such values, and NaN has no place in an ordering that
        // std::stable_sort could use.
        plain = s && PyFloat_CheckExact(s) && !std::isnan(PyFloat_AS_DOUBLE(s));
        if (plain) keyed.emplace_back(PyFloat_AS_DOUBLE(s), i);
    }
    if (!plain) {
        // Nothing has been moved yet, so list.sort sees the rows in grid order. A row without a
        // score raises KeyError from the key function.
        call_method(board, st.sort, kw(st.key, st.score_of), kw(st.reverse, Py_True));
        return;
    }
    // The strict comparison leaves equal scores in their original order: 0.2, 0.9, 0.9 become rows
    // 1, 2, 0. list.sort with reverse=True keeps ties in the same way.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // All rows are held before the first one is written back. PyList_SetItem drops the reference
    // it overwrites, so a row that is moved later could otherwise be freed before its turn.
    std::vector<Ref> rows;
    rows.reserve(keyed.size());
    for (const auto& [_, i] : keyed) rows.push_back(Ref::hold(PyList_GET_ITEM(board, i)));
    for (Py_ssize_t i = 0; i < n; i++) require_status(PyList_SetItem(board, i, rows[static_cast<size_t>(i)].release()));
}

// [s for s in symbols if s in slices]; `symbols` is a list of ours, which
// nothing else can change.
Ref symbols_in(PyObject* symbols, PyObject* slices) {
    // The order of `symbols` and any repeats in it are kept, since the list is walked and `slices`
    // serves only for the membership test.
    Ref kept = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(symbols); i++) {
        Ref sym = Ref::hold(PyList_GET_ITEM(symbols, i));
        if (require_status(PySequence_Contains(slices, sym.get()))) require_status(PyList_Append(kept.get(), sym.get()));
    }
    return kept;
}

Ref backtest(Cx& cx, PyObject* exchange, PyObject* symbols, PyObject* settings, PyObject* data) {
    State& st = cx.st;
    // run_backtest belongs to another module and has no remembered original here, so each run goes
    // through the global. A replacement must accept three positional arguments and the keywords
    // klines_data and quiet.
    Ref run = cx.global(st.run_backtest);
    return call(run, exchange, symbols, settings, kw(st.klines_data, data), kw(st.quiet, Py_True));
}

Ref run_optimization(Cx& cx, PyObject* exchange, List symbols, PyObject* settings, Int total_limit, double is_frac,
                     IntOrNone lead_arg, DictOrNone grid_arg, Int min_trades) {
    State& st = cx.st;

    // the grid (the default one when none or an empty one is given) and its combinations
    Ref grid = truthy(grid_arg) ? Ref::hold(grid_arg.get()) : cx.global(st.default_grid);
    Ref combos = call_global(cx, st.grid_combos, st.original_grid_combos, grid);
    // The loops below use list macros that do not check types, so a replaced grid_combos must
    // yield a real list too.
    expect_result(combos.get(), &PyList_Type);
    // The default grid already stands in for an empty one, so this is met when a candidate list is
    // empty: one such list leaves the whole product without combinations.
    if (!truthy(combos)) raise(PyExc_ValueError, "Boş parametre ızgarası.");
    PyObject* const combo_list = combos.get();

    // the symbols traded, and those fetched (the regime symbol at the end)
    Ref trading = require(PyList_GetSlice(symbols, 0, PY_SSIZE_T_MAX));
    // A second copy, because the regime symbol may be appended to it. Its candles are needed, but
    // it must not become a traded symbol, and the caller's list stays as it is.
    Ref fetch = require(PyList_GetSlice(symbols, 0, PY_SSIZE_T_MAX));
    Ref rsym = getattr(getattr(settings, st.strategy), st.regime_symbol);
    if (truthy(getattr(getattr(settings, st.strategy), st.use_regime_filter)) &&
        !require_status(PySequence_Contains(fetch.get(), rsym.get())))
        require_status(PyList_Append(fetch.get(), rsym.get()));

    // candles, once per symbol; frames with fewer than 60 % of the bars are skipped
    Ref data = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fetch.get()); i++) {
        Ref sym = Ref::hold(PyList_GET_ITEM(fetch.get(), i));
        Ref get_klines = getattr(exchange, st.get_klines);
        Ref df = call(get_klines, sym, getattr(settings, st.timeframe), total_limit);
        if (df.get() == Py_None) continue;
        const Py_ssize_t rows = size_of(df.get());
        const double limit = PyLong_AsDouble(total_limit.get());
        // -1.0 is also the honest conversion of -1, so only a pending exception marks a failure,
        // such as an int too large for a double.
        if (limit == -1.0 && PyErr_Occurred()) throw_error();
        // For a total_limit of 1000 the bound is 600: a frame of 600 rows is kept, one of 599 is
        // left out of `data` and so out of all later steps.
        Ref min_rows = require(PyLong_FromDouble(limit * 0.6));
        if (compare_size(rows, min_rows.get()) >= 0) require_status(PyDict_SetItem(data.get(), sym.get(), df.get()));
    }
    if (PyDict_GET_SIZE(data.get()) == 0) raise(PyExc_RuntimeError, "Optimizasyon için yeterli veri çekilemedi.");

    // lead: the smallest warmup over the combinations, unless given
    Ref lead;
    // Working out the lead runs apply_params on every combination, so an unknown parameter name
    // fails here, before the first backtest. With a given lead it surfaces only in the scoring
    // loop.
    if (lead_arg.is_none()) {
        Ref smallest;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(combo_list); i++) {
            Ref combo = Ref::hold(PyList_GET_ITEM(combo_list, i));
            Ref warmup = cx.global(st.warmup);
            Ref s = call_global(cx, st.apply_params, st.original_apply_params, settings, combo);
            Ref bars = call(warmup, s);
            if (!smallest || compare(bars, smallest, Py_LT)) smallest = std::move(bars);
        }
        // The list was not empty above, but a replaced global called in between may have emptied
        // it. The message is the one that min() gives.
        if (!smallest) raise(PyExc_ValueError, "min() arg is an empty sequence");
        lead = to_int(smallest.get());
    } else {
        lead = Ref::hold(lead_arg.get());
    }

    // the IS and OOS slices; no IS slice at all is an error
    Ref split = call_global(cx, st.split_data, st.original_split_data, data, make_float(is_frac), lead);
    Ref is_data, oos_data;
    unpack_pair(split.get(), is_data, oos_data);
    split.reset();
    // With the default fraction this happens when no symbol has more than `lead` in-sample rows,
    // for example after a large lead was passed in.
    if (!truthy(is_data))
        raise(PyExc_RuntimeError, "In-sample dilimi boş; total_limit/is_frac/lead ayarlarını gözden geçirin.");

    // the traded symbols that have slices, in their order
    Ref is_symbols = symbols_in(trading.get(), is_data.get());
    Ref oos_symbols = symbols_in(trading.get(), oos_data.get());
    // The in-sample dict can be non-empty and still hold nothing to trade, namely when only the
    // regime symbol's slice was long enough.
    if (PyList_GET_SIZE(is_symbols.get()) == 0)
        raise(PyExc_RuntimeError, "In-sample işlem sembolü kalmadı (veri/slice ayarlarını gözden geçirin).");

    // the summary line
    log(cx, st.logger, st.info, st.log_fmt, make_int(PyList_GET_SIZE(combo_list)), make_int(PyDict_GET_SIZE(data.get())),
        make_int(PyList_GET_SIZE(is_symbols.get())), make_int(PyList_GET_SIZE(oos_symbols.get())), lead);

    // every combination backtested on IS and scored
    Ref board = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(combo_list); i++) {
        Ref combo = Ref::hold(PyList_GET_ITEM(combo_list, i));
        Ref s = call_global(cx, st.apply_params, st.original_apply_params, settings, combo);
        Ref res = backtest(cx, exchange, is_symbols.get(), s.get(), is_data.get());
        Ref m = getattr(res, st.metrics);
        // The function is looked up before its arguments are read, as in a Python call expression.
        // The metrics are also read from the result a second time, so a property would run twice:
        // once for the row and once for the score.
        Ref objective = cx.global(st.objective);
        Ref score = call_global(objective, st.original_objective, getattr(res, st.metrics), min_trades);
        Ref entry = require(PyDict_New());
        require_status(PyDict_SetItem(entry.get(), st.params, combo.get()));
        // The row refers to the metrics object itself and not to a copy, so later changes to it
        // would show in the leaderboard.
        require_status(PyDict_SetItem(entry.get(), st.is_metrics, m.get()));
        require_status(PyDict_SetItem(entry.get(), st.score, score.get()));
        require_status(PyList_Append(board.get(), entry.get()));
    }

    // best first, ties in grid order
    sort_leaderboard(st, board.get());
    // Guards the unchecked access below in case the combinations vanished during the run; the
    // error is that of indexing an empty list.
    if (PyList_GET_SIZE(board.get()) == 0) raise(PyExc_IndexError, "list index out of range");
    Ref best = Ref::hold(PyList_GET_ITEM(board.get(), 0));

    // the winner backtested on OOS, when there are OOS slices
    Ref oos_metrics = require(PyDict_New());
    // Without out-of-sample slices the metrics stay an empty dict. print_verdict tests for exactly
    // that and then reports missing data in place of a verdict.
    if (truthy(oos_data)) {
        Ref apply = cx.global(st.apply_params);
        Ref s_best = call_global(apply, st.original_apply_params, settings, getitem(best, st.params));
        Ref res = backtest(cx, exchange, oos_symbols.get(), s_best.get(), oos_data.get());
        oos_metrics = getattr(res, st.metrics);
        expect_result(oos_metrics.get(), &PyDict_Type);
    }

    // the result
    Ref result_cls = cx.global(st.result_cls);
    // n_symbols counts the symbols with enough candles, which may include the regime symbol, so it
    // can be larger than the number traded. best_params and in_sample are the objects of the top
    // leaderboard row.
    return call(result_cls, kw(st.best_params, getitem(best, st.params)), kw(st.in_sample, getitem(best, st.is_metrics)),
                kw(st.out_sample, oos_metrics), kw(st.leaderboard, board),
                kw(st.n_combos, make_int(PyList_GET_SIZE(combo_list))), kw(st.n_symbols, make_int(PyDict_GET_SIZE(data.get()))));
}

constexpr FunctionDef run_optimization_def = def<run_optimization>(
    "run_optimization",
    {{"exchange", "Exchange"},
     {"symbols", "list[str]"},
     {"settings", "Settings"},
     {"total_limit", "int", 1000},
     {"is_frac", "float", 0.7},
     {"lead", "int | None", none},
     {"grid", "dict[str, list] | None", none},
     {"min_trades", "int", 5}},
    "OptimizationResult",
    "Walk-forward grid search: every combination backtested on the in-sample\n"
    "slices, the best one validated on the out-of-sample slices.");

// ---- print_optimization ---------------------------------------------------------------

// The texts joined, each part a str.
Ref join(std::initializer_list<PyObject*> parts) {
    Ref text;
    // The pointers are borrowed, often from temporaries in the caller's argument list. Those live
    // until the end of the full expression, so the list must be used within the call and not
    // stored. An empty list gives a null Ref.
    for (PyObject* p : parts) text = text ? concat(text, p) : Ref::hold(p);
    return text;
}

Ref fmt_cell(Cx& cx, PyObject* metrics, PyObject* key) {
    return call_global(cx, cx.st.fmt, cx.st.original_fmt, metrics, key);
}

// The in-sample leaderboard: the first top_n rows, one column per parameter
// of the winner (`keys`) and four metric columns.
void print_leaderboard(Cx& cx, PyObject* console, PyObject* result, PyObject* keys, PyObject* top_n) {
    State& st = cx.st;
    const Py_ssize_t nkeys = PyList_GET_SIZE(keys);
    Ref right = make_str("right");
    Ref board_len = require(PyLong_FromSsize_t(size_of(getattr(result, st.leaderboard).get())));
    // The smaller of the two counts, for the title only: 27 rows with a top_n of 10 show "10/27",
    // while 4 rows show 4. The rows are cut separately by the slice below, which tolerates a stop
    // past the end.
    Ref shown = compare(board_len, top_n, Py_LT) ? std::move(board_len) : Ref::hold(top_n);
    Ref table_cls = cx.global(st.table_cls);
    Ref title = join({make_str("Grid-Search Liderlik Tablosu (In-Sample) — en iyi ").get(), str_of(shown).get(),
                      make_str("/").get(), str_of(getattr(result, st.n_combos)).get(), make_str(" combo, ").get(),
                      str_of(getattr(result, st.n_symbols)).get(), make_str(" sembol").get()});
    Ref table = call(table_cls, kw(st.title, title));
    call_method(table, st.add_column, make_str("#"), kw(st.justify, right), kw(st.style, make_str("cyan")));
    for (Py_ssize_t i = 0; i < nkeys; i++) call_method(table, st.add_column, PyList_GET_ITEM(keys, i), kw(st.justify, right));
    call_method(table, st.add_column, make_str("IS getiri %"), kw(st.justify, right), kw(st.style, make_str("green")));
    call_method(table, st.add_column, make_str("PF"), kw(st.justify, right));
    call_method(table, st.add_column, make_str("İşlem"), kw(st.justify, right));
    call_method(table, st.add_column, make_str("MaxDD %"), kw(st.justify, right));

    Ref rows = getitem(getattr(result, st.leaderboard), require(PySlice_New(nullptr, top_n, nullptr)));
    Ref it = require(PyObject_GetIter(rows.get()));
    long long position = 0;
    while (Ref row = Ref::steal(PyIter_Next(it.get()))) {
        Ref add_row = getattr(table, st.add_row);
        // One position, nkeys parameters and four metrics, matching the columns added above; the
        // default grid's 3 parameters make 8 cells. A column added there needs a cell here.
        // Entries are null until filled, which the tuple's deallocation tolerates when a cell
        // throws.
        Ref cells = require(PyTuple_New(nkeys + 5));
        PyTuple_SET_ITEM(cells.get(), 0, str_of(make_int(++position)).release());
        // The cells in column order: the parameters are read before the metrics.
        for (Py_ssize_t i = 0; i < nkeys; i++)
            PyTuple_SET_ITEM(cells.get(), i + 1, str_of(getitem(getitem(row, st.params), PyList_GET_ITEM(keys, i))).release());
        Ref m = getitem(row, st.is_metrics);
        PyTuple_SET_ITEM(cells.get(), nkeys + 1, fmt_cell(cx, m.get(), st.total_return_pct).release());
        PyTuple_SET_ITEM(cells.get(), nkeys + 2, fmt_cell(cx, m.get(), st.profit_factor).release());
        // This cell does not go through _fmt: a missing trade count prints as 0, not as a dash.
        PyTuple_SET_ITEM(cells.get(), nkeys + 3, str_of(mapping_get(m, st.num_trades, st.zero)).release());
        PyTuple_SET_ITEM(cells.get(), nkeys + 4, fmt_cell(cx, m.get(), st.max_drawdown_pct).release());
        call_unpacked(add_row.get(), cells.get());
    }
    if (PyErr_Occurred()) throw_error();
    call_method(console, st.print, table);
}

// The winner's metrics in-sample against out-of-sample, then its parameters.
void print_validation(Cx& cx, PyObject* console, PyObject* result) {
    State& st = cx.st;
    Ref right = make_str("right");
    Ref table_cls = cx.global(st.table_cls);
    Ref val = call(table_cls, kw(st.title, make_str("En İyi Parametreler — IS vs OUT-OF-SAMPLE Doğrulama")));
    call_method(val, st.add_column, make_str("Metrik"), kw(st.style, make_str("cyan")));
    call_method(val, st.add_column, make_str("In-Sample"), kw(st.justify, right));
    call_method(val, st.add_column, make_str("Out-of-Sample"), kw(st.justify, right), kw(st.style, make_str("bold")));
    // Each pair is a row label and the key looked up in both metric dicts, printed in this order.
    // The keys are borrowed from the module state, which outlives the call.
    const std::pair<const char*, PyObject*> metrics[] = {
        {"Getiri %", st.total_return_pct}, {"İşlem sayısı", st.num_trades},       {"Kazanma %", st.win_rate},
        {"Profit factor", st.profit_factor}, {"Maks. düşüş %", st.max_drawdown_pct}, {"Sharpe", st.sharpe},
    };
    for (const auto& [label, key] : metrics) {
        Ref add_row = getattr(val, st.add_row);
        Ref fmt_fn = cx.global(st.fmt);
        Ref is_cell = call_global(fmt_fn, st.original_fmt, getattr(result, st.in_sample), key);
        // Read again because the first cell's call may have replaced the global; each cell uses
        // the function in place at its own turn.
        fmt_fn = cx.global(st.fmt);
        Ref oos_cell = call_global(fmt_fn, st.original_fmt, getattr(result, st.out_sample), key);
        call(add_row, make_str(label), is_cell, oos_cell);
    }
    call_method(console, st.print, val);

    Ref print = getattr(console, st.print);
    call(print, concat(make_str("\n[bold]En iyi parametreler:[/] "), str_of(getattr(result, st.best_params))));
}

// The overfitting verdict from the IS and OOS returns, the note for a grid
// that no combination passed, and the block for config.yaml.
void print_verdict(Cx& cx, PyObject* console, PyObject* result) {
    State& st = cx.st;
    Ref zero_float = make_float(0.0);
    // Also used by the last check of this function, after the verdict. That check looks at the
    // first leaderboard row alone, because the rows are sorted best first: if its score is
    // negative infinity, the rows after it scored no better.
    Ref is_ret = mapping_get(getattr(result, st.in_sample), st.total_return_pct, zero_float);
    if (!truthy(getattr(result, st.out_sample))) {
        call_method(console, st.print, make_str("[yellow]OOS dilimi oluşturulamadı (yetersiz veri).[/]"));
    } else {
        Ref oos_ret = mapping_get(getattr(result, st.out_sample), st.total_return_pct, zero_float);
        // The order of the branches matters. With an in-sample return of 10, an out-of-sample
        // return of -1 gets the red warning, 0 or 3 the note (below 10 * 0.4 = 4) and 5 the
        // positive line. With -2 in-sample, a return of 1 still gets the positive line, while -1
        // prints nothing.
        if (holds(oos_ret, st.zero, Py_LT) && holds(is_ret, st.zero, Py_GT))
            call_method(console, st.print,
                        make_str("[bold red]UYARI:[/] OOS getiri NEGATİF ama IS pozitif — güçlü AŞIRI-UYUM işareti. "
                                 "Bu parametrelere güvenmeyin; daha çok sembol/veriyle veya daha dar ızgarayla "
                                 "tekrar deneyin."));
        else if (holds(is_ret, st.zero, Py_GT) &&
                 holds(oos_ret, require(PyNumber_Multiply(is_ret.get(), make_float(0.4).get())), Py_LT))
            call_method(console, st.print,
                        make_str("[yellow]NOT:[/] OOS getiri IS'in epey altında — sağlamlık zayıf olabilir; tek bir "
                                 "parametre setine fazla güvenmeyin."));
        else if (holds(oos_ret, st.zero, Py_GT))
            call_method(console, st.print,
                        make_str("[green]OOS getiri POZİTİF — parametreler görülmeyen veride de tutarlı görünüyor "
                                 "(yine de kâr garantisi DEĞİL).[/]"));
    }

    // no combination had enough trades
    if (holds(is_ret, st.neg_inf, Py_EQ) ||
        holds(getitem(getitem(getattr(result, st.leaderboard), st.zero), st.score), st.neg_inf, Py_EQ))
        call_method(console, st.print,
                    make_str("[yellow]NOT:[/] Hiçbir combo min işlem sayısını geçmedi; sonuçlar güvenilmez. "
                             "total_limit'i artırın veya score_threshold'u düşürün."));

    // the block for config.yaml
    call_method(console, st.print, make_str("\n[bold]config.yaml'a uygulamak için:[/]"));
    Ref print = getattr(console, st.print);
    Ref snippet_fn = cx.global(st.config_snippet);
    Ref snippet = call_global(snippet_fn, st.original_config_snippet, getattr(result, st.best_params));
    call(print, snippet);
}

Ref print_optimization(Cx& cx, PyObject* result, PyObject* /*settings: not read*/, PyObject* console_arg, Int top_n) {
    State& st = cx.st;
    // True when 0 is greater than top_n. A negative value has to be refused because the slice
    // [:top_n] would count it from the end: -1 would show all rows but the last.
    if (compare_size(0, top_n.get()) > 0) raise(PyExc_ValueError, concat(make_str("top_n negatif olamaz: "), str_of(top_n)));
    Ref console = truthy(console_arg) ? Ref::hold(console_arg) : call(cx.global(st.console_cls));

    Ref best = getattr(result, st.best_params);
    // The winner's keys become the parameter columns for all rows, in the order of its dict. The
    // list is a snapshot, so the columns and the cells agree even if the dict is changed while
    // printing.
    Ref keys = PyDict_CheckExact(best.get()) ? require(PyDict_Keys(best.get()))
                                             : require(PySequence_List(call_method(best, st.keys).get()));
    best.reset();

    print_leaderboard(cx, console.get(), result, keys.get(), top_n.get());
    print_validation(cx, console.get(), result);
    print_verdict(cx, console.get(), result);
    return Ref::hold(Py_None);
}
constexpr FunctionDef print_optimization_def = def<print_optimization>(
    "print_optimization",
    {{"result", "OptimizationResult"}, {"settings", "Settings"}, {"console", "Console | None", none}, {"top_n", "int", 10}},
    "None", "Prints the leaderboard + IS/OOS validation + overfitting warning + config block.");

// ---- config_snippet --------------------------------------------------------------------

void add_section(State& st, PyObject* lines, PyObject* head, PyObject* part) {
    // No heading is written for an empty part, so the block does not contain a section without
    // entries.
    if (PyDict_GET_SIZE(part) == 0) return;
    require_status(PyList_Append(lines, head));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // `part` is our own dict: nothing below can change it.
    while (PyDict_Next(part, &pos, &k, &v)) {
        // str() of a key or value may run Python code, so both are held while the line is put
        // together.
        Ref hold_k = Ref::hold(k), hold_v = Ref::hold(v);
        Ref line = join({st.indent, str_of(hold_k).get(), st.colon, str_of(hold_v).get()});
        require_status(PyList_Append(lines, line.get()));
    }
}

// Each parameter is listed under the section whose field set contains it, in the order of
// `params`. For a strategy field a with value 0.6 the text is "strategy:", a newline and "  a:
// 0.6". A name in neither set is left out without an error, unlike in apply_params.
Ref config_snippet(Cx& cx, Dict params) {
    State& st = cx.st;
    Ref strat = select_fields(cx, params, st.strategy_fields);
    Ref risk = select_fields(cx, params, st.risk_fields);
    Ref lines = require(PyList_New(0));
    add_section(st, lines.get(), st.strategy_head, strat.get());
    add_section(st, lines.get(), st.risk_head, risk.get());
    return require(PyUnicode_Join(st.newline, lines.get()));
}

constexpr FunctionDef config_snippet_def = def<config_snippet>(
    "config_snippet", {{"params", "dict"}}, "str",
    "Returns the best parameters as a block that can be pasted into config.yaml.");

// ---- _fmt -----------------------------------------------------------------------------

Ref fmt(Cx& cx, Dict metrics, Str key) {
    State& st = cx.st;
    Ref v = dict_get(metrics, key);
    if (!v || v.get() == Py_None) return Ref::hold(st.dash);
    // Only positive infinity is caught here. Negative infinity goes on to the number format, which
    // writes "-inf" by itself.
    const bool is_inf = PyFloat_CheckExact(v.get()) ? PyFloat_AS_DOUBLE(v.get()) == kInf : holds(v, st.inf, Py_EQ);
    if (is_inf) return Ref::hold(st.inf_text);
    // Float subclasses are included, so a numpy float64 is rounded too: 1.5 becomes "1.50". An int
    // such as 12 is printed as it is.
    if (PyFloat_Check(v.get())) return format(v, st.two_decimals);
    return str_of(v);
}

constexpr FunctionDef fmt_def = def<fmt>("_fmt", {{"metrics", "dict"}, {"key", "str"}}, "str", nullptr);

// ---- the module ---------------------------------------------------------------------------

Ref float_list(std::initializer_list<double> values) {
    Ref list = require(PyList_New(0));
    for (double v : values) require_status(PyList_Append(list.get(), make_float(v).get()));
    return list;
}

// set(cls.__dataclass_fields__.keys())
Ref field_names(PyObject* cls) {
    // The mapping also lists fields with init=False and class variables. Such a name passes the
    // unknown-name test of apply_params and is refused only when the part is rebuilt.
    Ref fields = require(PyObject_GetAttrString(cls, "__dataclass_fields__"));
    Ref keys = require(PyObject_CallMethod(fields.get(), "keys", nullptr));
    return require(PySet_New(keys.get()));
}

// What replace_fields checks: dataclasses.replace and the internals it reads,
// when they are plain Python functions and objects as in CPython's module.
void remember_replace(State& st, PyObject* dataclasses, PyObject* replace) {
    PyObject* g = PyModule_GetDict(dataclasses);
    PyObject* is_instance = PyDict_GetItemWithError(g, st.dc_is_instance);
    if (!is_instance && PyErr_Occurred()) throw_error();
    // Returning early leaves original_replace null, which turns the shortcut off for good;
    // replace_fields then calls whatever `replace` is.
    if (!PyFunction_Check(replace) || !is_instance || !PyFunction_Check(is_instance)) return;
    Slot* slots[] = {&st.fields_attr, &st.classvar, &st.initvar, &st.missing};
    PyObject* names[] = {st.dc_fields, st.dc_classvar, st.dc_initvar, st.dc_missing};
    for (int i = 0; i < 4; i++) {
        Ref v = found(PyDict_GetItemWithError(g, names[i]));
        if (!v) return;
        slots[i]->set(std::move(v));
    }
    // replace_fields passes this object as an attribute name, so it has to be a str.
    if (!PyUnicode_CheckExact(st.fields_attr.get())) return;
    st.no_args.set(require(PyTuple_New(0)));
    st.is_instance_fn.set(Ref::hold(is_instance));
    st.is_instance_code.set(Ref::hold(PyFunction_GET_CODE(is_instance)));
    st.replace_code.set(Ref::hold(PyFunction_GET_CODE(replace)));
    // Set after everything else, so that an early return or an error above cannot leave the
    // shortcut enabled with empty slots.
    st.original_replace.set(Ref::hold(replace));
}

// Fills the namespace from which the functions read their globals, then the state slots. The names
// added here must match the texts of the Name members, because a function finds an import only
// through that lookup.
void exec(PyObject* m, State& st) {
    Ref itertools = import("itertools");
    add(m, "itertools", itertools);
    Ref logging = import("logging");
    add(m, "logging", logging);
    Ref dataclasses = import("dataclasses");
    add(m, "dataclass", require(PyObject_GetAttrString(dataclasses.get(), "dataclass")));
    Ref replace = require(PyObject_GetAttrString(dataclasses.get(), "replace"));
    add(m, "replace", replace);
    add(m, "pd", import("pandas"));
    add(m, "Console", import_from("rich.console", "Console"));
    add(m, "Table", import_from("rich.table", "Table"));
    Ref backtest = import("vantrex.backtest");
    add(m, "_warmup", require(PyObject_GetAttrString(backtest.get(), "_warmup")));
    add(m, "run_backtest", require(PyObject_GetAttrString(backtest.get(), "run_backtest")));
    Ref config = import("vantrex.config");
    Ref risk_config = require(PyObject_GetAttrString(config.get(), "RiskConfig"));
    Ref strategy_config = require(PyObject_GetAttrString(config.get(), "StrategyConfig"));
    add(m, "RiskConfig", risk_config);
    add(m, "Settings", require(PyObject_GetAttrString(config.get(), "Settings")));
    add(m, "StrategyConfig", strategy_config);
    add(m, "Exchange", import_from("vantrex.exchange", "Exchange"));

    add(m, "logger", require(PyObject_CallMethod(logging.get(), "getLogger", "s", "vantrex.optimize")));
    // Three values for each of three parameters make 27 combinations. The last key varies fastest,
    // so the first two are 0.5, 1.5, 2.0 and 0.5, 1.5, 3.0.
    Ref grid = require(PyDict_New());
    require_status(PyDict_SetItemString(grid.get(), "score_threshold", float_list({0.5, 0.6, 0.7}).get()));
    require_status(PyDict_SetItemString(grid.get(), "stop_loss_atr_mult", float_list({1.5, 2.0, 2.5}).get()));
    require_status(PyDict_SetItemString(grid.get(), "take_profit_atr_mult", float_list({2.0, 3.0, 4.0}).get()));
    add(m, "DEFAULT_GRID", grid);
    // Taken from the classes once, at import. These are exact sets, so apply_params can use its
    // short path unless someone replaces them.
    add(m, "_STRATEGY_FIELDS", field_names(strategy_config.get()));
    add(m, "_RISK_FIELDS", field_names(risk_config.get()));
    add(m, "OptimizationResult",
        make_dataclass(m, "OptimizationResult", "Optimization output.",
                       {{"best_params", "dict"},
                        {"in_sample", "dict"},
                        {"out_sample", "dict"},
                        {"leaderboard", "list[dict]"},
                        {"n_combos", "int"},
                        {"n_symbols", "int"}}));

    st.inf.set(make_float(kInf));
    st.neg_inf.set(make_float(-kInf));
    st.zero.set(make_int(0));
    // Uses an interned name, as do the next two steps, so the names of the state must be filled
    // before exec reaches this point.
    st.score_of.set(call(import_from("operator", "itemgetter"), st.score));
    st.original_product.set(require(PyObject_GetAttr(itertools.get(), st.product)));
    remember_replace(st, dataclasses.get(), replace.get());

    st.original_grid_combos.set(add_function(m, st, grid_combos_def));
    st.original_apply_params.set(add_function(m, st, apply_params_def));
    st.original_split_data.set(add_function(m, st, split_data_def));
    st.original_objective.set(add_function(m, st, objective_def));
    // The result is not kept, here and for print_optimization, because no function in the module
    // calls these two through the namespace.
    add_function(m, st, run_optimization_def);
    add_function(m, st, print_optimization_def);
    st.original_config_snippet.set(add_function(m, st, config_snippet_def));
    st.original_fmt.set(add_function(m, st, fmt_def));
}

}  // namespace

PyMODINIT_FUNC PyInit_optimize() {
    return init_module<State, exec>(
        "vantrex.optimize",
        "Walk-forward grid search of strategy and risk parameters with the host's backtest engine.\n\n"
        "run_optimization() backtests every combination of a parameter grid on the in-sample part of\n"
        "each symbol's candles, scores it (objective), validates the best one on the out-of-sample\n"
        "rest and returns an OptimizationResult; print_optimization() prints it as a report with an\n"
        "overfitting verdict and a block for config.yaml.  Places no orders.");
}
