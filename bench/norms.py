"""Batch norm (training), layer norm and softmax and log-softmax (along the last axis and the
first), forward and backward, on the nyx device against torch on the CPU, in one run, on ordinary
inputs (randn) in float32 and float64.

    MIRA_DEVICE_TYPE=all PYTHONPATH=build/python python3 bench/norms.py [--repeats N]

With --baseline DIR (the python folder of another build), every case is timed on that build and
on this one in turn, each in its own process, alternating --turns times, and a column for each is
printed beside torch CPU's. Each figure is the fastest of its runs: on a machine shared with other
work, the least disturbed one. Both sides get BENCH_THREADS threads (4 by default).
"""

from alternate import compare_cases

BN_SHAPES = [(32, 256, 28, 28), (32, 512, 7, 7), (17, 33, 13, 11)]
LN_SHAPES = [(4096, 1023), (8192, 768), (1001, 257)]
# Rows with heads of 0 to 3 elements before their whole vectors, and a short row of classes.
SOFTMAX_SHAPES = [(4096, 1024), (4096, 1023), (2048, 1025), (1001, 258), (65536, 10)]
DTYPES = ["float32", "float64"]


def cases():
    for op in ("bn_fwd", "bn_bwd"):
        for shape in BN_SHAPES:
            for dtype in DTYPES:
                yield op, shape, dtype
    for op in ("ln_fwd", "ln_bwd"):
        for shape in LN_SHAPES:
            for dtype in DTYPES:
                yield op, shape, dtype
    for op in ("softmax_fwd", "softmax_bwd", "log_softmax_fwd", "log_softmax_bwd",
               "softmax0_fwd", "softmax0_bwd"):
        for shape in SOFTMAX_SHAPES:
            yield op, shape, "float32"


def make_case(torch, op, shape, dtype, device):
    dt = getattr(torch, dtype)
    g = torch.Generator().manual_seed(0)
    x = torch.randn(shape, generator=g, dtype=dt)
    if op.startswith("bn"):
        c = shape[1]
        w = torch.randn(c, generator=g, dtype=dt)
        b = torch.randn(c, generator=g, dtype=dt)
        rm, rv = torch.zeros(c, dtype=dt), torch.ones(c, dtype=dt)
        dy = torch.randn(shape, generator=g, dtype=dt)
        _, mean, invstd = torch.ops.aten.native_batch_norm(x, w, b, rm.clone(), rv.clone(), True,
                                                           0.1, 1e-5)
        x, w, b, rm, rv, dy, mean, invstd = (t.to(device)
                                             for t in (x, w, b, rm, rv, dy, mean, invstd))
        if op == "bn_fwd":
            return lambda: torch.ops.aten.native_batch_norm(x, w, b, rm, rv, True, 0.1, 1e-5)
        return lambda: torch.ops.aten.native_batch_norm_backward(
            dy, x, w, rm, rv, mean, invstd, True, 1e-5, [True, True, True])
    if "softmax" in op:
        # softmax0 takes the first axis: one work item per vector of columns.
        dim = 0 if op.startswith("softmax0") else -1
        log = op.startswith("log")
        forward = torch.ops.aten._log_softmax if log else torch.ops.aten._softmax
        backward = (torch.ops.aten._log_softmax_backward_data if log
                    else torch.ops.aten._softmax_backward_data)
        dy = torch.randn(shape, generator=g, dtype=dt).to(device)
        x = x.to(device)
        y = forward(x, dim, False)
        if op.endswith("fwd"):
            return lambda: forward(x, dim, False)
        return lambda: backward(dy, y, dim, dt)
    n = shape[-1:]
    w = torch.randn(n, generator=g, dtype=dt)
    b = torch.randn(n, generator=g, dtype=dt)
    dy = torch.randn(shape, generator=g, dtype=dt)
    _, mean, rstd = torch.ops.aten.native_layer_norm(x, n, w, b, 1e-5)
    x, w, b, dy, mean, rstd = (t.to(device) for t in (x, w, b, dy, mean, rstd))
    if op == "ln_fwd":
        return lambda: torch.ops.aten.native_layer_norm(x, n, w, b, 1e-5)
    return lambda: torch.ops.aten.native_layer_norm_backward(dy, x, n, mean, rstd, w, b,
                                                             [True, True, True])


def main():
    all_cases = list(cases())
    names = [f"{op} {dtype} {'x'.join(map(str, shape))}" for op, shape, dtype in all_cases]
    compare_cases(__file__, all_cases, make_case, names, 36, repeats=5, turns=3)


if __name__ == "__main__":
    main()
