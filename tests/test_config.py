"""vantrex.config: the dataclasses and the config.yaml loader."""

import dataclasses
import logging
import pathlib
import textwrap

import pytest

from vantrex.config import (ConfigError, ExchangeConfig, RiskConfig, Settings, StrategyConfig,
                            UniverseConfig, find_config, load_settings)

REPO = pathlib.Path(__file__).resolve().parents[1]
CLASSES = [Settings, StrategyConfig, RiskConfig, UniverseConfig, ExchangeConfig]


@pytest.fixture
def write(tmp_path):
    """write(text) -> path of a config.yaml holding the dedented text."""
    def write(text):
        path = tmp_path / "config.yaml"
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path
    return write


def test_example_file_loads_and_shows_the_defaults():
    assert load_settings(REPO / "config.example.yaml") == Settings()


def test_good_file(write, tmp_path):
    settings = load_settings(write("""
        timeframe: 4h
        testnet: true
        strategy:
          strategy_type: pump_hunter
          score_threshold: 0.65
          ph_min_qv: 250000        # an int where a number is wanted
          ph_candidate_pool: null
        risk:
          stop_loss_atr_mult: 1.5
        universe:
          max_symbols: 8
        exchange:
          source: files
          data_dir: candles
    """))
    assert settings.timeframe == "4h" and settings.testnet is True
    assert settings.strategy.strategy_type == "pump_hunter"
    assert settings.strategy.score_threshold == 0.65
    assert settings.strategy.ph_min_qv == 250000.0 and type(settings.strategy.ph_min_qv) is float
    assert settings.strategy.ph_candidate_pool is None
    assert settings.risk.stop_loss_atr_mult == 1.5
    assert settings.risk.take_profit_atr_mult == RiskConfig().take_profit_atr_mult
    assert settings.universe.max_symbols == 8
    # A relative folder is taken relative to the configuration file.
    assert pathlib.Path(settings.exchange.data_dir) == tmp_path / "candles"


@pytest.mark.parametrize("text", ["", "# nothing set\n", "strategy:\nrisk:\n"])
def test_empty_file_or_sections_keep_the_defaults(write, text):
    assert load_settings(write(text)) == Settings()


@pytest.mark.parametrize("text, key, problem", [
    # unknown keys
    ("colour: red", "colour", "unknown key"),
    ("strategy:\n  score_treshold: 0.5", "strategy.score_treshold", "unknown key"),
    ("universe:\n  max_symbol: 5", "universe.max_symbol", "unknown key"),
    # wrong types
    ("risk:\n  stop_loss_atr_mult: high", "risk.stop_loss_atr_mult", "must be a number"),
    ("universe:\n  max_symbols: 2.5", "universe.max_symbols", "must be an integer"),
    ("universe:\n  max_symbols: true", "universe.max_symbols", "must be an integer"),
    ("testnet: 1", "testnet", "must be true or false"),
    ("strategy:\n  regime_symbol: 42", "strategy.regime_symbol", "must be a text"),
    ("strategy:\n  regime_ma: null", "strategy.regime_ma", "got nothing"),
    ("strategy:\n  ph_min_qv: 1e6", "strategy.ph_min_qv", "write 1.0e+6"),
    ("strategy: [1, 2]", "strategy", "must be a mapping"),
    # impossible values
    ("risk:\n  take_profit_atr_mult: -1", "risk.take_profit_atr_mult", "greater than 0"),
    ("risk:\n  fee_pct: .nan", "risk.fee_pct", "finite"),
    ("risk:\n  position_size_pct: 150", "risk.position_size_pct", "at most 100"),
    ("strategy:\n  score_threshold: 1.5", "strategy.score_threshold", "between 0 and 1"),
    ("universe:\n  min_24h_quote_volume: -5", "universe.min_24h_quote_volume", "0 or greater"),
    ("universe:\n  max_symbols: 0", "universe.max_symbols", "greater than 0"),
    ("timeframe: 7m", "timeframe", "must be one of"),
    ("strategy:\n  strategy_type: scalper", "strategy.strategy_type", "must be one of"),
    ("exchange:\n  source: ftp", "exchange.source", "must be one of"),
    # values that contradict each other
    ("strategy:\n  ph_min_qv: 5000000\n  ph_max_qv: 1000", "strategy.ph_min_qv", "must not exceed"),
    ("strategy:\n  ema_fast: 30", "strategy.ema_fast", "smaller than strategy.ema_slow"),
    ("exchange:\n  source: files", "exchange.data_dir", "required"),
])
def test_bad_value_names_file_key_and_problem(write, text, key, problem):
    path = write(text)
    with pytest.raises(ConfigError) as info:
        load_settings(path)
    error = info.value
    assert isinstance(error, ValueError)
    assert (error.path, error.key) == (str(path), key)
    assert problem in error.problem
    assert str(error) == f"{path}: {key}: {error.problem}"


