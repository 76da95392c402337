"""What the benchmarks that compare two builds share: the fastest of several runs, and a worker
process per build that times some of a script's cases and prints them as a JSON list.

A script using it answers `--worker I,J,... [--repeats N] [--cpu]` by printing one JSON list
(see `worker_main`), so that each build's figures come from a process of its own.
"""

import argparse
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("MIRA_DEVICE_TYPE", "all")
THREADS = int(os.environ.get("BENCH_THREADS", "4"))
os.environ.setdefault("POCL_MAX_PTHREAD_COUNT", str(THREADS))


def fastest_seconds(torch, run, nyx, repeats, warmup=2):
    """The fastest of `repeats` runs of `run`, each waited for, after `warmup` runs."""
    def sync():
        if nyx:
            torch.nyx.synchronize()

    for _ in range(warmup):
        run()
        sync()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        sync()
        times.append(time.perf_counter() - start)
    return min(times)


def add_worker_arguments(parser):
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--cpu", action="store_true", help=argparse.SUPPRESS)


def worker_main(opts, time_in_process):
    """In a worker process (--worker given): prints `time_in_process(which, repeats, cpu)` as
    JSON and returns True."""
    if opts.worker is None:
        return False
    which = [int(i) for i in opts.worker.split(",")]
    print(json.dumps(time_in_process(which, opts.repeats, opts.cpu)))
    return True


def run_worker(script, pythonpath, which, repeats, cpu):
    """The rows `which` of `script`, timed in a new process on the build at `pythonpath`."""
    env = dict(os.environ, PYTHONPATH=pythonpath)
    args = [sys.executable, script, "--worker", ",".join(map(str, which)), "--repeats",
            str(repeats)] + (["--cpu"] if cpu else [])
    done = subprocess.run(args, env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def alternate_builds(script, own, baseline, which, repeats, turns):
    """Row `which` of `script` timed on the build at `baseline` and on the build at `own` in
    turn, each in a process of its own, `turns` times; torch CPU's beside the first two turns of
    `own`. Returns the fastest of each as (base, own, cpu) seconds."""
    base, mine, cpu = [], [], []
    for turn in range(turns):
        base.append(run_worker(script, baseline, [which], repeats, False)[0]["nyx"])
        row = run_worker(script, own, [which], repeats, turn < 2)[0]
        mine.append(row["nyx"])
        cpu += [row["cpu"]] if "cpu" in row else []
    return min(base), min(mine), min(cpu)


def comparison_options(repeats, turns):
    """The options of a script that compares builds: --repeats, --baseline, --turns and the
    worker's own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=repeats)
    parser.add_argument("--baseline", help="python folder of the build to compare with")
    parser.add_argument("--turns", type=int, default=turns, help="alternations with --baseline")
    add_worker_arguments(parser)
    return parser.parse_args()


def nyx_and_cpu_row(torch, make, repeats, cpu):
    """The fastest run of make("nyx")'s function and, with `cpu`, of make("cpu")'s, as a row."""
    row = {"nyx": fastest_seconds(torch, make("nyx"), True, repeats)}
    if cpu:
        row["cpu"] = fastest_seconds(torch, make("cpu"), False, repeats)
    return row


def case_rows(which, all_cases, make_case, repeats, cpu):
    """In a worker: the rows of the cases `which` (indices into `all_cases`, tuples), each timed
    through make_case(torch, *case, device), on this process's build with THREADS threads."""
    import torch
    import lumo  # noqa: F401

    torch.set_num_threads(THREADS)
    return [nyx_and_cpu_row(torch, lambda d: make_case(torch, *all_cases[i], d), repeats, cpu)
            for i in which]


def print_comparison(script, own, opts, names, width):
    """One line per row of `script` (named by `names`, in its order): nyx beside torch CPU, and
    with --baseline the baseline build beside this one, alternately."""
    header = f"{'case':<{width}}{'nyx ms':>10}{'cpu ms':>10}{'nyx/cpu':>9}"
    if opts.baseline:
        header = (f"{'case':<{width}}{'base ms':>10}{'nyx ms':>10}{'cpu ms':>10}{'nyx/base':>9}"
                  f"{'nyx/cpu':>9}")
    print(header)
    for i, name in enumerate(names):
        if opts.baseline:
            b, m, c = alternate_builds(script, own, opts.baseline, i, opts.repeats, opts.turns)
            print(f"{name:<{width}}{b * 1e3:>10.2f}{m * 1e3:>10.2f}{c * 1e3:>10.2f}{m / b:>9.2f}"
                  f"{m / c:>9.2f}", flush=True)
        else:
            row = run_worker(script, own, [i], opts.repeats, True)[0]
            print(f"{name:<{width}}{row['nyx'] * 1e3:>10.2f}{row['cpu'] * 1e3:>10.2f}"
                  f"{row['nyx'] / row['cpu']:>9.2f}", flush=True)


def compare_cases(script, all_cases, make_case, names, width, repeats, turns):
    """The whole run of a script whose cases (tuples) are timed through
    make_case(torch, *case, device) and named by `names`: a worker answers with its rows,
    otherwise every case is printed as print_comparison does."""
    opts = comparison_options(repeats=repeats, turns=turns)
    def time_in_process(which, reps, cpu):
        return case_rows(which, all_cases, make_case, reps, cpu)

    if worker_main(opts, time_in_process):
        return
    print_comparison(script, os.environ.get("PYTHONPATH", ""), opts, names, width)
