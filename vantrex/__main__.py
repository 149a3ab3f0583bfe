"""``python -m vantrex``: the command line (see vantrex.cli)."""

import sys

from vantrex.cli import main

# Worker processes of --jobs import this module under another name; only a
# real start runs a command.
if __name__ == "__main__":
    sys.exit(main())
