"""Shared setup of the Python tests: the PoCL device, and subprocesses for what one process
cannot show (load-time output, other device types, two devices)."""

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
