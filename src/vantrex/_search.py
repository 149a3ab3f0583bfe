"""Searches beyond the plain grid: conditions between its keys, random draws.

A grid file's ``constraints:`` are texts such as ``ema_fast < ema_slow``.
They are read by a small parser of our own (a tokenizer and a recursive
descent into a tiny tree), never by ``eval`` or ``ast``: a grid file is
data, and a hostile one must not run code or exhaust the stack.  The
language: numbers (``1``, ``0.5``, ``.5``, ``1e-3``), the grid's keys,
``true``/``false``, parentheses, unary ``-``/``+``, ``+ - * / // %``, the
comparisons ``< <= > >= == !=`` (``1 < a <= 3`` is ``1 < a and a <= 3``),
``and``, ``or``, ``not``.  Arithmetic and ordering take numbers only (a
true/false value is no number here); ``==``/``!=`` compare two numbers or
two true/false values; ``and``/``or``/``not`` take true/false values and
stop as soon as the outcome is known, as in Python.

:func:`plan` picks the combinations of one run: the whole grid or a random
draw, less those a constraint refuses, always in the order
``optimize.grid_combos`` gives them; :func:`handed` hands them to the
optimizer for one run.
"""

from __future__ import annotations

import contextlib
import dataclasses
import keyword
import math
import numbers
import random
import typing

from vantrex import _swap

__all__ = ["Constraint", "MAX_COMBOS", "MAX_DEPTH", "MAX_TEXT", "Plan", "handed", "parse_constraints", "plan"]

#: The longest constraint text read, in characters.
MAX_TEXT = 1000
#: The deepest nesting of parentheses and unary operators in a constraint.
MAX_DEPTH = 100
#: The most combinations one run may hold: more would never finish.  Grids up
#: to this size are enumerated whole; larger ones are only drawn from.
MAX_COMBOS = 1_000_000


# -- reading a constraint --------------------------------------------------------

class _Token(typing.NamedTuple):
    kind: str  # "number", "name", "op" or "end"
    text: str
    column: int  # 1-based


_OPERATORS = ("//", "<=", ">=", "==", "!=", "<", ">", "+", "-", "*", "/", "%", "(", ")")
_WORDS = ("and", "or", "not", "true", "false")
# Characters that are part of Python but not of conditions, with what to write instead.
_REFUSED = {
    "**": "'**' (powers) is not allowed",
    "=": "'=' is no comparison; write '=='",
    "[": "subscripts such as a[0] are not allowed",
    "]": "subscripts such as a[0] are not allowed",
    ".": "attributes such as a.b are not allowed",
    ",": "',' is not allowed (there are no calls or tuples)",
    ";": "';' is not allowed: write one condition per text, or join them with 'and'",
    "'": "texts in quotes are not allowed",
    '"': "texts in quotes are not allowed",
    "&": "write 'and'", "|": "write 'or'", "!": "write 'not'", "~": "write 'not'",
}
_COMPARISONS = ("<", "<=", ">", ">=", "==", "!=")
# Binding strength of the binary operators; 'not' sits between 'and' and the comparisons.
_PRECEDENCE = {"or": 1, "and": 2, **dict.fromkeys(_COMPARISONS, 4),
               "+": 5, "-": 5, "*": 6, "/": 6, "//": 6, "%": 6}
_NOT_LEVEL = 3
_UNARY_LEVEL = 7
# ASCII only: str.isdigit() also takes digits such as '²' that int() refuses.
_DIGITS = frozenset("0123456789")


