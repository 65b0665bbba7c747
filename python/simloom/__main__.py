"""python -m simloom: the command line (see simloom.cli)."""

import sys

from simloom.cli import main

sys.exit(main())
