"""What a new shape costs: for three small models, a training step over N shapes never seen
before (batch sizes of an MLP, image sides of a conv net, sequence lengths of an attention
block), then over the same shapes again, each model in a fresh process whose program caches
(the runtime's and PoCL's on disk) start empty. Prints both times, their ratio, the programs
built during the new shapes, and torch CPU's times for the same steps.

  PYTHONPATH=build/python python3 bench/new_shapes.py [--shapes 24] [--models mlp,conv,attention]
      [--baseline OTHER_BUILD/python]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# The device and the thread counts of both sides (BENCH_THREADS), before torch loads.
from alternate import THREADS

BUILD_LOG_LINE = "Build log of CL kernel "


def mlp(torch, device):
    model = torch.nn.Sequential(torch.nn.Linear(256, 512), torch.nn.GELU(),
                                torch.nn.Linear(512, 10)).to(device)

    def batch(n):
        return torch.randn(n, 256).to(device), torch.randn(n, 10).to(device)

    def loss(data):
        x, target = data
        return (model(x) - target).pow(2).mean()

    return model, batch, loss, 64, [17 + 6 * i for i in range(40)]


def conv(torch, device):
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.GELU(),
        torch.nn.Conv2d(8, 16, 3, stride=2, padding=1), torch.nn.GELU(),
        torch.nn.AdaptiveAvgPool2d(1),
        torch.nn.Flatten(), torch.nn.Linear(16, 10)).to(device)

    def batch(side):
        return torch.randn(4, 3, side, side).to(device), torch.randn(4, 10).to(device)

    def loss(data):
        x, target = data
        return (model(x) - target).pow(2).mean()

    return model, batch, loss, 32, [17 + 2 * i for i in range(40)]


def attention(torch, device):
    width, heads = 64, 4

    class Block(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.qkv = torch.nn.Linear(width, 3 * width)
            self.out = torch.nn.Linear(width, width)
            self.norm = torch.nn.LayerNorm(width)

        def forward(self, x):
            # One sequence, each head's products as matrices.
            q, k, v = self.qkv(x).chunk(3, dim=-1)
            size = width // heads
            ys = []
            for h in range(heads):
                part = slice(h * size, (h + 1) * size)
                scores = torch.softmax(q[:, part] @ k[:, part].t() / size ** 0.5, dim=-1)
                ys.append(scores @ v[:, part])
            return self.norm(x + self.out(torch.cat(ys, dim=-1)))

    model = Block().to(device)

    def batch(length):
        return torch.randn(length, width).to(device)

    def loss(x):
        return model(x).pow(2).mean()

    return model, batch, loss, 32, [9 + 3 * i for i in range(40)]


MODELS = {"mlp": mlp, "conv": conv, "attention": attention}


def worker(name, count, cpu):
    """In a fresh process: times the steps over `count` new shapes and again; prints JSON."""
    import torch
    torch.set_num_threads(THREADS)
    if not cpu:
        import lumo  # noqa: F401
    device = "cpu" if cpu else "nyx"
    torch.manual_seed(0)
    model, batch, loss, warm, shapes = MODELS[name](torch, device)
    shapes = [s for s in shapes if s != warm][:count]
    optimizer = torch.optim.SGD(model.parameters(), lr=1e-3)

    def step(shape):
        data = batch(shape)
        optimizer.zero_grad()
        loss(data).backward()
        optimizer.step()

    def sync():
        if not cpu:
            torch.nyx.synchronize()

    def timed_pass(label):
        sys.stderr.flush()
        print(f"{BUILD_LOG_LINE}#mark {label}", file=sys.stderr, flush=True)
        start = time.perf_counter()
        for shape in shapes:
            step(shape)
            sync()
        return time.perf_counter() - start

    step(warm)  # the model's programs for one shape, outside both passes
    sync()
    new = timed_pass("new")
    again = timed_pass("again")
    print(json.dumps({"new": new, "again": again, "shapes": len(shapes)}))


def run(name, count, cpu, pythonpath):
    """One fresh process with empty caches; (figures, programs built during the new shapes)."""
    with tempfile.TemporaryDirectory() as cache:
        env = dict(os.environ, POCL_CACHE_DIR=cache, MIRA_DEBUG_BUILD_LOG="1")
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        args = [sys.executable, __file__, "--worker", name, "--shapes", str(count)]
        done = subprocess.run(args + (["--cpu"] if cpu else []), env=env, capture_output=True,
                              text=True)
    if done.returncode != 0:
        sys.exit(f"{name} worker failed:\n{done.stderr[-4000:]}")
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    phase, built = None, 0
    for line in done.stderr.splitlines():
        if not line.startswith(BUILD_LOG_LINE):
            continue
        if "#mark" in line:
            phase = line.split()[-1]
        elif phase == "new":
            built += 1
    return figures, built


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", type=int, default=24)
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--baseline", help="python folder of another build, run beside")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--cpu", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.worker:
        worker(opts.worker, opts.shapes, opts.cpu)
        return
    builds = [("this build", None)] + ([("baseline", opts.baseline)] if opts.baseline else [])
    print(f"{opts.shapes} new shapes per model, each model in a fresh process with empty caches")
    print(f"{'model':10} {'build':11} {'new s':>8} {'again s':>8} {'ratio':>7} {'programs':>9}"
          f" {'cpu new s':>10} {'cpu again s':>12}")
    for name in opts.models.split(","):
        cpu, _ = run(name, opts.shapes, True, None)
        for label, path in builds:
            figures, built = run(name, opts.shapes, False, path)
            print(f"{name:10} {label:11} {figures['new']:8.2f} {figures['again']:8.3f} "
                  f"{figures['new'] / figures['again']:6.1f}x {built:9d} "
                  f"{cpu['new']:10.3f} {cpu['again']:12.3f}", flush=True)


if __name__ == "__main__":
    main()
