"""vantrex.config: the dataclasses and the config.yaml loader."""

import dataclasses
import pathlib
import textwrap

import pytest

from vantrex.config import (ConfigError, ExchangeConfig, RiskConfig, Settings, StrategyConfig,
                            UniverseConfig, load_settings)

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