# -- numbers YAML reads as text, quoted values, keys given twice ------------

def _suggestions(problem):
    """The values a hint like "(... write 1.0e+6 or 1000000)" suggests."""
    assert problem.endswith(")"), problem
    return problem[problem.rindex("write ") + len("write "):-1].split(" or ")


@pytest.mark.parametrize("section, key, text, suggested", [
    ("universe", "max_symbols", "1e2", ["100"]),             # an integer key: the digits
    ("universe", "max_symbols", "1.0e+2", ["100"]),          # YAML's float, still not an integer
    ("strategy", "ph_baseline_w", "4.8E1", ["48"]),
    ("strategy", "ph_min_qv", "1e6", ["1.0e+6", "1000000"]),  # a float key: either form
    ("strategy", "ph_max_qv", "2.5e6", ["2.5e+6", "2500000"]),
    ("risk", "fee_pct", "1E-1", ["1.0e-1"]),
    ("universe", "min_24h_quote_volume", "5e20", ["5.0e+20"]),
])
def test_number_hint_suggests_only_what_the_key_takes(write, section, key, text, suggested):
    with pytest.raises(ConfigError) as info:
        load_settings(write(f"{section}:\n  {key}: {text}\n"))
    assert info.value.key == f"{section}.{key}"
    assert _suggestions(info.value.problem) == suggested
    cls = {"universe": UniverseConfig, "strategy": StrategyConfig, "risk": RiskConfig}[section]
    field_type = type(getattr(cls(), key))
    for value in suggested:  # taking the hint must work
        loaded = getattr(getattr(load_settings(write(f"{section}:\n  {key}: {value}\n")), section), key)
        assert loaded == float(text) and type(loaded) is field_type


@pytest.mark.parametrize("text, problem", [
    ('strategy:\n  ema_fast: "12"', "must be an integer, got a text '12'"),      # quoted on purpose
    ("strategy:\n  ema_fast: '12'", "must be an integer, got a text '12'"),
    ('strategy:\n  ph_min_qv: "1e6"', "must be a number, got a text '1e6'"),
    ("universe:\n  max_symbols: 2.5", "must be an integer, got a number 2.5"),  # no integer to offer
    ("universe:\n  max_symbols: 1.5e0", "must be an integer, got a text '1.5e0'"),
    ("risk:\n  fee_pct: 1e999", "must be a number, got a text '1e999'"),        # no finite number
])
def test_no_hint_where_none_helps(write, text, problem):
    with pytest.raises(ConfigError) as info:
        load_settings(write(text))
    assert info.value.problem == problem


@pytest.mark.parametrize("text, key, lines", [
    ("strategy:\n  ema_fast: 10\n  ema_slow: 30\n  ema_fast: 12\n", "strategy.ema_fast", (2, 4)),
    ("risk:\n  fee_pct: 0.1\ntimeframe: 1h\nrisk:\n  fee_pct: 0.2\n", "risk", (1, 4)),
    ("timeframe: 1h\ntimeframe: 4h\n", "timeframe", (1, 2)),
])
def test_key_given_twice_names_the_key_and_both_lines(write, text, key, lines):
    with pytest.raises(ConfigError) as info:
        load_settings(write(text))
    assert info.value.key == key
    assert info.value.problem == f"given twice, on lines {lines[0]} and {lines[1]}"


def test_same_key_in_two_sections_is_no_duplicate(write):
    settings = load_settings(write("strategy:\n  regime_symbol: ETHUSDT\nexchange:\n  source: sample\n"))
    assert settings.strategy.regime_symbol == "ETHUSDT" and type(settings.strategy.regime_symbol) is str


# -- which file is read --------------------------------------------------------

def test_config_yaml_of_the_working_directory(tmp_path, monkeypatch, caplog):
    (tmp_path / "config.yaml").write_text("timeframe: 4h\nexchange:\n  data_dir: candles\n")
    monkeypatch.chdir(tmp_path)
    with caplog.at_level(logging.INFO, logger="vantrex.config"):
        settings = load_settings()
    path = str(tmp_path / "config.yaml")
    assert settings.timeframe == "4h" and settings.config_file == path
    assert find_config() == path
    assert pathlib.Path(settings.exchange.data_dir) == tmp_path / "candles"
    assert [r.getMessage() for r in caplog.records] == [f"configuration read from {path}"]