def _tokens(text: str) -> typing.Iterator[_Token]:
    """The tokens of ``text``, ending with an "end" token; raises _Refused at the
    first character that starts none.  Read as the parser goes, so that the
    fault reported is the first one from the left."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in " \t\r\n":
            i += 1
            continue
        column = i + 1
        if c in _DIGITS or (c == "." and i + 1 < n and text[i + 1] in _DIGITS):
            j = i
            while j < n and text[j] in _DIGITS:
                j += 1
            if j < n and text[j] == ".":
                j += 1
                while j < n and text[j] in _DIGITS:
                    j += 1
            if j < n and text[j] in "eE":
                k = j + 1
                if k < n and text[k] in "+-":
                    k += 1
                if k < n and text[k] in _DIGITS:
                    j = k
                    while j < n and text[j] in _DIGITS:
                        j += 1
            if j < n and (text[j].isalnum() or text[j] in "._"):
                raise _Refused(column, f"malformed number {text[i:j + 1]!r}")
            yield _Token("number", text[i:j], column)
            i = j
        elif c.isascii() and (c.isalpha() or c == "_"):
            j = i + 1
            while j < n and text[j].isascii() and (text[j].isalnum() or text[j] == "_"):
                j += 1
            yield _Token("name", text[i:j], column)
            i = j
        else:
            if text.startswith("**", i):
                raise _Refused(column, _REFUSED["**"])
            op = next((op for op in _OPERATORS if text.startswith(op, i)), None)
            if op is None:
                problem = _REFUSED.get(c, f"unexpected character {c!r}")
                raise _Refused(column, problem)
            yield _Token("op", op, column)
            i += len(op)
    yield _Token("end", "", n + 1)


class _Refused(Exception):
    """A constraint text that is not a condition, at ``column``."""

    def __init__(self, column: int, problem: str) -> None:
        super().__init__(problem)
        self.column = column
        self.problem = problem


class _Failed(Exception):
    """A condition that cannot be worked out on a combination."""


# The tree.  Each node has ``kind``: "number" or "condition" when the parser
# can tell, "value" for a key (its type is known only on a combination).

@dataclasses.dataclass(frozen=True)
class _Constant:
    value: int | float | bool
    kind: str

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> typing.Any:
        return self.value


@dataclasses.dataclass(frozen=True)
class _Key:
    name: str
    kind: typing.ClassVar[str] = "value"

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> typing.Any:
        try:
            return combo[self.name]
        except KeyError:
            raise _Failed(f"the combination has no value for {self.name}") from None


@dataclasses.dataclass(frozen=True)
class _Negated:
    operand: typing.Any
    kind: typing.ClassVar[str] = "number"

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> typing.Any:
        return -_number(self.operand.evaluate(combo), "-", self.operand)


@dataclasses.dataclass(frozen=True)
class _Plus:
    operand: typing.Any
    kind: typing.ClassVar[str] = "number"

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> typing.Any:
        return +_number(self.operand.evaluate(combo), "+", self.operand)


@dataclasses.dataclass(frozen=True)
class _Arithmetic:
    """``first op1 operand1 op2 operand2 ...``, all of one binding strength, left to right."""
    first: typing.Any
    rest: tuple[tuple[str, typing.Any], ...]
    kind: typing.ClassVar[str] = "number"

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> typing.Any:
        value = _number(self.first.evaluate(combo), self.rest[0][0], self.first)
        for op, node in self.rest:
            value = _arithmetic(value, op, _number(node.evaluate(combo), op, node))
        return value


def _arithmetic(value: int | float, op: str, other: int | float) -> int | float:
    if op in ("/", "//", "%") and other == 0:
        raise _Failed(f"division by zero ({_shown(value)} {op} {_shown(other)})")
    try:
        if op == "+":
            return value + other
        if op == "-":
            return value - other
        if op == "*":
            return value * other
        if op == "/":
            return value / other
        if op == "//":
            return value // other
        return value % other
    except OverflowError:  # an int too large to meet a float
        raise _Failed(f"a number too large ({_shown(value)} {op} {_shown(other)})") from None


@dataclasses.dataclass(frozen=True)
class _Comparison:
    """``first op1 operand1 op2 operand2 ...``: each pair compared, as in Python."""
    first: typing.Any
    rest: tuple[tuple[str, typing.Any], ...]
    kind: typing.ClassVar[str] = "condition"

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> bool:
        left_node, left = self.first, self.first.evaluate(combo)
        for op, node in self.rest:
            right = node.evaluate(combo)
            if op in ("==", "!="):
                _comparable(left, right, op, left_node, node)
                holds = (left == right) if op == "==" else (left != right)
            else:
                a, b = _number(left, op, left_node), _number(right, op, node)
                holds = a < b if op == "<" else a <= b if op == "<=" else a > b if op == ">" else a >= b
            if not holds:
                return False
            left_node, left = node, right
        return True


@dataclasses.dataclass(frozen=True)
class _Logic:
    """``operand1 op operand2 op ...`` for one of 'and', 'or'."""
    op: str
    operands: tuple[typing.Any, ...]
    kind: typing.ClassVar[str] = "condition"

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> bool:
        stop = self.op == "or"  # the outcome is known once an operand is this
        for node in self.operands:
            if _truth(node.evaluate(combo), self.op, node) is stop:
                return stop
        return not stop


@dataclasses.dataclass(frozen=True)
class _Not:
    operand: typing.Any
    kind: typing.ClassVar[str] = "condition"

    def evaluate(self, combo: typing.Mapping[str, typing.Any]) -> bool:
        return not _truth(self.operand.evaluate(combo), "not", self.operand)


def _shown(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _what(node: typing.Any, value: object) -> str:
    """``value`` as a message says it, with its key when a key gave it."""
    if value is None:
        said = "None"
    elif isinstance(value, bool):
        said = "true" if value else "false"
    elif isinstance(value, str):
        said = f"the text {_shown(value)}"
    elif isinstance(value, numbers.Real):
        said = f"the number {_shown(value)}"
    else:
        said = f"{_shown(value)} ({type(value).__name__})"
    return f"{node.name} is {said}" if isinstance(node, _Key) else f"got {said}"


def _number(value: typing.Any, op: str, node: typing.Any) -> int | float:
    if isinstance(value, numbers.Real) and not isinstance(value, bool):  # numpy's numbers too
        return value
    raise _Failed(f"'{op}' needs numbers, but {_what(node, value)}")


def _truth(value: typing.Any, op: str, node: typing.Any) -> bool:
    if isinstance(value, bool):
        return value
    raise _Failed(f"'{op}' needs true or false, but {_what(node, value)}")


def _comparable(left: typing.Any, right: typing.Any, op: str, left_node: typing.Any, right_node: typing.Any) -> None:
    for value, node in ((left, left_node), (right, right_node)):
        if not isinstance(value, numbers.Real):  # bool included
            raise _Failed(f"'{op}' compares numbers or true/false values, but {_what(node, value)}")
    if isinstance(left, bool) != isinstance(right, bool):
        raise _Failed(f"'{op}' compares a number with true/false "
                      f"({_what(left_node, left)}; {_what(right_node, right)})")


class _Parser:
    """Recursive descent over the tokens: precedence climbing for the binary
    operators, so a parenthesis costs two frames and nesting is bounded by
    MAX_DEPTH, not by the interpreter's stack."""

    def __init__(self, text: str, keys: typing.Collection[str] | None) -> None:
        self.tokens = _tokens(text)
        self.current: _Token | None = None  # read when first looked at
        self.depth = 0
        self.keys = keys
        self.names: dict[str, None] = {}  # in order of first use

    def parse(self) -> typing.Any:
        token = self.peek()
        if token.kind == "end":
            raise _Refused(1, "is empty")
        tree = self.binary(1)
        end = self.peek()
        if end.kind != "end":
            problem = "unbalanced ')'" if end.text == ")" else f"unexpected {_said(end)} after a complete condition"
            raise _Refused(end.column, problem)
        if not isinstance(tree, (_Comparison, _Logic, _Not)):
            raise _Refused(token.column, "is not a condition (write a comparison such as a < b, "
                                         "or join conditions with and, or, not)")
        return tree

    def peek(self) -> _Token:
        if self.current is None:
            self.current = next(self.tokens)
        return self.current

    def take(self) -> _Token:
        token = self.peek()
        if token.kind != "end":
            self.current = None
        return token

    def binary(self, level: int) -> typing.Any:
        """The expression whose binary operators bind at least as strongly as ``level``."""
        left = self.prefix(level)
        made = None  # the node this loop built last, which an operator of its strength extends
        while True:
            token = self.peek()
            op = token.text if token.kind in ("op", "name") else None
            strength = _PRECEDENCE.get(op)
            if strength is None or strength < level:
                return left
            self.take()
            right = self.binary(strength + 1)
            extend = made is left and _PRECEDENCE[getattr(left, "op", None) or left.rest[0][0]] == strength
            if extend and op in _COMPARISONS:  # a chain: the new operand meets the last one
                self.check_operands(op, token, left.rest[-1][1], right)
            else:
                self.check_operands(op, token, left, right)
            if extend:
                left = (dataclasses.replace(left, operands=left.operands + (right,)) if op in ("and", "or")
                        else dataclasses.replace(left, rest=left.rest + ((op, right),)))
            elif op in ("and", "or"):
                left = _Logic(op, (left, right))
            elif op in _COMPARISONS:
                left = _Comparison(left, ((op, right),))
            else:
                left = _Arithmetic(left, ((op, right),))
            made = left

    def prefix(self, level: int) -> typing.Any:
        """A number, a key, true/false, a parenthesis, or a unary operator and its operand."""
        token = self.take()
        if token.kind == "number":
            value = float(token.text) if any(c in token.text for c in ".eE") else int(token.text)
            return self.postfix(_Constant(value, "number"))
        if token.kind == "name":
            if token.text in ("true", "false"):
                return self.postfix(_Constant(token.text == "true", "condition"))
            if token.text == "not":
                if level > _NOT_LEVEL:
                    raise _Refused(token.column, "'not' must start a condition; put it in parentheses")
                operand = self.nested(token, lambda: self.binary(_NOT_LEVEL))
                self.check_operands("not", token, operand)
                return _Not(operand)
            if token.text in _WORDS:
                raise _Refused(token.column, f"'{token.text}' needs a condition before it")
            return self.key(token)
        if token.text in ("-", "+"):
            operand = self.nested(token, lambda: self.prefix(_UNARY_LEVEL))
            self.check_operands(token.text, token, operand)
            return _Negated(operand) if token.text == "-" else _Plus(operand)
        if token.text == "(":
            inner = self.nested(token, lambda: self.binary(1))
            close = self.take()
            if close.text != ")":
                problem = ("unbalanced '(': no ')' closes it" if close.kind == "end"
                           else f"expected ')' but found {_said(close)}")
                raise _Refused(token.column if close.kind == "end" else close.column, problem)
            return self.postfix(inner)
        what = "the text ends" if token.kind == "end" else f"found {_said(token)}"
        if token.text == ")":
            what = "found an unbalanced ')'"
        raise _Refused(token.column, f"expected a number, a key or '(' but {what}")

    def postfix(self, node: typing.Any) -> typing.Any:
        # '(' right after a value would be a call.
        following = self.peek()
        if following.text == "(" and following.kind == "op":
            raise _Refused(following.column, "calls such as f(x) are not allowed")
        return node

    def nested(self, token: _Token, parse: typing.Callable[[], typing.Any]) -> typing.Any:
        self.depth += 1
        if self.depth > MAX_DEPTH:
            raise _Refused(token.column, f"nested more than {MAX_DEPTH} levels deep")
        try:
            return parse()
        finally:
            self.depth -= 1

    def key(self, token: _Token) -> _Key:
        name = token.text
        known = self.keys is None or name in self.keys
        if not known and keyword.iskeyword(name):
            hint = "; write true or false" if name in ("True", "False") else ""
            raise _Refused(token.column, f"'{name}' is not part of a condition{hint}")
        self.postfix(None)  # f(x) is refused as a call, whatever f is
        if not known:
            raise _Refused(token.column, _unknown(name, self.keys))
        self.names.setdefault(name)
        return _Key(name)

    @staticmethod
    def check_operands(op: str, token: _Token, *operands: typing.Any) -> None:
        # What can be told from the text alone; a key's type is known only on a combination.
        kinds = {node.kind for node in operands}
        if op in ("and", "or", "not"):
            if "number" in kinds:
                raise _Refused(token.column, f"'{op}' needs conditions, not numbers")
        elif op in ("==", "!="):
            if kinds == {"number", "condition"}:
                raise _Refused(token.column, f"'{op}' compares a number with a condition")
        elif "condition" in kinds:
            raise _Refused(token.column, f"'{op}' needs numbers, not a condition")


