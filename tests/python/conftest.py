"""Shared setup of the Python tests: the PoCL device, and subprocesses for what one process
cannot show (load-time output, other device types, two devices)."""

import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

# PoCL offers no GPU device; every test process asks for all device types unless told otherwise.
os.environ.setdefault("MIRA_DEVICE_TYPE", "all")

import torch  # noqa: E402
import lumo  # noqa: E402,F401

TWO_DEVICES = {"POCL_DEVICES": "pthread pthread"}

# Script text defining `each_in_a_child(rows, run, seconds)`: runs `run(row)` for each row in a
# child forked from the script's process, so that no row sees what another one did, and prints
# "<i> <repr of the result>" (or the child's traceback), then "<i> status <wait status>". A row
# that hangs is ended by an alarm after `seconds`, and its status tells.
EACH_IN_A_CHILD = """
import os, signal, sys, traceback

def each_in_a_child(rows, run, seconds):
    for i, row in enumerate(rows):
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            signal.alarm(seconds)
            try:
                print(i, repr(run(row)), flush=True)
            except BaseException:
                traceback.print_exc(file=sys.stdout)
            finally:  # the child never goes on with its parent's rows
                os._exit(0)
        print(i, "status", os.waitpid(pid, 0)[1], flush=True)
"""


def run_python(code: str, env: dict = None, unset: tuple = ()) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with this process's environment changed by `env` and
    without the variables in `unset`."""
    child_env = dict(os.environ)
    child_env.update(env or {})
    for name in unset:
        child_env.pop(name, None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env,
                          capture_output=True, text=True, timeout=300)


def run_ok(code: str, env: dict = None, unset: tuple = ()) -> str:
    """`run_python` that must succeed; returns the child's standard output."""
    result = run_python(code, env, unset)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture
def two_devices():
    """Runs code in a subprocess that sees two PoCL devices and returns its standard output."""
    def run(code: str) -> str:
        return run_ok("import torch, lumo\n" + textwrap.dedent(code), TWO_DEVICES)

    return run


# glibc's malloc_trim, which gives the free pages inside the heap back to the system.
_MALLOC_TRIM = getattr(ctypes.CDLL(None), "malloc_trim", None)


def resident_bytes() -> int:
    """Resident memory once the C allocator has given its free pages back. After the first free
    of a 1 MiB block the allocator takes such blocks from the heap instead of mapping them, and
    a hole one leaves that a small block then splits no longer fits the next: the heap grows
    by free, resident pages, tens of MiB in some runs and none in others, as the small blocks
    of the runtime's threads happen to fall."""
    if _MALLOC_TRIM is not None:
        _MALLOC_TRIM(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
