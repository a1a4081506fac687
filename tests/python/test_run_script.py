"""The test command leaves the machine's packages as they were: it installs
only what is missing, never upgrading what is there, and keeps its test
locale in a directory of its own."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RUN = ROOT / "tests" / "run"


@pytest.mark.skipif(shutil.which("apt-get") is None, reason="a machine without apt")
def test_the_packages_the_test_command_installs_upgrade_nothing():
    # apt's own plan for the packages the script names, on this machine
    lists = [line for line in RUN.read_text(encoding="utf-8").splitlines() if "APT_PACKAGES=(" in line]
    names = [line.split("=")[0] for line in lists]
    assert {"APT_PACKAGES", "FUZZ_APT_PACKAGES"} <= set(names)
    arrays = " ".join(f'"${{{name}[@]}}"' for name in names)
    script = f"""
        set -euo pipefail
        eval "$(grep -E '^[A-Z_]*APT_PACKAGES=' {RUN})"
        apt-get install -s --no-upgrade --no-install-recommends {arrays}
    """
    plan = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
    assert plan.returncode == 0, plan.stderr
    upgrades = [line for line in plan.stdout.splitlines() if line.startswith("Inst ") and " [" in line]
    assert upgrades == []


def test_every_install_goes_through_the_check_against_upgrades():
    lines = [line.strip() for line in RUN.read_text(encoding="utf-8").splitlines()]
    installs = [line for line in lines if "apt-get install" in line and not line.startswith("#")]
    assert len(installs) == 2  # the simulation, then the install it allowed
    assert all("--no-upgrade" in line for line in installs)


def test_the_comma_locale_of_the_test_run_lives_in_the_build_tree():
    name = os.environ.get("VIVIVIDODOR_COMMA_LOCALE")
    if name is None:
        pytest.skip("not run by tests/run, which names the locale")
    locpath = Path(os.environ.get("LOCPATH", ""))
    assert locpath.resolve() == (ROOT / "build" / "locale").resolve()
    assert (locpath / name / "LC_NUMERIC").is_file()