def _said(token: _Token) -> str:
    if token.kind == "end":
        return "the end of the text"
    return f"{token.kind} {token.text!r}" if token.kind != "op" else repr(token.text)


def _unknown(name: str, keys: typing.Iterable[str]) -> str:
    return f"unknown name {name!r} (the grid's keys are: {', '.join(keys)})"


def _quoted(text: str) -> str:
    return repr(text) if len(text) <= 80 else repr(text[:77] + "...")


class Constraint:
    """One condition between the keys of a grid, read from ``text``.

    ``names`` are the keys it uses, in order of first use.  With ``keys``,
    any other name is refused.  Raises ValueError, naming the text and the
    1-based column, for anything that is not a condition of the language.
    """

    __slots__ = ("text", "names", "_tree")

    def __init__(self, text: str, keys: typing.Iterable[str] | None = None) -> None:
        if not isinstance(text, str):
            raise TypeError(f"a constraint must be a text, got {type(text).__name__}")
        if len(text) > MAX_TEXT:
            raise ValueError(f"constraint {_quoted(text)}: longer than {MAX_TEXT:,} characters")
        try:
            parser = _Parser(text, None if keys is None else list(keys))
            tree = parser.parse()
        except _Refused as e:
            raise ValueError(f"constraint {_quoted(text)}, column {e.column}: {e.problem}") from None
        self.text = text
        self.names = tuple(parser.names)
        self._tree = tree

    def holds(self, combo: typing.Mapping[str, typing.Any]) -> bool:
        """Whether the combination (key -> value) meets the condition.

        Raises ValueError, naming the constraint and the combination, when a
        value is of the wrong type (None or a text where a number is needed,
        a number where true/false is) or a divisor is zero.
        """
        try:
            return self._tree.evaluate(combo)
        except _Failed as e:
            raise ValueError(f"constraint {_quoted(self.text)} on the combination {_shown_combo(combo)}: "
                             f"{e}") from None

    def __repr__(self) -> str:
        return f"Constraint({self.text!r})"


