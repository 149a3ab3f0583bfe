"""vantrex._search: the constraint language, the plan of a run's combinations
(the whole grid or a random draw) and handing them to the real optimizer."""

from __future__ import annotations

import threading

import pytest

from vantrex import _search, optimize
from vantrex._search import Constraint, Plan, handed, parse_constraints, plan
from vantrex.config import Settings
from vantrex.exchange import Exchange

KEYS = ["a", "b", "c", "on", "pool", "iv"]
COMBO = {"a": 2, "b": 3.5, "c": 0, "on": True, "pool": None, "iv": "15m"}


# -- the language ----------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("a < b", True), ("a > b", False), ("a <= 2", True), ("a >= 2.0", True), ("a == 2", True), ("a != 2", False),
    ("1 < a <= 3", True), ("1 < a < 2", False), ("c < a < b < 4", True), ("b > a > c >= 0", True),
    ("a + b * 2 == 9", True), ("(a + b) * 2 == 11", True), ("a - 1 - 1 == 0", True), ("a - (1 - 1) == 2", True),
    ("a / 4 == 0.5", True), ("7 // a == 3", True), ("7 % a == 1", True), ("-7 // a == -4", True),
    ("-a < 0", True), ("+a == 2", True), ("- -a == 2", True), ("-(a - 3) == 1", True),
    ("1 < 2 == 2", True),  # a chain: 1 < 2 and 2 == 2, not (1 < 2) == 2
    (".5 < 1e-3", False), ("1e3 == 1000", True), ("0.5 * 4 == a", True), ("1E+1 == 10", True), ("2.e0 == a", True),
    ("not a > b", True), ("not not a > b", False), ("a < b and b < 4", True), ("a > b or b < 4", True),
    ("a > b or b > 4 or c == 0", True), ("a < b and b < 3 and c == 0", False),
    ("a > b and b < 4 or c == 0", True), ("a > b and (b < 4 or c == 0)", False),  # 'and' binds tighter
    ("not a > b and c > 0", False), ("on and a < b", True), ("not on", False), ("on == true", True),
    ("on != false", True), ("(a < b) == (b < a)", False), ("true or a / c > 0", True),  # stops before dividing
    ("c != 0 and a / c > 1", False), ("a < b\nand\tb < 4", True),
])
def test_accepted_conditions(text, expected):
    assert Constraint(text, KEYS).holds(COMBO) is expected


@pytest.mark.parametrize("text, column, fragment", [
    ("", 1, "is empty"), ("   ", 1, "is empty"),
    ("zz < 1", 1, "unknown name 'zz' (the grid's keys are: a, b, c, on, pool, iv)"),
    ("a < 1 and emafast > 2", 11, "unknown name 'emafast'"),
    ("f(a) < 1", 2, "calls such as f(x) are not allowed"), ("a(b) < 1", 2, "calls"), ("(a)(b) < 1", 4, "calls"),
    ("a.b < 1", 2, "attributes such as a.b are not allowed"), ("a.real < 1", 2, "attributes"),
    ("a[0] < 1", 2, "subscripts such as a[0] are not allowed"), ("a < [1]", 5, "subscripts"),
    ("iv == '15m'", 7, "texts in quotes are not allowed"), ('iv == "15m"', 7, "texts in quotes"),
    ("a ** 2 > 1", 3, "'**' (powers) is not allowed"),
    ("lambda: 1", 1, "'lambda' is not part of a condition"), ("a < 1 if b else 2", 7, "unexpected name 'if'"),
    ("a = 1", 3, "'=' is no comparison; write '=='"), ("a < 1; b < 2", 6, "';' is not allowed"),
    ("a < 1, b < 2", 6, "','"), ("a < 1 $", 7, "unexpected character '$'"), ("a < é", 5, "unexpected character"),
    ("a < ²", 5, "unexpected character '²'"), ("a < 1²", 5, "malformed number"),
    ("a < 1 && b < 2", 7, "write 'and'"), ("!(a < 1)", 1, "write 'not'"),
    ("(a < 1", 1, "unbalanced '(': no ')' closes it"), ("((a < 1)", 1, "unbalanced '('"),
    ("a < 1)", 6, "unbalanced ')'"), ("()", 2, "unbalanced ')'"), ("(a < 1 b)", 8, "expected ')' but found name 'b'"),
    ("a < 1 b", 7, "unexpected name 'b' after a complete condition"), ("a < b 3", 7, "unexpected number '3'"),
    ("a < b <", 8, "but the text ends"), ("a < 1 or", 9, "but the text ends"), ("not", 4, "but the text ends"),
    ("and a < 1", 1, "'and' needs a condition before it"), ("1e < a", 1, "malformed number '1e'"),
    ("1.2.3 < a", 1, "malformed number"), ("1_000 < a", 1, "malformed number"), ("2x < a", 1, "malformed number"),
    ("a + 1", 1, "is not a condition"), ("a", 1, "is not a condition"), ("(a)", 1, "is not a condition"),
    ("true", 1, "is not a condition"), ("-a", 1, "is not a condition"),
    ("a < not b", 5, "'not' must start a condition; put it in parentheses"),
    ("True or a < 1", 1, "'True' is not part of a condition; write true or false"),
    ("a < -true", 5, "'-' needs numbers, not a condition"), ("(a < b) + 1", 9, "'+' needs numbers, not a condition"),
    ("(a < b) < 1", 9, "'<' needs numbers"), ("1 < a < (b < 4)", 7, "'<' needs numbers"),
    ("3 and a < 1", 3, "'and' needs conditions, not numbers"), ("not a + 1", 1, "'not' needs conditions"),
    ("(a < b) == 1", 9, "'==' compares a number with a condition"),
])
def test_refused_texts(text, column, fragment):
    with pytest.raises(ValueError) as e:
        Constraint(text, KEYS)
    assert str(e.value).startswith(f"constraint {text!r}, column {column}: ")
    assert fragment in str(e.value)


