"""``python -m vantrex``: the command line (see vantrex.cli)."""

import sys

# Worker processes of --jobs import this module under another name; only a
# real start runs a command.
if __name__ == "__main__":
    from vantrex.cli import main

    sys.exit(main())