def _shown_combo(combo: typing.Mapping[str, typing.Any]) -> str:
    text = repr(dict(combo))
    return text if len(text) <= 400 else text[:397] + "..."


def parse_constraints(texts: typing.Iterable[str], keys: typing.Iterable[str]) -> list[Constraint]:
    """The :class:`Constraint` of each text, in order; every name must be one of ``keys``."""
    if isinstance(texts, str):
        raise TypeError("texts must be a list of constraint texts, not one text")
    keys = list(keys)
    return [Constraint(text, keys) for text in texts]


# -- picking the combinations of a run ----------------------------------------------

@dataclasses.dataclass(frozen=True)
class Plan:
    """The combinations of one run, in grid order.

    ``size`` is the grid's number of combinations and ``removed`` how many
    of them the constraints took out; for a draw from a grid larger than
    :data:`MAX_COMBOS` it counts only the combinations drawn (each once)
    that a constraint refused, not the whole grid.  ``seed`` repeats a
    random draw; it is None when the run holds every allowed combination.
    """

    combos: list[dict[str, typing.Any]]
    size: int
    removed: int
    seed: int | None
    trials: int | None


def plan(grid: typing.Mapping[str, typing.Sequence[typing.Any]],
         constraints: typing.Iterable[str | Constraint] = (),
         trials: int | None = None, seed: int | None = None) -> Plan:
    """The combinations of ``grid`` (key -> candidates) that meet every constraint
    (texts or :class:`Constraint`), or ``trials`` of them drawn at random.

    The draw is uniform over the allowed combinations, without repeats, and
    ``random.Random(seed)`` makes it; without ``seed`` a fresh one is drawn
    and recorded in the plan.  When ``trials`` is at least the number
    allowed, the plan holds all of them.  Raises ValueError for a name that
    is not a key of the grid, a whole-grid run of more than
    :data:`MAX_COMBOS` combinations, and when the constraints leave nothing.
    """
    keys = list(grid)
    pools = [tuple(grid[key]) for key in keys]
    if trials is not None:
        if not isinstance(trials, int) or isinstance(trials, bool):
            raise TypeError(f"trials must be an integer or None, got {type(trials).__name__}")
        if trials < 1:
            raise ValueError(f"trials must be at least 1, got {trials}")
    if seed is not None and (not isinstance(seed, int) or isinstance(seed, bool)):
        raise TypeError(f"seed must be an integer or None, got {type(seed).__name__}")
    if isinstance(constraints, str):
        raise TypeError("constraints must be a list of constraint texts, not one text")
    checks = []
    for c in constraints:
        c = c if isinstance(c, Constraint) else Constraint(c, keys)
        for name in c.names:
            if name not in grid:
                raise ValueError(f"constraint {_quoted(c.text)}: {_unknown(name, keys)}")
        checks.append(c)
    for key, pool in zip(keys, pools):
        if not pool:
            raise ValueError(f"the grid has no combinations: {key} has no candidate values")
    size = math.prod(len(pool) for pool in pools)

    def combo(index: int) -> dict[str, typing.Any]:
        return _decode(index, keys, pools)

    def allowed(c: dict[str, typing.Any]) -> bool:
        return all(check.holds(c) for check in checks)

    if size <= MAX_COMBOS:
        return _plan_enumerated(size, combo, allowed, bool(checks), trials, seed)
    if trials is None:
        raise ValueError(f"the grid has {size:,} combinations, more than the {MAX_COMBOS:,} one run "
                         "can go through; draw some of them at random (trials) or narrow the grid")
    if trials > MAX_COMBOS:
        raise ValueError(f"{trials:,} trials are more than the {MAX_COMBOS:,} combinations one run "
                         "can go through")
    return _plan_drawn(size, combo, allowed, trials, seed)


