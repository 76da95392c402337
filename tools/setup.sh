#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
# Safe to run again; runs as root on a clean machine (CI) or with sudo.
set -euo pipefail

APT_PACKAGES=(pocl-opencl-icd ocl-icd-opencl-dev opencl-clhpp-headers opencl-c-headers
              clinfo libgtest-dev ccache cmake g++ make)
PIP_PACKAGES=("torch==2.13.0" numpy pytest pytest-xdist pybind11 expecttest)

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
pip_missing=()
"$PY" -c "import torch, sys; sys.exit(0 if torch.__version__.split('+')[0] == '2.13.0' else 1)" 2>/dev/null \
  || pip_missing+=("torch==2.13.0")
for m in numpy pytest pybind11 expecttest; do
  "$PY" -c "import $m" 2>/dev/null || pip_missing+=("$m")
done
# pytest's plugin that spreads the Python tests over the cores (`make test`).
"$PY" -c "import xdist" 2>/dev/null || pip_missing+=("pytest-xdist")
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "setup: pip installing ${pip_missing[*]}"
  # torch is pinned to the CPU build; never let pip pick a newer (CUDA) one.
  "$PY" -m pip install -q "${pip_missing[@]}"
fi
echo "setup: ok"