@pytest.mark.parametrize("text, combo, fragment", [
    ("pool < 3", {"pool": None}, "'<' needs numbers, but pool is None"),
    ("pool + 1 > 3", {"pool": None}, "'+' needs numbers, but pool is None"),
    ("-iv < 3", {"iv": "15m"}, "'-' needs numbers, but iv is the text '15m'"),
    ("iv == 1", {"iv": "15m"}, "'==' compares numbers or true/false values, but iv is the text '15m'"),
    ("a / c > 1", {"a": 2, "c": 0}, "division by zero (2 / 0)"),
    ("a // c > 1", {"a": 2, "c": 0.0}, "division by zero"), ("a % c > 1", {"a": 2, "c": 0}, "division by zero"),
    ("a / (c - c) > 1", {"a": 2, "c": 5}, "division by zero"),
    # true/false is no number here: a bool setting is compared, not counted.
    ("on + 1 > 1", {"on": True}, "'+' needs numbers, but on is true"),
    ("on < 1", {"on": False}, "'<' needs numbers, but on is false"),
    ("on == 1", {"on": True}, "'==' compares a number with true/false"),
    ("a == true", {"a": 1}, "'==' compares a number with true/false"),
    ("a and b < 1", {"a": 1, "b": 0}, "'and' needs true or false, but a is the number 1"),
    ("not a", {"a": 0}, "'not' needs true or false, but a is the number 0"),
    ("a < 1", {"b": 0}, "the combination has no value for a"),
    ("a * 1.5 > 1", {"a": 10 ** 400}, "a number too large"),
    ("a < 1", {"a": [1]}, "a is [1] (list)"),
])
def test_conditions_that_cannot_be_worked_out_name_the_combination(text, combo, fragment):
    with pytest.raises(ValueError) as e:
        Constraint(text).holds(combo)
    assert str(e.value).startswith(f"constraint {text!r} on the combination {combo!r}"[:200])
    assert fragment in str(e.value)


def test_hostile_texts_are_refused_before_they_reach_the_stack():
    with pytest.raises(ValueError, match="longer than 1,000 characters"):
        Constraint("(" * 10_000 + "a < 1" + ")" * 10_000, ["a"])
    deep = _search.MAX_DEPTH
    for opener, closer in (("(", ")"), ("-", ""), ("not (", ")")):
        with pytest.raises(ValueError, match=f"nested more than {deep} levels deep"):
            Constraint(opener * (deep + 1) + "a" + closer * (deep + 1) + " < 1", ["a"])
    assert Constraint("(" * deep + "a < 1" + ")" * deep, ["a"]).holds({"a": 0})
    assert Constraint("-" * deep + "a < 1", ["a"]).holds({"a": 0})
    assert Constraint("not " * (deep - 1) + "a < 1", ["a"]).holds({"a": 5})
    # Long flat chains are no nesting: they are read and worked out in a loop.
    assert Constraint("+".join(["a"] * 300) + " == 300", ["a"]).holds({"a": 1})
    assert Constraint(" or ".join(["a>1"] * 130), ["a"]).holds({"a": 2})


def test_constraint_attributes_and_parse_constraints():
    c = Constraint("b < a + b and 1 < a", ["a", "b"])
    assert c.text == "b < a + b and 1 < a" and c.names == ("b", "a")  # first use, once each
    assert Constraint("1 < 2").names == ()
    got = parse_constraints(["a < b", "b < 3"], iter(["a", "b"]))
    assert [c.text for c in got] == ["a < b", "b < 3"]
    with pytest.raises(TypeError, match="not one text"):
        parse_constraints("a < b", ["a", "b"])
    with pytest.raises(TypeError, match="must be a text, got int"):
        parse_constraints([3], ["a"])
    with pytest.raises(ValueError, match="unknown name 'c'"):
        parse_constraints(["a < b", "c < 1"], ["a", "b"])


