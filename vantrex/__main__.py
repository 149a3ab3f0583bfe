"""``python -m vantrex``: the command line (see vantrex.cli)."""

import importlib.util
import os
import sys


def _use_the_installed_package():
    """Step past a source checkout that shadows the installed package.

    ``python -m`` puts the working directory first on the module path, so in
    a checkout ``vantrex`` is its source folder, which holds no compiled
    modules.  The checkout's entries leave the path and the package is
    imported again from where it was installed.
    """
    if importlib.util.find_spec("vantrex.threadtag") is not None:
        return
    checkout = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != checkout]
    for name in [n for n in sys.modules if n == "vantrex" or n.startswith("vantrex.")]:
        del sys.modules[name]


# Worker processes of --jobs import this module under another name; only a
# real start runs a command.
if __name__ == "__main__":
    _use_the_installed_package()
    try:
        from vantrex.cli import main
    except ImportError as e:
        sys.stderr.write(f"vantrex: error: the package is not installed for {sys.executable} "
                         f"(pip install .): {e}\n")
        sys.exit(1)
    sys.exit(main())
