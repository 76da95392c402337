"""The convolution layers of real networks (small late-stage maps, strided, depthwise, grouped),
forward and backward, on the nyx device against torch on the CPU, in one run; and the peak memory
of a convolution's training step on both.

    MIRA_DEVICE_TYPE=all PYTHONPATH=build/python python3 bench/conv_layers.py [--repeats N]

"forward" is F.conv2d with a bias; "backward" the input's, the weight's and the bias's gradients
in one convolution_backward. With --baseline DIR (the python folder of another build), every case
is timed on that build and on this one in turn, each in its own process, alternating --turns
times. Each figure is the fastest of its runs. The memory rows give the growth of each process's
peak resident size over one step (forward and backward), a fresh process per side. Both sides get
BENCH_THREADS threads (4 by default).
"""

import os

from alternate import (THREADS, comparison_options, nyx_and_cpu_row, print_comparison,
                       run_worker, worker_main)

# (name, batch, input channels, output channels, map size, kernel, stride, groups)
LAYERS = [
    ("3x3 512 4x4", 16, 512, 512, 4, 3, 1, 1),
    ("3x3 256 5x5", 16, 256, 256, 5, 3, 1, 1),
    ("3x3 512 7x7", 16, 512, 512, 7, 3, 1, 1),
    ("3x3 s2 256>512 8x8", 16, 256, 512, 8, 3, 2, 1),
    ("3x3 256 14x14", 16, 256, 256, 14, 3, 1, 1),
    ("3x3 128 28x28", 16, 128, 128, 28, 3, 1, 1),
    ("3x3 64 56x56", 16, 64, 64, 56, 3, 1, 1),
    ("dw 3x3 256 14x14", 16, 256, 256, 14, 3, 1, 256),
    ("dw 3x3 512 7x7", 16, 512, 512, 7, 3, 1, 512),
    ("dw 3x3 64 56x56", 16, 64, 64, 56, 3, 1, 64),
    ("dw 5x5 s2 128 28x28", 16, 128, 128, 28, 5, 2, 128),
    ("g8 3x3 256 14x14", 16, 256, 256, 14, 3, 1, 8),
]
PASSES = ("forward", "backward")
# (name, batch, input channels, output channels, map size): 3x3 convolutions with padding 1
# whose step's peak memory is measured.
MEMORY = [
    ("step 3x3 64 224 b4", 4, 64, 64, 224),
    ("step 3x3 64>8 224 b20", 20, 64, 8, 224),
]


def cases():
    for layer in LAYERS:
        for which in PASSES:
            yield layer, which


def make_case(torch, layer, which, device):
    _, batch, cin, cout, size, k, stride, groups = layer
    g = torch.Generator().manual_seed(0)
    x = torch.randn(batch, cin, size, size, generator=g).to(device)
    w = (torch.randn(cout, cin // groups, k, k, generator=g) / (k * (cin // groups) ** 0.5))
    w = w.to(device)
    b = torch.randn(cout, generator=g).to(device)
    pad = k // 2
    if which == "forward":
        return lambda: torch.nn.functional.conv2d(x, w, b, stride, pad, 1, groups)
    ho = (size + 2 * pad - k) // stride + 1
    dy = torch.randn(batch, cout, ho, ho, generator=g).to(device)
    return lambda: torch.ops.aten.convolution_backward(
        dy, x, w, [cout], [stride] * 2, [pad] * 2, [1, 1], False, [0, 0], groups,
        [True, True, True])


def peak_growth_bytes(torch, case, device):
    """The growth of this process's peak resident size over one forward and backward step."""
    import resource

    _, batch, cin, cout, size = case
    g = torch.Generator().manual_seed(0)
    x = torch.randn(batch, cin, size, size, generator=g).to(device).requires_grad_()
    conv = torch.nn.Conv2d(cin, cout, 3, padding=1).to(device)
    if device == "nyx":
        torch.nyx.synchronize()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    conv(x).square().sum().backward()
    if device == "nyx":
        torch.nyx.synchronize()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024


def time_in_process(which, repeats, cpu):
    """Times the cases `which` (a list of indices; past the timed cases, the memory cases) on
    this process's build, as a JSON list."""
    import torch
    import lumo  # noqa: F401

    torch.set_num_threads(THREADS)
    all_cases = list(cases())
    out = []
    for i in which:
        if i >= len(all_cases):
            case = MEMORY[i - len(all_cases)]
            out.append({"cpu" if cpu else "nyx": peak_growth_bytes(torch, case,
                                                                   "cpu" if cpu else "nyx")})
            continue
        layer, kind = all_cases[i]
        out.append(nyx_and_cpu_row(torch, lambda d: make_case(torch, layer, kind, d), repeats,
                                   cpu))
    return out


def main():
    opts = comparison_options(repeats=5, turns=3)
    if worker_main(opts, time_in_process):
        return

    own = os.environ.get("PYTHONPATH", "")
    print(f"float32, {THREADS} threads")
    print_comparison(__file__, own, opts, [f"{layer[0]} {which}" for layer, which in cases()], 32)
    print(f"{'peak memory of a step':<32}{'nyx MiB':>10}{'cpu MiB':>10}{'nyx/cpu':>9}")
    first = len(list(cases()))
    for j, case in enumerate(MEMORY):
        # Each side in a fresh process, whose peak before the step is the same on both.
        try:
            nyx = run_worker(__file__, own, [first + j], 1, False)[0]["nyx"]
        except Exception as error:  # a refusal of the device is a row of its own
            print(f"{case[0]:<32} nyx failed: {str(error).splitlines()[-1][:60]}")
            continue
        cpu = run_worker(__file__, own, [first + j], 1, True)[0]["cpu"]
        print(f"{case[0]:<32}{nyx / 2**20:>10.0f}{cpu / 2**20:>10.0f}{nyx / cpu:>9.2f}",
              flush=True)


if __name__ == "__main__":
    main()
