"""Where a benchmarked operation spends its instructions: callgrind runs of
a script with and without the operation, compared function by function.
Callgrind counts instructions, so the figures do not depend on what else
the machine is doing. Function names of the module need a build that keeps
its symbols (pip install . -C install.strip=false
-C cmake.build-type=RelWithDebInfo)."""

import os
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, List, Sequence


def require_valgrind() -> None:
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        sys.exit("--profile needs valgrind and callgrind_annotate")


def costs_by_function(argv: Sequence[str]) -> Dict[str, int]:
    """Instructions per function (and "PROGRAM TOTALS") of running argv with
    the Python of this process."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, *argv]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = subprocess.run(
            ["callgrind_annotate", "--auto=no", "--threshold=100", out], check=True, capture_output=True, text=True
        ).stdout.splitlines()
    costs: Dict[str, int] = {}
    for line in report:
        parts = line.split(None, 1)
        if (
            len(parts) == 2
            and parts[0].replace(",", "").isdigit()
            and (":" in parts[1] or "PROGRAM TOTALS" in parts[1])
        ):
            name = parts[1].split(")  ", 1)[-1] if parts[1].startswith("(") else parts[1]
            costs[name] = costs.get(name, 0) + int(parts[0].replace(",", ""))
    return costs


def print_difference(title: str, with_operation: Sequence[str], without: Sequence[str], top: int) -> None:
    """Prints the total and the top functions of one run minus the other."""
    base = costs_by_function(without)
    costs = {name: cost - base.get(name, 0) for name, cost in costs_by_function(with_operation).items()}
    total = costs.pop("PROGRAM TOTALS", 0) or sum(c for c in costs.values() if c > 0)
    print(f"\n{title}: {total:,} instructions (callgrind), top functions")
    rows: List[str] = []
    for name, cost in sorted(costs.items(), key=lambda item: -item[1])[:top]:
        name = name if len(name) < 130 else name[:127] + "..."
        rows.append(f"  {cost:>12,} {cost / max(total, 1):>6.1%}  {name}")
    print("\n".join(rows))