def test_no_file_anywhere_means_the_defaults(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    with caplog.at_level(logging.INFO, logger="vantrex.config"):
        settings = load_settings()
    assert settings == Settings() and settings.config_file is None and find_config() is None
    assert caplog.records[0].getMessage() == f"no config.yaml in {tmp_path}; using the default configuration"


def test_named_file_wins_over_the_working_directory(write, tmp_path, monkeypatch):
    other = tmp_path / "elsewhere"
    other.mkdir()
    (other / "config.yaml").write_text("timeframe: 1d\n")
    monkeypatch.chdir(other)
    path = write("timeframe: 4h\n")
    settings = load_settings(path)
    assert settings.timeframe == "4h" and settings.config_file == str(path)
    assert dataclasses.replace(settings).config_file == str(path)


def test_config_file_is_no_key_of_the_file(write):
    with pytest.raises(ConfigError, match="unknown key") as info:
        load_settings(write("config_file: other.yaml\n"))
    assert "config_file" not in info.value.problem


@pytest.mark.parametrize("text, problem", [
    ("- just\n- a list\n", "must be a mapping"),
    ("strategy:\n  score_threshold: [0.5\n", "not valid YAML"),
])
def test_bad_file_as_a_whole(write, text, problem):
    path = write(text)
    with pytest.raises(ConfigError, match=problem) as info:
        load_settings(path)
    assert info.value.key is None
    assert str(info.value).startswith(f"{path}: ")


def test_malformed_yaml_names_the_line(write):
    path = write("risk:\n  fee_pct: 0.1\n  stop_loss_atr_mult: [2\n")
    with pytest.raises(ConfigError, match="line 4"):
        load_settings(path)


def test_missing_file(tmp_path):
    path = tmp_path / "absent.yaml"
    with pytest.raises(ConfigError, match="file not found") as info:
        load_settings(path)
    assert info.value.path == str(path) and str(path) in str(info.value)


@pytest.mark.parametrize("cls", CLASSES)
def test_replace_rebuilds_every_class(cls):
    original = cls()
    assert all(f.init for f in dataclasses.fields(cls))
    copy = dataclasses.replace(original)
    assert copy == original and copy is not original


@pytest.mark.parametrize("key, value", [
    ("score_threshold", 0.7),
    ("stop_loss_atr_mult", 2.5),
    ("take_profit_atr_mult", 4.0),
])
def test_optimizer_grid_keys_belong_to_exactly_one_section(key, value):
    strategy_fields = {f.name for f in dataclasses.fields(StrategyConfig)}
    risk_fields = {f.name for f in dataclasses.fields(RiskConfig)}
    assert (key in strategy_fields) != (key in risk_fields)
    cls = StrategyConfig if key in strategy_fields else RiskConfig
    assert getattr(dataclasses.replace(cls(), **{key: value}), key) == value


def test_sections_are_not_shared_between_settings():
    a, b = Settings(), Settings()
    assert a.strategy is not b.strategy and a.risk is not b.risk


# -- files that would take minutes and gigabytes -------------------------------------

def _bomb(levels=9, width=9):
    """A mapping whose aliases stand for width ** levels texts, in a few hundred bytes."""
    lines = ["  l0: &l0 [" + ", ".join(["lol"] * width) + "]"]
    for i in range(1, levels):
        lines.append(f"  l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * width) + "]")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("name, text, problem", [
    ("c.yaml", "strategy:\n regime_symbol:\n" + _bomb().replace("  ", "   "), "aliases stand for more than"),
    ("g.yaml", "score_threshold:\n" + _bomb(), "aliases stand for more than"),
    ("c.yaml", "strategy:\n  regime_ma: " + "[" * 5000 + "]" * 5000 + "\n", "nested too deeply"),
    ("g.json", '{"ema_fast": ' + "[" * 100_000 + "]" * 100_000 + "}", "nested too deeply"),
    ("g.yaml", "ema_fast: [" + "9" * 5000 + "]\n", "not valid YAML"),
    ("c.yaml", "strategy:\n  regime_symbol: [" + "x" * 100_000 + "]\n", "must be a text, got a list"),
    ("g.yaml", "ema_fast: [" + "x" * 100_000 + "]\n", "must be an integer"),
    ("c.yaml", "#" * (2 << 20), "too large for a configuration or grid file"),
])
def test_hostile_files_fail_fast_with_a_short_message(tmp_path, name, text, problem):
    from vantrex.config import load_grid

    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(ConfigError) as e:
        (load_settings if name.startswith("c") else load_grid)(path)
    assert problem in e.value.problem and str(path) in str(e.value)
    assert len(str(e.value)) < len(str(path)) + 400


@pytest.mark.parametrize("loader", ["settings", "grid"])
def test_an_endless_file_is_refused(loader):
    from vantrex.config import load_grid

    with pytest.raises(ConfigError, match="too large"):
        (load_settings if loader == "settings" else load_grid)("/dev/zero")


