#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
# Safe to run again; runs as root on a clean machine (CI) or with sudo.
#
# The Python packages go into PYTHON (default: python3 on the path), or into a virtual environment
# in the checkout (.venv) where that interpreter is externally managed (a distribution's own, which
# refuses pip) or VENV=1 asks for one. Once .venv exists, every make target runs its interpreter.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VENV_DIR="$ROOT/.venv"

APT_PACKAGES=(pocl-opencl-icd ocl-icd-opencl-dev opencl-clhpp-headers opencl-c-headers
              clinfo libgtest-dev ccache cmake g++ make
              python3 python3-pip python3-venv python3-dev)

SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then SUDO=sudo; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
# PEP 668's test: outside a virtual environment, a marker file beside the standard library.
externally_managed() {
  "$1" -c 'import os, sys, sysconfig
sys.exit(sys.prefix != sys.base_prefix or
         not os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))'
}
if [ ! -x "$VENV_DIR/bin/python" ]; then
  if [ -n "${VENV:-}" ] && [ "${VENV}" != 0 ]; then
    reason="VENV=$VENV"
  elif externally_managed "$PY"; then
    reason="$PY is externally managed"
  fi
  if [ -n "${reason:-}" ]; then
    echo "setup: making a virtual environment in $VENV_DIR ($reason)"
    "$PY" -m venv "$VENV_DIR"
  fi
fi
[ -x "$VENV_DIR/bin/python" ] && PY="$VENV_DIR/bin/python"

pip_missing=()
"$PY" -c "import torch, sys; sys.exit(0 if torch.__version__.split('+')[0] == '2.13.0' else 1)" 2>/dev/null \
  || pip_missing+=("torch==2.13.0")
for m in numpy pytest pybind11 expecttest; do
  "$PY" -c "import $m" 2>/dev/null || pip_missing+=("$m")
done
# pytest's plugin that spreads the Python tests over the cores (`make test`).
"$PY" -c "import xdist" 2>/dev/null || pip_missing+=("pytest-xdist")
# The framework's schema reader (torchgen), which the operator table generator uses, reads YAML.
"$PY" -c "import yaml" 2>/dev/null || pip_missing+=("pyyaml")
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "setup: pip installing ${pip_missing[*]} into $PY"
  # The pin fixes torch's version, not its build: which build (CPU or CUDA) comes from pip's own
  # index settings (PIP_INDEX_URL, PIP_EXTRA_INDEX_URL, pip.conf), which pip reads as usual.
  "$PY" -m pip install -q "${pip_missing[@]}"
fi
echo "setup: ok ($PY)"
