"""The symbols of each trading cycle: the default universe ranked by 24-hour quote volume, or the pump-hunting scan's confirmed small caps."""

import logging as logging

import pandas as pd
from vantrex.config import Settings as Settings

logger: logging.Logger

def rank_by_volume(stats_df: pd.DataFrame | None, allowed: set[str], min_vol: float, top_n: int) -> list[str]:
    """The symbols of `allowed` whose 24-hour quote volume reaches `min_vol`, most liquid first, at most `top_n`."""

def screen_universe(exchange: object, settings: Settings) -> list[str]:
    """The default universe: the exchange's USDT symbols ranked by 24-hour quote volume."""

def get_symbols_for_cycle(exchange: object, settings: Settings) -> tuple[list[str], dict[str, dict[str, object]]]:
    """(universe, scan_ctx) for one trading cycle."""