def _decode(index: int, keys: list[str], pools: list[tuple[typing.Any, ...]]) -> dict[str, typing.Any]:
    """Combination number ``index`` of the grid, in grid order: mixed radix with
    the last key as the fastest digit, as itertools.product counts."""
    values = [None] * len(pools)
    for i in range(len(pools) - 1, -1, -1):
        index, digit = divmod(index, len(pools[i]))
        values[i] = pools[i][digit]
    return dict(zip(keys, values))


def _fresh_seed(seed: int | None) -> int:
    return random.SystemRandom().randrange(2**32) if seed is None else seed


def _plan_enumerated(size, combo, allowed, constrained, trials, seed) -> Plan:
    if not constrained:
        indices: typing.Sequence[int] = range(size)
    else:
        indices = [i for i in range(size) if allowed(combo(i))]
    removed = size - len(indices)
    if not indices:
        raise _nothing_left(size)
    if trials is None or trials >= len(indices):
        return Plan([combo(i) for i in indices], size, removed, None, trials)
    seed = _fresh_seed(seed)
    chosen = sorted(random.Random(seed).sample(indices, trials))
    return Plan([combo(i) for i in chosen], size, removed, seed, trials)


#: Draws a random search may make per trial asked for before it gives up on
#: constraints that refuse nearly everything.
_DRAWS_PER_TRIAL = 100
_MIN_DRAWS = 1_000_000


