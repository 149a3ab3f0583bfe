"""The vantrex package itself: what its docstring says is installed."""

import pathlib
import pkgutil
import pydoc
import re
import runpy

import vantrex


def test_docstring_names_what_is_installed_and_nothing_else():
    found = {m.name for m in pkgutil.iter_modules(vantrex.__path__) if not m.name.startswith("_")}
    text = pydoc.render_doc(vantrex, renderer=pydoc.plaintext)
    doc = vantrex.__doc__
    installed, _, missing = doc.partition("Not built in this installation:")
    named = set(re.findall(r"vantrex\.(\w+)", installed))
    assert named == found
    for name in re.findall(r"vantrex\.(\w+)", missing):
        assert name not in found  # pkgutil sees every module file of the package
    assert "Python modules in this installation:" in text


def test_typed_user_script_runs(monkeypatch, tmp_path):
    """The script CI checks with mypy --strict also works as written."""
    monkeypatch.setenv("TOLVARA_SECRET_KEY", "a passphrase for the test")
    monkeypatch.chdir(tmp_path)
    path = pathlib.Path(__file__).parent / "typing" / "use_api.py"
    runpy.run_path(str(path))["main"]()
