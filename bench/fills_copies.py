"""Fills, copies and element-wise work with out= over 16M float32 elements (64 MB) on the nyx
device against torch on the CPU, in one run.

    MIRA_DEVICE_TYPE=all PYTHONPATH=build/python python3 bench/fills_copies.py [--repeats N]

Each figure is the fastest of --repeats runs (9 by default): on a machine shared with other work,
the least disturbed one. Both sides get BENCH_THREADS threads (4 by default). The last column
relates a row to the same work on a whole tensor of the same bytes on the same side: a copy_ for
rows that move as many bytes as a copy of their output (zeros, clone, cat, the slice), a zero_ or
fill_ for fills of views.

With --baseline DIR (the python folder of another build), the rows are timed on that build and on
this one in turn, each in its own process, alternating --turns times, and a column for each is
printed beside torch CPU's.
"""

import argparse
import os

from alternate import THREADS, add_worker_arguments, fastest_seconds, run_worker, worker_main

N = 16 * 1024 * 1024
SIDE = 4096

# name, and for rows measured against whole work on the same bytes, that work and its elements.
ROWS = [
    ("o.zero_()", None),
    ("o.fill_(1.5)", None),
    ("torch.zeros(n)", ("copy", N)),
    ("o.copy_(x)", None),
    ("x.clone()", ("copy", N)),
    ("torch.cat of two halves", ("copy", N)),
    ("m[:, :2048].contiguous()", ("copy", SIDE * SIDE // 2)),
    ("z[1:].zero_()", ("zero", N)),
    ("s[:, 1:].fill_(1.5)", ("fill", N)),
    ("s[:, 1:2048].fill_(1.5)", ("fill", SIDE * 2047)),
    ("torch.add(x, y, out=o)", None),
    ("clamp_min(x, 0, out=o)", None),
    ("torch.relu(x)", None),
]


def make_row(torch, name, device):
    g = torch.Generator().manual_seed(0)
    x = torch.randn(N, generator=g).to(device)
    y = torch.randn(N, generator=g).to(device)
    o = torch.empty(N, device=device)
    a, b = x[: N // 2], x[N // 2:]
    m = x.view(SIDE, SIDE)
    z = torch.empty(N + 1, device=device)
    s = torch.empty(SIDE, SIDE + 1, device=device)
    return {
        "o.zero_()": lambda: o.zero_(),
        "o.fill_(1.5)": lambda: o.fill_(1.5),
        "torch.zeros(n)": lambda: torch.zeros(N, device=device),
        "o.copy_(x)": lambda: o.copy_(x),
        "x.clone()": lambda: x.clone(),
        "torch.cat of two halves": lambda: torch.cat([a, b]),
        "m[:, :2048].contiguous()": lambda: m[:, : SIDE // 2].contiguous(),
        "z[1:].zero_()": lambda: z[1:].zero_(),
        "s[:, 1:].fill_(1.5)": lambda: s[:, 1:].fill_(1.5),
        "s[:, 1:2048].fill_(1.5)": lambda: s[:, 1:2048].fill_(1.5),
        "torch.add(x, y, out=o)": lambda: torch.add(x, y, out=o),
        "clamp_min(x, 0, out=o)": lambda: torch.clamp_min(x, 0, out=o),
        "torch.relu(x)": lambda: torch.relu(x),
    }[name]


def whole_seconds(torch, whole, device, nyx, repeats):
    kind, elements = whole
    x = torch.empty(elements, device=device).fill_(1.0)
    o = torch.empty(elements, device=device)
    run = {"copy": lambda: o.copy_(x), "zero": lambda: o.zero_(), "fill": lambda: o.fill_(1.5)}
    return fastest_seconds(torch, run[kind], nyx, repeats)


def time_in_process(which, repeats, cpu):
    """Times the rows `which` (indices) on this process's build, as a JSON list."""
    import torch
    import lumo  # noqa: F401

    torch.set_num_threads(THREADS)
    out = []
    for i in which:
        name, whole = ROWS[i]
        row = {"nyx": fastest_seconds(torch, make_row(torch, name, "nyx"), True, repeats)}
        if whole is not None:
            row["nyx_whole"] = whole_seconds(torch, whole, "nyx", True, repeats)
        if cpu:
            row["cpu"] = fastest_seconds(torch, make_row(torch, name, "cpu"), False, repeats)
        out.append(row)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--baseline", help="python folder of the build to compare with")
    parser.add_argument("--turns", type=int, default=2, help="alternations with --baseline")
    add_worker_arguments(parser)
    opts = parser.parse_args()
    if worker_main(opts, time_in_process):
        return

    own = os.environ.get("PYTHONPATH", "")
    print(f"16M float32 elements, {THREADS} threads, fastest of {opts.repeats}")
    if opts.baseline:
        print(f"{'work':<28}{'base ms':>9}{'nyx ms':>9}{'cpu ms':>9}{'nyx/base':>9}"
              f"{'nyx/cpu':>9}{'/whole':>8}")
    else:
        print(f"{'work':<28}{'nyx ms':>9}{'cpu ms':>9}{'nyx/cpu':>9}{'/whole':>8}")
    for i, (name, _) in enumerate(ROWS):
        base, mine, cpu, wholes = [], [], [], []
        for turn in range(opts.turns if opts.baseline else 1):
            if opts.baseline:
                base.append(run_worker(__file__, opts.baseline, [i], opts.repeats, False)[0]["nyx"])
            row = run_worker(__file__, own, [i], opts.repeats, turn == 0)[0]
            mine.append(row["nyx"])
            cpu += [row["cpu"]] if "cpu" in row else []
            wholes += [row["nyx_whole"]] if "nyx_whole" in row else []
        m, c = min(mine), min(cpu)
        ratio = f"{m / min(wholes):>8.2f}" if wholes else f"{'':>8}"
        if opts.baseline:
            b = min(base)
            print(f"{name:<28}{b * 1e3:>9.2f}{m * 1e3:>9.2f}{c * 1e3:>9.2f}{m / b:>9.2f}"
                  f"{m / c:>9.2f}{ratio}", flush=True)
        else:
            print(f"{name:<28}{m * 1e3:>9.2f}{c * 1e3:>9.2f}{m / c:>9.2f}{ratio}", flush=True)


if __name__ == "__main__":
    main()
