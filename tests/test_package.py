"""The vantrex package itself: what its docstring says is installed."""

import importlib.machinery
import json
import importlib.util
import pathlib
import pkgutil
import pydoc
import re
import runpy
import subprocess
import sys

import pytest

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


CHECKOUT_PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "src" / "vantrex"


@pytest.mark.skipif(not CHECKOUT_PACKAGE.is_dir(), reason="not run from a source checkout")
def test_installed_package_is_the_source_folder_as_it_stands():
    """Every file of the installed package sits at its import path in
    src/vantrex/ (nothing is copied in from elsewhere by the build), and every
    Python file there is installed; an editable install is the folder itself."""
    installed = pathlib.Path(vantrex.__file__).parent

    def files(root, suffixes):
        return {p.relative_to(root).as_posix() for p in root.rglob("*")
                if p.is_file() and "__pycache__" not in p.parts and p.suffix in suffixes}

    python = {".py", ".pyi", ".typed"}
    assert files(installed, python) == files(CHECKOUT_PACKAGE, python)
    for source in CHECKOUT_PACKAGE.glob("*.cpp"):
        origin = importlib.util.find_spec(f"vantrex.{source.stem}").origin
        assert origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), origin


STANDALONE = ("threadtag", "tickstash", "relaylang", "sealvault", "config", "stats")


@pytest.mark.parametrize("name", ["", *STANDALONE, "optimize"])
def test_importing_a_module_loads_what_the_docstring_says(name):
    """In a fresh interpreter: the package alone imports none of its modules,
    the standalone ones import no other, and the optimizer brings the engine."""
    target = f"vantrex.{name}" if name else "vantrex"
    code = ("import json, sys; before = set(sys.modules); import " + target + "; "
            "print(json.dumps(sorted(m for m in set(sys.modules) - before if m.startswith('vantrex.'))))")
    loaded = set(json.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                     check=True, cwd=pathlib.Path(__file__).parent).stdout))
    loaded.discard(target)
    if name == "optimize":
        assert {"vantrex.backtest", "vantrex.config", "vantrex.exchange"} <= loaded
    else:
        assert loaded == set()
    if name in STANDALONE:
        assert f"vantrex.{name}" in vantrex.__doc__.split("import no other module")[0]


def test_readme_host_api_example_passes_mypy_strict(tmp_path):
    """The README says its host API example passes mypy --strict: it is checked as it stands."""
    api = pytest.importorskip("mypy.api")
    readme = pathlib.Path(__file__).resolve().parents[1] / "README.md"
    if not readme.is_file():
        pytest.skip("not run from a source checkout")
    section = readme.read_text(encoding="utf-8").split("## The host API in a few lines", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "example.py").write_text(code)
    out, err, status = api.run(["--strict", "--cache-dir", str(tmp_path / "cache"),
                                str(tmp_path / "example.py")])
    assert status == 0, out + err
