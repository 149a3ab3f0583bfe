"""The vantrex package itself: what its docstring says is installed."""

import importlib.util
import pkgutil
import pydoc
import re

import vantrex


def test_docstring_names_what_is_installed_and_nothing_else():
    found = {m.name for m in pkgutil.iter_modules(vantrex.__path__) if not m.name.startswith("_")}
    text = pydoc.render_doc(vantrex, renderer=pydoc.plaintext)
    doc = vantrex.__doc__
    installed, _, missing = doc.partition("Not built in this installation:")
    named = set(re.findall(r"vantrex\.(\w+)", installed))
    assert named == found
    for name in re.findall(r"vantrex\.(\w+)", missing):
        assert importlib.util.find_spec(f"vantrex.{name}") is None
    assert "Python modules in this installation:" in text
