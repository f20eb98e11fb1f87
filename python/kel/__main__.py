"""``python -m kel``: the same as the ``kel`` command."""

import sys

from .cli import main

sys.exit(main())
