# The tavrel pytest plugin from this checkout's python/ directory. A project
# of its own puts that directory on PYTHONPATH and runs pytest -p tavrel.plugin.
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from tavrel.plugin import *  # noqa: E402,F401,F403  the fixtures, options and hooks
