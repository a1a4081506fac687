"""`python3 -m vivividodor_kit.cli`, as before the command had modules of its own."""

import sys

from . import main

sys.exit(main())
