"""vantrex: a multi-bot crypto trading package.

The compiled core lives in six extension modules, imported by their dotted
names: vantrex.optimize, vantrex.screener, vantrex.sealvault,
vantrex.tickstash, vantrex.relaylang and vantrex.threadtag.  The host layer
(vantrex.config, vantrex.exchange, vantrex.backtest, vantrex.analysis) is
plain Python.  Nothing is imported here, so that importing one module never
pulls in the others.
"""

__version__ = "0.1.0"