def _plan_drawn(size, combo, allowed, trials, seed) -> Plan:
    # Rejection sampling: distinct indices drawn uniformly, the refused ones
    # set aside, until enough are kept: a uniform draw from the allowed ones.
    seed = _fresh_seed(seed)
    rng = random.Random(seed)
    kept: list[int] = []
    seen: set[int] = set()
    draws = max(_DRAWS_PER_TRIAL * trials, _MIN_DRAWS)
    for _ in range(draws):
        index = rng.randrange(size)
        if index in seen:
            continue
        seen.add(index)
        if allowed(combo(index)):
            kept.append(index)
            if len(kept) == trials:
                break
    else:
        if not kept:
            raise ValueError(f"the constraints remove every combination drawn: all {len(seen):,} "
                             f"drawn at random from the grid's {size:,}")
        raise ValueError(f"the constraints let only {len(kept):,} of {len(seen):,} combinations drawn at "
                         f"random through, fewer than the {trials:,} trials asked for; ask for fewer "
                         "or loosen them")
    kept.sort()
    return Plan([combo(i) for i in kept], size, len(seen) - len(kept), seed, trials)


def _nothing_left(size: int) -> ValueError:
    return ValueError(f"the constraints remove every combination of the grid (all {size:,})")


# -- handing them to the optimizer -----------------------------------------------------

@contextlib.contextmanager
def handed(module: typing.Any, combos: typing.Iterable[dict[str, typing.Any]]) -> typing.Iterator[None]:
    """Within the block, ``module.grid_combos(grid)`` returns ``list(combos)`` (the
    same dict objects) on this thread, so one run of ``module.run_optimization``
    goes through exactly these combinations; other threads keep the real one."""
    combos = list(combos)

    def grid_combos(grid: typing.Any) -> list[dict[str, typing.Any]]:
        return list(combos)

    with _swap.swapped(module, "grid_combos", grid_combos):
        yield