# -- constraints in a grid file --------------------------------------------------

@pytest.mark.parametrize("name, text", [
    ("g.yaml", "ema_fast: [8, 12]\nconstraints:\n  - ema_fast < ema_slow\n  - 'take_profit_atr_mult >= 1.5'\n"
               "ema_slow: [26]\n"),
    ("g.json", '{"ema_fast": [8, 12], "constraints": ["ema_fast < ema_slow", "take_profit_atr_mult >= 1.5"],'
               ' "ema_slow": [26]}'),
])
def test_grid_file_with_constraints(tmp_path, name, text):
    from vantrex.config import load_grid, load_grid_file

    path = tmp_path / name
    path.write_text(text)
    grid, constraints = load_grid_file(path)
    assert grid == {"ema_fast": [8, 12], "ema_slow": [26]} and list(grid) == ["ema_fast", "ema_slow"]
    assert constraints == ["ema_fast < ema_slow", "take_profit_atr_mult >= 1.5"]
    assert all(type(c) is str for c in constraints)  # not the loader's own text class
    assert load_grid(path) == grid


@pytest.mark.parametrize("name, text", [
    ("g.yaml", "ema_fast: [8]\n"), ("g.yaml", "ema_fast: [8]\nconstraints: []\n"),
    ("g.json", '{"ema_fast": [8]}'), ("g.json", '{"ema_fast": [8], "constraints": []}'),
])
def test_grid_file_without_constraints(tmp_path, name, text):
    from vantrex.config import load_grid_file

    path = tmp_path / name
    path.write_text(text)
    assert load_grid_file(path) == ({"ema_fast": [8]}, [])


@pytest.mark.parametrize("name, text, problem", [
    ("g.yaml", "ema_fast: [8]\nconstraints: ema_fast < 9\n",
     "must be a list of conditions such as ['ema_fast < ema_slow'], got a text 'ema_fast < 9' (line 2)"),
    ("g.yaml", "ema_fast: [8]\nconstraints:\n", "must be a list of conditions such as "
                                                 "['ema_fast < ema_slow'], got nothing (null) (line 2)"),
    ("g.yaml", "ema_fast: [8]\nconstraints: {a: b}\n", "got a mapping {'a': 'b'} (line 2)"),
    ("g.yaml", "ema_fast: [8]\nconstraints:\n  - ema_fast < 9\n  - 3\n",
     "item 2 must be a text, got an integer 3 (line 4)"),
    ("g.yaml", "ema_fast: [8]\nconstraints:\n  -\n", "item 1 must be a text, got nothing (null) (line 3)"),
    ("g.yaml", "ema_fast: [8]\nconstraints: ['a < 1', '  ']\n", "item 2 is blank ('  ') (line 2)"),
    ("g.yaml", "ema_fast: [8]\nconstraints: ['']\n", "item 1 is blank ('') (line 2)"),
    ("g.yaml", "ema_fast: [8]\nconstraints: [[a, b]]\n", "item 1 must be a text, got a list ['a', 'b'] (line 2)"),
    ("g.json", '{"ema_fast": [8], "constraints": "a < 1"}', "got a text 'a < 1'"),
    ("g.json", '{"ema_fast": [8], "constraints": ["a < 1", true]}', "item 2 must be a text, got a boolean True"),
    ("g.json", '{"ema_fast": [8], "constraints": [""]}', "item 1 is blank ('')"),
])
def test_bad_constraints_are_refused(tmp_path, name, text, problem):
    from vantrex.config import load_grid, load_grid_file

    path = tmp_path / name
    path.write_text(text)
    for loader in (load_grid_file, load_grid):
        with pytest.raises(ConfigError) as e:
            loader(path)
        assert e.value.key == "constraints" and e.value.problem.endswith(problem)  # JSON gives no lines


@pytest.mark.parametrize("name, text, key, problem", [
    ("g.yaml", "constraints: ['ema_fast < 9']\n", None, "must map each parameter to a list"),
    ("g.yaml", "constraints: []\nconstraints: []\nema_fast: [8]\n", "constraints", "given twice, on lines 1 and 2"),
    ("g.json", '{"constraints": [], "ema_fast": [8], "constraints": []}', "constraints",
     "given twice, on lines 1 and 1"),
    ("g.yaml", "ema_fast: [8]\nconstraint: ['ema_fast < 9']\n", "constraint", "not a strategy or risk setting"),
])
def test_constraints_alone_or_twice_are_refused(tmp_path, name, text, key, problem):
    from vantrex.config import load_grid_file

    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(ConfigError) as e:
        load_grid_file(path)
    assert e.value.key == key and e.value.problem.startswith(problem)
