"""Operator times on the nyx device against torch on the CPU, in one run.

Each case runs a few times to warm up (program builds, the allocator's pools), then the median
of several timed repetitions is printed for both, with their ratio (nyx time / CPU time: below 1
the device is faster) and, for products, the rate in GFLOP/s.

    MIRA_DEVICE_TYPE=all PYTHONPATH=build/python python3 bench/ops_vs_cpu.py [--repeats N]

Both sides get the same number of threads: BENCH_THREADS (4 by default) for torch's CPU kernels
and for the OpenCL runtime's CPU device (POCL_MAX_PTHREAD_COUNT, unless already set).
"""

import argparse
import os
import statistics
import time

os.environ.setdefault("MIRA_DEVICE_TYPE", "all")
THREADS = int(os.environ.get("BENCH_THREADS", "4"))
os.environ.setdefault("POCL_MAX_PTHREAD_COUNT", str(THREADS))

import torch  # noqa: E402
import lumo  # noqa: E402,F401

NYX = torch.device("nyx")
CPU = torch.device("cpu")


def sync(device):
    if device.type == "nyx":
        torch.nyx.synchronize()


def median_seconds(run, device, repeats, warmup=3, warmup_seconds=0.5):
    # The first run builds the programs; then warm up for a few runs and half a second, as the
    # first runs of a case pay for pools filling and worker threads waking up, on either side.
    run()
    sync(device)
    start = time.perf_counter()
    runs = 0
    while runs < warmup or time.perf_counter() - start < warmup_seconds:
        run()
        sync(device)
        runs += 1
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        sync(device)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def matmul_case(n, dtype=torch.float32):
    def make(device):
        g = torch.Generator().manual_seed(0)
        a = torch.randn(n, n, generator=g).to(dtype).to(device)
        b = torch.randn(n, n, generator=g).to(dtype).to(device)
        return lambda: torch.matmul(a, b)

    return make, 2.0 * n**3


def linear_case(m, k, n):
    """x @ weight.T + bias, as a linear layer computes it."""

    def make(device):
        g = torch.Generator().manual_seed(0)
        x = torch.randn(m, k, generator=g).to(device)
        w = torch.randn(n, k, generator=g).to(device)
        bias = torch.randn(n, generator=g).to(device)
        return lambda: torch.nn.functional.linear(x, w, bias)

    return make, 2.0 * m * k * n


def matvec_case(n):
    def make(device):
        g = torch.Generator().manual_seed(0)
        a = torch.randn(n, n, generator=g).to(device)
        v = torch.randn(n, 1, generator=g).to(device)
        return lambda: torch.mm(a, v)

    return make, 2.0 * n * n


def conv_case(shape, weight_shape, padding):
    def make(device):
        g = torch.Generator().manual_seed(0)
        x = torch.randn(*shape, generator=g).to(device)
        w = torch.randn(*weight_shape, generator=g).to(device)
        return lambda: torch.nn.functional.conv2d(x, w, padding=padding)

    n, _, h, wd = shape
    co, ci, kh, kw = weight_shape
    ho = h + 2 * padding - kh + 1
    wo = wd + 2 * padding - kw + 1
    return make, 2.0 * n * co * ho * wo * ci * kh * kw


def add_case(count, into_out):
    def make(device):
        a = torch.rand(count).to(device)
        b = torch.rand(count).to(device)
        if into_out:
            out = torch.empty(count, device=device)
            return lambda: torch.add(a, b, out=out)
        return lambda: torch.add(a, b)

    return make, None