# -- the plan -------------------------------------------------------------------

GRIDS = [
    {"a": [1, 2, 3]},
    {"a": [7]},
    {"a": [1, 2], "b": ["x", "y", "z"]},
    {"a": [1], "b": [10, 20, 30], "c": [0.5, 1.5]},
    {"d": [True, False], "a": [5], "c": [None, 3], "b": [1, 2, 3]},
]


@pytest.mark.parametrize("grid", GRIDS)
def test_decoding_gives_the_optimizers_product(grid):
    expected = optimize.grid_combos(grid)
    keys, pools = list(grid), [tuple(v) for v in grid.values()]
    assert [_search._decode(i, keys, pools) for i in range(len(expected))] == expected
    whole = plan(grid)
    assert whole.combos == expected and [list(c) for c in whole.combos] == [keys] * len(expected)
    assert (whole.size, whole.removed, whole.seed, whole.trials) == (len(expected), 0, None, None)


@pytest.fixture
def grid():
    """5 * 6 * 4 = 120 combinations, about half refused by CONSTRAINTS."""
    return {"ema_fast": [5, 8, 12, 20, 26], "ema_slow": [10, 20, 26, 30, 40, 50], "tp": [1.0, 2.0, 3.0, 4.0]}


CONSTRAINTS = ["ema_fast < ema_slow", "tp >= 2 * ema_fast / ema_slow"]


def allowed(grid, texts=CONSTRAINTS):
    checks = parse_constraints(texts, grid)
    return [c for c in optimize.grid_combos(grid) if all(k.holds(c) for k in checks)]


def test_constraints_remove_exactly_what_they_refuse(grid):
    expected = allowed(grid)
    got = plan(grid, CONSTRAINTS)
    assert got == Plan(expected, 120, 120 - len(expected), None, None)
    assert 0 < len(expected) < 120
    # Already read constraints are taken as they are.
    assert plan(grid, parse_constraints(CONSTRAINTS, grid)).combos == expected


def test_a_draw_is_reproducible_distinct_allowed_and_in_grid_order(grid):
    everything = allowed(grid)
    first = plan(grid, CONSTRAINTS, trials=10, seed=42)
    assert first == plan(grid, CONSTRAINTS, trials=10, seed=42)
    assert (first.size, first.removed, first.seed, first.trials) == (120, 120 - len(everything), 42, 10)
    assert len(first.combos) == 10
    positions = [everything.index(c) for c in first.combos]
    assert positions == sorted(set(positions))  # distinct, allowed, in grid order
    draws = {tuple(tuple(c.values()) for c in plan(grid, CONSTRAINTS, trials=10, seed=s).combos) for s in range(5)}
    assert len(draws) == 5


def test_a_draw_without_a_seed_records_the_one_it_used(grid):
    drawn = plan(grid, trials=7)
    assert isinstance(drawn.seed, int) and 0 <= drawn.seed < 2**32
    assert plan(grid, trials=7, seed=drawn.seed).combos == drawn.combos


@pytest.mark.parametrize("extra", [0, 1, 1000])
def test_asking_for_as_many_as_allowed_gives_the_whole_grid(grid, extra):
    everything = allowed(grid)
    got = plan(grid, CONSTRAINTS, trials=len(everything) + extra, seed=5)
    assert got == Plan(everything, 120, 120 - len(everything), None, len(everything) + extra)


def test_each_plan_makes_new_dicts(grid):
    first, second = plan(grid).combos, plan(grid).combos
    assert first == second and all(a is not b for a, b in zip(first, second))
    assert len({id(c) for c in first}) == len(first)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"constraints": ["ema_fast > 100"]}, ValueError,
     r"^the constraints remove every combination of the grid \(all 120\)$"),
    ({"constraints": ["ema_fast > 100"], "trials": 3}, ValueError, "remove every combination of the grid"),
    ({"constraints": ["emafast < 3"]}, ValueError, r"column 1: unknown name 'emafast' \(the grid's keys are: "
                                                   r"ema_fast, ema_slow, tp\)"),
    ({"constraints": [Constraint("sl < tp")]}, ValueError,
     r"^constraint 'sl < tp': unknown name 'sl' \(the grid's keys are: ema_fast, ema_slow, tp\)$"),
    ({"constraints": "ema_fast < ema_slow"}, TypeError, "not one text"),
    ({"trials": 0}, ValueError, "trials must be at least 1, got 0"),
    ({"trials": True}, TypeError, "trials must be an integer or None, got bool"),
    ({"trials": 2.0}, TypeError, "trials must be an integer or None, got float"),
    ({"trials": 2, "seed": "7"}, TypeError, "seed must be an integer or None, got str"),
])
def test_plan_refuses(grid, kwargs, error, message):
    with pytest.raises(error, match=message):
        plan(grid, **kwargs)


