"""Callbacks that replace or delete the module attributes a call reads, in the
middle of the call, at every call point it reaches (reentry.py).  Each module
runs in a child process of its own, so that a crash fails its case and not
the whole run."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import tempfile

import pytest

CHILD = pathlib.Path(__file__).with_name("reentry.py")


@pytest.mark.parametrize("module", ["threadtag", "tickstash", "relaylang", "sealvault", "screener", "optimize"])
def test_rebinding_a_name_mid_call_behaves_as_python_code(module, campaign):
    if module == "sealvault":
        pytest.importorskip("cryptography")
    proc = subprocess.run([sys.executable, str(CHILD), module], capture_output=True, text=True, timeout=600,
                          cwd=tempfile.gettempdir(), check=False)
    last = proc.stderr.strip().splitlines()[-1:] or ["(no run started)"]
    assert proc.returncode == 0, f"exit {proc.returncode} during: {last[0]}\n{proc.stderr[-3000:]}"
    report = json.loads(proc.stdout)
    assert report["problems"] == []
    figures = campaign("re-entrancy")
    figures["calls with a name rebound mid-call"] += report["runs"]
    figures["names"] += report["names"]
