"""The late stages of a standard CNN: 3x3 convolutions with padding 1 on small maps, on the nyx
device against the same convolution on explicitly padded input and against torch on the CPU, in
one run.

For each stage (map size, channels) the forward, the input's gradient and the weight's gradient
are timed; each line prints the device's time with padding, its time on input padded beforehand
(F.pad, the padding no longer the convolution's), torch CPU's time, and the ratios of the first to
the other two (below 1 the padded device convolution is faster).

    MIRA_DEVICE_TYPE=all PYTHONPATH=build/python python3 bench/conv_cnn.py [--batch N]

Both sides get the same number of threads: BENCH_THREADS (4 by default) for torch's CPU kernels
and for the OpenCL runtime's CPU device (POCL_MAX_PTHREAD_COUNT, unless already set).
"""

import argparse

# The thread settings (before torch and the device load), the device and the timing of the
# operator benchmark.
from ops_vs_cpu import CPU, NYX, THREADS, median_seconds

import torch
import torch.nn.functional as F

# (map size, channels): the stages of a standard CNN from the last one back, and the 256-channel
# 7x7 convolution of the same cost as the 14x14 stage.
STAGES = [(7, 512), (7, 256), (14, 256), (28, 128)]


def case(batch, size, channels, product, explicit):
    """A run of `product` ("forward", "grad input" or "grad weight") on a device; `explicit` pads
    the input beforehand and convolves without padding."""

    def make(device):
        g = torch.Generator().manual_seed(0)
        x = torch.randn(batch, channels, size, size, generator=g).to(device)
        w = (torch.randn(channels, channels, 3, 3, generator=g) / (3 * channels**0.5)).to(device)
        dy = torch.randn(batch, channels, size, size, generator=g).to(device)
        padding = [1, 1]
        if explicit:
            x = F.pad(x, (1, 1, 1, 1))
            padding = [0, 0]
        if product == "forward":
            return lambda: F.conv2d(x, w, None, 1, padding)
        mask = [product == "grad input", product == "grad weight", False]
        return lambda: torch.ops.aten.convolution_backward(
            dy, x, w, None, [1, 1], padding, [1, 1], False, [0, 0], 1, mask
        )

    return make


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(THREADS)
    print(f"batch {args.batch}, 3x3 convolutions with padding 1, float32, {THREADS} threads; "
          f"seconds (median of {args.repeats})")
    print(f"{'stage':>12} {'product':>12} {'nyx padded':>11} {'nyx F.pad':>10} {'torch cpu':>10}"
          f" {'/F.pad':>7} {'/cpu':>6}")
    for size, channels in STAGES:
        for product in ("forward", "grad input", "grad weight"):
            padded = median_seconds(case(args.batch, size, channels, product, False)(NYX), NYX,
                                    args.repeats)
            explicit = median_seconds(case(args.batch, size, channels, product, True)(NYX), NYX,
                                      args.repeats)
            cpu = median_seconds(case(args.batch, size, channels, product, False)(CPU), CPU,
                                 args.repeats)
            stage = f"{size}x{size}/{channels}"
            print(f"{stage:>12} {product:>12} {padded:11.4f} {explicit:10.4f} {cpu:10.4f}"
                  f" {padded / explicit:7.2f} {padded / cpu:6.2f}", flush=True)


if __name__ == "__main__":
    main()
