"""``python -m korvix``: the same command line as the ``korvix`` script."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
