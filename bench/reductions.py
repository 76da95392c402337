"""Reductions, softmax gradients and cumsum on the nyx device against torch on the CPU, in one run.

Ordinary inputs (randn; products of values near 1, so that they stay finite): the whole-tensor
sum, sum, var and prod along the first and the last dimension of float and double tensors (few
long rows too), the softmax and log-softmax gradients and a double cumsum along the last
dimension. Each case prints the median time of the device and of the CPU and their ratio (device
time / CPU time: below 1 the device is faster).

    MIRA_DEVICE_TYPE=all PYTHONPATH=build/python python3 bench/reductions.py [--repeats N]
        [--calls N] [--only SUBSTRING] [--tsv]

Both sides get the same number of threads: BENCH_THREADS (4 by default) for torch's CPU kernels
and for the OpenCL runtime's CPU device (POCL_MAX_PTHREAD_COUNT, unless already set). --tsv
prints the device's times alone, one case a line, to compare builds run one after the other.
Each timed repetition makes --calls calls (the time printed is per call), so that a busy
machine's jitter weighs less on cases of a fraction of a millisecond.
"""

import argparse
import os

os.environ.setdefault("MIRA_DEVICE_TYPE", "all")
THREADS = int(os.environ.get("BENCH_THREADS", "4"))
os.environ.setdefault("POCL_MAX_PTHREAD_COUNT", str(THREADS))

import torch  # noqa: E402
import lumo  # noqa: E402,F401

from ops_vs_cpu import CPU, NYX, median_seconds  # noqa: E402

aten = torch.ops.aten


def randn(shape, dtype, seed=0):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


def cases():
    """(name, make) pairs: make(device) gives the call to time."""
    out = []

    def add(name, fn, *tensors):
        def make(device, calls):
            moved = [t.to(device) for t in tensors]
            return lambda: [fn(*moved) for _ in range(calls)]
        out.append((name, make))

    add("sum whole float32 16M", torch.sum, randn((1 << 24,), torch.float32))
    add("sum whole float64 4M", torch.sum, randn((1 << 22,), torch.float64))
    for dtype in (torch.float32, torch.float64):
        short = str(dtype).split(".")[-1]
        for shape in ((4096, 1023), (1023, 4096), (8, 1 << 20)):
            x = randn(shape, dtype)
            near_one = 1 + 0.001 * x
            for dim in (0, -1):
                if shape[0] == 8 and dim == 0:
                    continue  # eight rows: only their long rows count here
                tag = f"{short} {shape} dim {dim}"
                add(f"sum {tag}", lambda t, d=dim: torch.sum(t, d), x)
                add(f"var {tag}", lambda t, d=dim: torch.var(t, d), x)
                add(f"prod {tag}", lambda t, d=dim: torch.prod(t, d), near_one)
    for dtype in (torch.float32, torch.float64):
        short = str(dtype).split(".")[-1]
        logits = randn((4096, 1000), dtype, seed=1)
        grad = randn((4096, 1000), dtype, seed=2)
        y = torch.softmax(logits, -1)
        z = torch.log_softmax(logits, -1)
        add(f"softmax backward {short} (4096, 1000)",
            lambda g, o: aten._softmax_backward_data(g, o, -1, o.dtype), grad, y)
        add(f"log_softmax backward {short} (4096, 1000)",
            lambda g, o: aten._log_softmax_backward_data(g, o, -1, o.dtype), grad, z)
    for shape in ((4096, 1000), (64, 65536)):
        add(f"cumsum float64 {shape} dim -1", lambda t: torch.cumsum(t, -1),
            randn(shape, torch.float64))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--tsv", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(THREADS)
    if not args.tsv:
        print(f"{'case':48s} {'nyx ms':>9s} {'cpu ms':>9s} {'ratio':>7s}")
    for name, make in cases():
        if args.only not in name:
            continue
        nyx = median_seconds(make(NYX, args.calls), NYX, args.repeats) / args.calls
        if args.tsv:
            print(f"{name}\t{nyx * 1e3:.3f}", flush=True)
            continue
        cpu = median_seconds(make(CPU, args.calls), CPU, args.repeats) / args.calls
        print(f"{name:48s} {nyx * 1e3:9.3f} {cpu * 1e3:9.3f} {nyx / cpu:7.2f}", flush=True)


if __name__ == "__main__":
    main()