def copy_to_device_case(nbytes):
    """On the CPU side a host copy of the same bytes (memcpy), the baseline of a transfer."""

    def make(device):
        host = torch.rand(nbytes // 4)
        if device.type == "cpu":
            return lambda: host.clone()
        return lambda: host.to(device)

    return make, None


def small_ops_case(count=25, n=64):
    """x = relu(x + a), `count` times: 2 * count small operators back to back, the cost of each
    operator call rather than of its arithmetic."""

    def make(device):
        g = torch.Generator().manual_seed(0)
        x0 = torch.randn(n, n, generator=g).to(device)
        a = torch.randn(n, n, generator=g).to(device)

        def run():
            x = x0
            for _ in range(count):
                x = torch.relu(x + a)
            return x

        return run

    return make, None


def mlp_case(batch=64, sizes=(784, 256, 128, 10)):
    """The forward pass of a small multilayer perceptron with a softmax at the end."""

    def make(device):
        g = torch.Generator().manual_seed(0)
        x = torch.randn(batch, sizes[0], generator=g).to(device)
        layers = [(torch.randn(o, i, generator=g).to(device) * i**-0.5,
                   torch.randn(o, generator=g).to(device)) for i, o in zip(sizes, sizes[1:])]

        def run():
            h = x
            for k, (w, b) in enumerate(layers):
                h = torch.nn.functional.linear(h, w, b)
                if k + 1 < len(layers):
                    h = torch.relu(h)
            return torch.softmax(h, dim=1)

        return run

    flops = 2.0 * batch * sum(i * o for i, o in zip(sizes, sizes[1:]))
    return make, flops


def reduction_case(shape, fn):
    def make(device):
        a = torch.rand(*shape).to(device)
        return lambda: fn(a)

    return make, None


CASES = [
    ("50 small operators (relu(x + a) x25, 64x64)", *small_ops_case()),
    ("MLP forward 64x784 -> 256 -> 128 -> 10, softmax", *mlp_case()),
    ("sum of 16M floats", *reduction_case((16 << 20,), torch.sum)),
    ("matmul 512^3 float", *matmul_case(512)),
    ("matmul 1024^3 float", *matmul_case(1024)),
    ("matmul 2048^3 float", *matmul_case(2048)),
    ("matmul 1024^3 half", *matmul_case(1024, torch.float16)),
    ("linear [1, 4096] x [4096, 4096]^T", *linear_case(1, 4096, 4096)),
    ("linear [32, 4096] x [4096, 4096]^T", *linear_case(32, 4096, 4096)),
    ("linear [1024, 1024] x [1024, 1024]^T", *linear_case(1024, 1024, 1024)),
    ("matrix x column [4096, 4096] x [4096, 1]", *matvec_case(4096)),
    ("conv2d [32,64,56,56]x[64,64,3,3] pad 1", *conv_case((32, 64, 56, 56), (64, 64, 3, 3), 1)),
    ("a + b, 16M floats, fresh output", *add_case(16 << 20, into_out=False)),
    ("a + b, 16M floats, into out=", *add_case(16 << 20, into_out=True)),
    ("host -> device copy of 64 MiB (cpu: clone)", *copy_to_device_case(64 << 20)),
    ("sum of 64M floats", *reduction_case((64 << 20,), torch.sum)),
    ("mean of 16M floats", *reduction_case((16 << 20,), torch.mean)),
    ("amax of 16M floats", *reduction_case((16 << 20,), torch.amax)),
    ("var of 16M floats", *reduction_case((16 << 20,), torch.var)),
    ("sum of [4096, 4096] over rows (dim 1)", *reduction_case((4096, 4096),
                                                              lambda a: a.sum(1))),
    ("sum of [4096, 4096] over columns (dim 0)", *reduction_case((4096, 4096),
                                                                 lambda a: a.sum(0))),
    ("amax of [64, 256, 1024] over dim 1", *reduction_case((64, 256, 1024),
                                                           lambda a: a.amax(1))),
    ("softmax of [4096, 4096] rows", *reduction_case((4096, 4096),
                                                     lambda a: torch.softmax(a, dim=-1))),
    ("layer norm of [4096, 4096] rows",
     *reduction_case((4096, 4096), lambda a: torch.nn.functional.layer_norm(a, (4096,)))),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--only", default="",
                        help="run the cases whose name contains this (or one of these, "
                             "separated by commas)")
    args = parser.parse_args()
    torch.set_num_threads(THREADS)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} CPU threads, "
          f"{os.environ['POCL_MAX_PTHREAD_COUNT']} OpenCL device threads; "
          f"median of {args.repeats} after warm-up")
    print(f"{'case':42} {'nyx ms':>9} {'cpu ms':>9} {'nyx/cpu':>8} {'nyx GF/s':>9} {'cpu GF/s':>9}")
    for name, make, flops in CASES:
        if not any(part in name for part in args.only.split(",")):
            continue
        nyx = median_seconds(make(NYX), NYX, args.repeats)
        cpu = median_seconds(make(CPU), CPU, args.repeats)
        rates = ""
        if flops:
            rates = f" {flops / nyx / 1e9:9.1f} {flops / cpu / 1e9:9.1f}"
        print(f"{name:42} {nyx * 1e3:9.2f} {cpu * 1e3:9.2f} {nyx / cpu:8.2f}{rates}", flush=True)


if __name__ == "__main__":
    main()