def test_a_key_without_candidates_is_refused():
    with pytest.raises(ValueError, match="the grid has no combinations: b has no candidate values"):
        plan({"a": [1], "b": []})


HUGE = {"a": list(range(1000)), "b": list(range(1000)), "c": list(range(1001))}  # 1,001,000,000


def test_a_huge_grid_is_drawn_from_without_being_enumerated():
    got = plan(HUGE, ["a < b", "b < c"], trials=50, seed=3)
    assert got == plan(HUGE, ["a < b", "b < c"], trials=50, seed=3)
    assert got.size == 1_001_000_000 and got.seed == 3 and len(got.combos) == 50
    assert all(c["a"] < c["b"] < c["c"] for c in got.combos)
    order = [(c["a"], c["b"], c["c"]) for c in got.combos]
    assert order == sorted(set(order))
    # About 5 of 6 draws fail a constraint; removed counts them, not the grid's.
    assert 100 < got.removed < 600
    assert plan(HUGE, trials=5, seed=1).removed == 0


def test_a_huge_grid_is_not_run_whole():
    with pytest.raises(ValueError, match="1,001,000,000 combinations, more than the 1,000,000 one run"):
        plan(HUGE)
    with pytest.raises(ValueError, match="more than the 1,000,000"):
        plan(HUGE, trials=1_000_001)


def test_a_huge_grid_whose_constraints_refuse_everything_stops(monkeypatch):
    monkeypatch.setattr(_search, "_MIN_DRAWS", 2000)
    with pytest.raises(ValueError, match="the constraints remove every combination drawn: all 2,000 drawn"):
        plan(HUGE, ["a > 5000"], trials=3, seed=1)
    with pytest.raises(ValueError, match="let only .* fewer than the 3 trials"):
        plan(HUGE, ["a == 0"], trials=3, seed=1)  # 1 in 1000 allowed: 2 or so found


def test_a_grid_at_the_limit_is_enumerated():
    grid = {"a": list(range(1000)), "b": list(range(1000))}
    got = plan(grid, ["a == b"], trials=5, seed=9)
    assert got.removed == 999_000 and all(c["a"] == c["b"] for c in got.combos)


# -- handing the combinations to the optimizer ------------------------------------

RUN_GRID = {"score_threshold": [0.5, 0.6, 0.7], "take_profit_atr_mult": [2.0, 3.0, 4.0],
            "stop_loss_atr_mult": [1.5, 2.5]}


def test_the_optimizer_runs_exactly_the_handed_combinations():
    drawn = plan(RUN_GRID, ["take_profit_atr_mult >= 1.5 * stop_loss_atr_mult"], trials=4, seed=11)
    original = optimize.grid_combos
    seen_elsewhere = []
    with handed(optimize, drawn.combos):
        thread = threading.Thread(target=lambda: seen_elsewhere.append(optimize.grid_combos(RUN_GRID)))
        thread.start()
        thread.join()
        assert optimize.grid_combos(RUN_GRID) == drawn.combos
        result = optimize.run_optimization(Exchange(), ["BTCUSDT", "ETHUSDT"], Settings(), total_limit=300,
                                           grid=RUN_GRID)
    assert optimize.grid_combos is original
    assert seen_elsewhere == [original(RUN_GRID)] and len(seen_elsewhere[0]) == 18
    assert result.n_combos == 4
    board = [row["params"] for row in result.leaderboard]
    assert sorted(map(repr, board)) == sorted(map(repr, drawn.combos))
    assert any(result.best_params is c for c in drawn.combos)


def test_the_original_is_back_after_an_exception():
    original = optimize.grid_combos
    with pytest.raises(KeyError):
        with handed(optimize, [{"a": 1}]):
            assert optimize.grid_combos({"a": [1, 2]}) == [{"a": 1}]
            raise KeyError("inside")
    assert optimize.grid_combos is original


def test_each_call_gets_its_own_list_of_the_same_dicts():
    combos = [{"a": 1}, {"a": 2}]
    with handed(optimize, iter(combos)):  # read once, when the block starts
        first = optimize.grid_combos({})
        first.clear()  # a caller's change to its list reaches no other call
        second = optimize.grid_combos({})
    assert second == combos and all(x is y for x, y in zip(second, combos))
