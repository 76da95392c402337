"""Layer, batch and instance normalisation and the variance at the edges of the number
line, against PyTorch's CPU: rows holding NaN or infinities, constant rows, rows of finite values
whose variance (or sum) overflows the dtype, in rows cached in local memory and rows too long for
that cache; outputs, saved and running statistics, and gradients."""

import math
from fractions import Fraction

import numpy
import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV

aten = torch.ops.aten
NAN, INF = math.nan, math.inf

# Rows beyond the device's local-memory cache (2 MiB on PoCL holds about 520k float elements of
# a row) are read again from global memory between the passes.
LENGTHS = [pytest.param(37, id="cached"), pytest.param(600_003, id="long")]
DTYPES = [torch.float32, torch.float16, torch.float64]
EPS = 1e-5

# Finite values whose squares overflow each dtype's range, and the largest finite ones.
OVERFLOW = {torch.float32: 3e33, torch.float64: 3e300}
LARGEST = {torch.float32: 3e38, torch.float64: 1.7e308}


@pytest.fixture(autouse=True, scope="module")
def one_cpu_thread():
    """The references over long rows run beside other test processes: one CPU thread each, as
    many threads contend for the cores and slow every step of them tenfold."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def randn(*shape, seed=0):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)


def special_row(kind, n, dtype):
    """n float64 values of the row kind; the special values sit at positions 1 and 2, where the
    CPU's running mean of a row holding an infinity is NaN."""
    x = randn(n, seed=n)
    if kind == "nan":
        x[1] = NAN
    elif kind == "inf":
        x[1] = INF
    elif kind == "-inf":
        x[1] = -INF
    elif kind == "both-inf":
        x[1], x[2] = INF, -INF
    elif kind == "constant":
        x.fill_(5.0)
    elif kind == "overflow":
        x[0], x[2], x[3] = OVERFLOW[dtype], -OVERFLOW[dtype], 0.75 * OVERFLOW[dtype]
    elif kind == "largest-constant":
        x.fill_(LARGEST[dtype])
    return x.to(dtype).double()


KINDS = ["nan", "inf", "-inf", "both-inf", "constant", "overflow", "largest-constant"]


SCALED_KINDS = ("overflow", "largest-constant")


def background(kind, dtype, *shape, seed=2):
    """Values beside the special row, float64 rounded to the dtype: ordinary ones; as large as
    the overflowing values beside a float64 overflow row (the reference scales the whole input
    by one power of two, see scale_of); the same largest value beside a row of it (the
    reference shifts the whole input to 0, see check)."""
    x = randn(*shape, seed=seed)
    if kind == "overflow" and dtype == torch.float64:
        x = x * OVERFLOW[dtype]
    elif kind == "largest-constant":
        x.fill_(LARGEST[dtype])
    return x.to(dtype).double()


def cases(kinds=KINDS):
    """(kind, dtype) pairs: half has no finite value whose statistics overflow in float."""
    return [pytest.param(k, d, id=f"{k}-{str(d)[6:]}") for k in kinds for d in DTYPES
            if d in OVERFLOW or k not in SCALED_KINDS]


def scale_of(x, kind, dtype):
    """For float64 rows whose statistics overflow, the power of two that brings the largest
    magnitude near 1, so that the float64 reference stays finite; 1 otherwise (float64 holds the
    statistics of float32 values)."""
    if kind != "overflow" or dtype != torch.float64:
        return 1.0
    return 2.0 ** -math.floor(math.log2(x.abs().max().item()))


# How a result follows the reference's input, x * s - c, back to x: normalised values and the
# parameters' gradients do not change, means scale by 1/s and move by c (running means by the
# momentum's share of c), rstd scales by s, running variances by 1/s^2, the input's gradient by s.
MOMENTUM = 0.1
UNSCALE = {"y": lambda t, s, c: t, "mean": lambda t, s, c: t / s + c,
           "running_mean": lambda t, s, c: t / s + MOMENTUM * c,
           "rstd": lambda t, s, c: t * s, "var": lambda t, s, c: t / s / s,
           "grad_x": lambda t, s, c: t * s, "grad_p": lambda t, s, c: t}


def run(fn, x, params, device, dtype, eps, seed=7):
    """fn(x, params, eps) on `device` in `dtype`: its outputs and the gradients of its first
    output (for a seeded gradient) with respect to x and the parameters."""
    x = x.to(device=device, dtype=dtype).requires_grad_()
    ps = [p.to(device=device, dtype=dtype).requires_grad_() for p in params]
    outs = fn(x, ps, eps)
    dy = randn(*outs[0].shape, seed=seed).to(device=device, dtype=dtype)
    grads = torch.autograd.grad(outs[0], [x, *ps], dy)
    return [o.detach().cpu() for o in outs], [g.cpu() for g in grads]


TOL = {torch.float32: 2e-4, torch.float16: 4e-3, torch.float64: 1e-9}


def expect_close(got, want, dtype, what, magnitude=0.0, edge=None):
    """Within the dtype's tolerance relative to the largest finite reference value (or to
    `magnitude`, the inputs' own, if larger: a mean near 0 keeps the rounding of its values); NaN
    and the infinities exactly where the reference has them. Where `edge` (a mask, or True for
    every position) says the values or their sums reach the dtype's range, a non-finite value
    passes as well as the reference's, and a NaN or infinity of the reference is any non-finite
    value."""
    want = want.to(got.dtype).double()
    got = got.double()
    if edge is not None:
        edge = torch.broadcast_to(torch.as_tensor(edge), got.shape)
        loose = edge & (~got.isfinite() | ~want.isfinite())
        assert got[loose].isfinite().logical_not().all(), f"{what}: finite for a non-finite edge"
        got, want = got[~loose], want[~loose]
    assert torch.equal(got.isnan(), want.isnan()), f"{what}: NaN at {got.isnan().nonzero()}"
    finite = want.isfinite()
    infinite = ~finite & ~want.isnan()
    assert torch.equal(got[infinite], want[infinite]), f"{what}: infinities differ"
    assert got[finite].isfinite().all(), f"{what}: an infinity from finite reference values"
    if finite.any():
        tol = TOL[dtype]
        atol = tol * max(want[finite].abs().max().item(), magnitude, 1e-300)
        off = finite & ((got - want).abs() > atol + tol * want.abs())
        assert not off.any(), (f"{what}: {int(off.sum())} values off, first at "
                               f"{off.nonzero()[0].tolist()}: {got[off][0]} for {want[off][0]}")


def check(fn, x, params, kinds, dtype, kind, eps=EPS):
    """fn on the device against fn on the CPU in float64 over the input scaled as scale_of says,
    or, for an input of one largest value, over zeros (the statistics of equal values do not
    depend on the value; the CPU's own float64 rounds their mean away); `kinds` names how each
    output follows (UNSCALE)."""
    s = scale_of(x, kind, dtype)
    c = x.flatten()[0].item() if kind == "largest-constant" else 0.0
    got, got_grads = run(fn, x, params, DEV, dtype, eps)
    want, want_grads = run(fn, x * s - c, params, "cpu", torch.float64, eps * s * s)
    finite = x[x.isfinite()]
    magnitude = finite.abs().max().item() if finite.numel() else 0.0
    # Those kinds' values or sums reach the range: a non-finite value passes there.
    edge = True if kind in SCALED_KINDS else None
    for i, (g, w, k) in enumerate(zip(got, want, kinds)):
        expect_close(g, UNSCALE[k](w, s, c), dtype, f"output {i}",
                     magnitude if "mean" in k else 0.0, edge)
    for i, (g, w) in enumerate(zip(got_grads, want_grads)):
        expect_close(g, UNSCALE["grad_x" if i == 0 else "grad_p"](w, s, c), dtype,
                     f"gradient {i}", edge=edge)


def affine(c, seed=3):
    return [1 + 0.5 * randn(c, seed=seed), randn(c, seed=seed + 1)]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("kind,dtype", cases())
def test_layer_norm(kind, dtype, n):
    """Row 0 holds the special values, row 1 ordinary ones: mean, rstd, output, gradients."""
    x = torch.stack([special_row(kind, n, dtype), background(kind, dtype, n, seed=1)])
    check(lambda x, p, eps: aten.native_layer_norm(x, [n], p[0], p[1], eps), x, affine(n),
          ["y", "mean", "rstd"], dtype, kind)


def channels(kind, n, dtype):
    """A [2, 2, n] input whose sample 0, channel 0 is the special row."""
    x = background(kind, dtype, 2, 2, n)
    x[0, 0] = special_row(kind, n, dtype)
    return x


def batch_norm_train(x, p, eps):
    running_mean = torch.full((x.shape[1],), 0.5, dtype=x.dtype, device=x.device)
    running_var = torch.full((x.shape[1],), 2.0, dtype=x.dtype, device=x.device)
    y, mean, invstd = aten.native_batch_norm(x, p[0], p[1], running_mean, running_var, True,
                                             MOMENTUM, eps)
    return y, mean, invstd, running_mean, running_var


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("kind,dtype", cases())
def test_batch_norm_training(kind, dtype, n):
    """Channel 0 holds the special row: saved mean and rstd, running statistics, output,
    gradients. The running statistics start at values that the reference scales with the input."""
    x = channels(kind, n, dtype)
    s = scale_of(x, kind, dtype)

    def fn(x, p, eps):
        # The reference runs on the scaled input: its initial running statistics scale with it.
        scaled = x.device.type == "cpu" and s != 1
        y, mean, invstd, rm, rv = batch_norm_train(x, p, eps)
        if scaled:
            rm0, rv0 = torch.full_like(rm, 0.5), torch.full_like(rv, 2.0)
            rm = rm + (1 - MOMENTUM) * rm0 * (s - 1)
            rv = rv + (1 - MOMENTUM) * rv0 * (s * s - 1)
        return y, mean, invstd, rm, rv

    check(fn, x, affine(2), ["y", "mean", "rstd", "running_mean", "var"], dtype, kind)


@pytest.mark.parametrize("kind,dtype", cases())
def test_batch_norm_training_2d(kind, dtype):
    """A [N, C] input, each channel a column: the channel's values lie one per row."""
    x = background(kind, dtype, 300, 2, seed=4)
    x[:, 0] = special_row(kind, 300, dtype)
    check(lambda x, p, eps: batch_norm_train(x, p, eps)[:3], x, affine(2),
          ["y", "mean", "rstd"], dtype, kind)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("kind,dtype", cases())
def test_instance_norm(kind, dtype, n):
    """Slice (0, 0) holds the special row; without affine parameters, whose gradient takes an
    operator the device lacks."""
    check(lambda x, p, eps: (F.instance_norm(x, eps=eps),), channels(kind, n, dtype), [], ["y"],
          dtype, kind)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_batch_norm_evaluation_with_non_finite_statistics(dtype):
    """Running statistics holding NaN or an infinity give the CPU's NaN and zeros."""
    x = randn(4, 4, 9, seed=5).to(dtype)
    mean = torch.tensor([0.5, NAN, INF, 0.0], dtype=dtype)
    var = torch.tensor([NAN, 1.0, 1.0, INF], dtype=dtype)
    w, b = (t.to(dtype) for t in affine(4))
    want = F.batch_norm(x, mean, var, w, b, training=False, eps=EPS)
    got = F.batch_norm(x.to(DEV), mean.to(DEV), var.to(DEV), w.to(DEV), b.to(DEV),
                       training=False, eps=EPS)
    expect_close(got.cpu(), want, dtype, "output")


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_batch_norm_evaluation_of_the_largest_values(dtype):
    """x at the dtype's limits with a small weight: finite results, as the CPU's one scale and
    shift per channel give (x - mean, then the scale, overflows first)."""
    big = torch.finfo(dtype).max
    x = randn(2, 4, 5, seed=6).to(dtype)
    x[:, :, 0], x[:, :, 1] = big, -big
    mean = torch.tensor([0.5, -0.25, 1.0, 0.0], dtype=dtype)
    var = torch.tensor([0.6, 0.5, 1e-30, 2.0], dtype=dtype)
    w = torch.tensor([1e-3, 0.5, 1e-6, 2.0], dtype=dtype)
    b = torch.tensor([0.1, -0.2, 0.3, 0.0], dtype=dtype)
    want = F.batch_norm(x, mean, var, w, b, training=False, eps=EPS)
    got = F.batch_norm(x.to(DEV), mean.to(DEV), var.to(DEV), w.to(DEV), b.to(DEV),
                       training=False, eps=EPS)
    assert torch.equal(got.cpu().isfinite(), want.isfinite())
    expect_close(got.cpu(), want, dtype, "output")


# Evaluation whose product x * scale lies past the range while x * scale + shift is within it:
# the CPU fuses the two (one rounding) in every dense layout, and so the shift bias - mean * scale
# (with shift_past, the last channel's mean * scale passes the range, its shift of a bias at the
# limit does not). Shapes: a bare channel vector, rows of several vectors with a leftover,
# channels last.
FUSED_SHAPES = [pytest.param((2, 3), False, id="2d"), pytest.param((2, 3, 19), False, id="3d"),
                pytest.param((2, 3, 2, 5), True, id="channels-last")]


@pytest.mark.parametrize("shift_past", [False, True], ids=["product", "shift"])
@pytest.mark.parametrize("shape,channels_last", FUSED_SHAPES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_batch_norm_evaluation_product_past_the_range(dtype, shape, channels_last, shift_past):
    big = torch.finfo(dtype).max
    x = (torch.arange(math.prod(shape)) % 5 * 0.5 + 0.5).to(dtype).reshape(shape)  # 0.5 .. 2.5
    if channels_last:
        x = x.contiguous(memory_format=torch.channels_last)
    c = shape[1]
    w = torch.tensor([big / 2, -big / 2, big / 2 if shift_past else big / 4], dtype=dtype)[:c]
    b = torch.tensor([2.5, -1.0, big if shift_past else 0.0], dtype=dtype)[:c]
    mean = torch.tensor([1.0, 0.75, 1.6 if shift_past else 2.0], dtype=dtype)[:c]
    var = torch.full((c,), 0.5, dtype=dtype)
    want = aten.native_batch_norm(x, w, b, mean, var, False, 0.1, 0.0)[0]
    got = aten.native_batch_norm(x.to(DEV), w.to(DEV), b.to(DEV), mean.to(DEV), var.to(DEV),
                                 False, 0.1, 0.0)[0].cpu()
    assert want.isfinite().any()
    assert torch.equal(got.isnan(), want.isnan()) and torch.equal(got.isinf(), want.isinf())
    expect_close(got, want, dtype, "output")


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_constant_rows_with_eps_zero(dtype):
    """eps = 0 on equal values: batch and instance norm take rstd 0 (output 0, or the bias); layer norm
    divides 0 by 0 (NaN, rstd inf), as on the CPU."""
    x = torch.full((2, 3, 5), 5.0, dtype=dtype)
    w, b = (t.to(dtype) for t in affine(3))
    d = [t.to(DEV) for t in (x, w, b)]
    expect_close(F.instance_norm(d[0], eps=0.0).cpu(), F.instance_norm(x, eps=0.0), dtype,
                 "instance norm")
    got = aten.native_batch_norm(d[0], d[1], d[2], None, None, True, 0.1, 0.0)
    want = aten.native_batch_norm(x, w, b, None, None, True, 0.1, 0.0)
    for g, w_ in zip(got, want):
        expect_close(g.cpu(), w_, dtype, "batch norm")
    rows = x.reshape(6, 5)
    got = aten.native_layer_norm(rows.to(DEV), [5], None, None, 0.0)
    want = aten.native_layer_norm(rows, [5], None, None, 0.0)
    for g, w_ in zip(got, want):
        expect_close(g.cpu(), w_, dtype, "layer norm")


VAR_ROWS = [
    pytest.param([3e38, 1.0, -1.0, 0.5, 3.0], id="overflow"),
    pytest.param([1.0, NAN, 2.0, 3.0, 4.0], id="nan"),
    pytest.param([1.0, INF, 2.0, 3.0, 4.0], id="inf"),
    pytest.param([1.0, -INF, INF, 3.0, 4.0], id="both-inf"),
    pytest.param([3.0] * 5, id="constant"),
]


@pytest.mark.parametrize("values", VAR_ROWS)
@pytest.mark.parametrize("layout", ["whole", "long-whole", "rows", "long-rows", "columns"])
@pytest.mark.parametrize("correction", [0, 1])
def test_var(values, layout, correction):
    """NaN and infinities as on the CPU; a variance whose squares pass float's range is not finite
    (any non-finite value); over the whole tensor, along rows and along columns."""
    row = torch.tensor(values, dtype=torch.float32)
    ordinary = randn(row.numel(), seed=6).float()
    if layout == "whole":
        x, dim = row, None
    elif layout == "long-whole":
        x, dim = torch.cat([row, randn(100_000, seed=7).float()]), None
    elif layout == "rows":
        x, dim = torch.stack([row, ordinary]), 1
    elif layout == "long-rows":
        x, dim = torch.stack([torch.cat([row, randn(5000, seed=8).float()]),
                              randn(5005, seed=9).float()]), 1
    else:
        x, dim = torch.stack([row, ordinary], dim=1).repeat(1, 3).contiguous(), 0
    want = torch.var(x, dim=dim, correction=correction)
    got = torch.var(x.to(DEV), dim=dim, correction=correction).cpu()
    past_range = any(math.isfinite(v) and abs(v) > 1e19 for v in values)
    expect_close(got, want, torch.float32, "var", edge=True if past_range else None)


@pytest.mark.parametrize("layout", ["whole", "rows", "columns"])
def test_var_whose_squares_overflow(layout):
    """One 3e21 among 100000 zeros: its square passes float's range, the variance (9e37) does not:
    the exact value or a non-finite one."""
    x = torch.zeros(100_001)
    x[0] = 3e21
    dim = None
    if layout == "rows":
        x, dim = torch.stack([x, x.roll(7)]), 1
    elif layout == "columns":
        x, dim = torch.stack([x, x.roll(7)], dim=1).contiguous(), 0
    want = torch.var(x, dim=dim)
    assert want.isfinite().all()
    expect_close(torch.var(x.to(DEV), dim=dim).cpu(), want, torch.float32, "var", edge=True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("n", [3, 40], ids=lambda n: f"n{n}")
def test_layer_norm_weighted_past_the_range_meets_an_infinite_bias(dtype, n):
    """The bias is added fused: a normalised value times the largest weight passes the range only
    before rounding, so an infinite bias gives its infinity, not inf - inf."""
    big = torch.finfo(dtype).max
    x = torch.linspace(-3, 3, n, dtype=dtype).reshape(1, n)
    w = torch.full((n,), big, dtype=dtype)
    b = torch.tensor([-math.inf, math.inf] * (n // 2) + [0.5] * (n % 2), dtype=dtype)
    want = torch.ops.aten.native_layer_norm(x, [n], w, b, 1e-5)[0]
    got = torch.ops.aten.native_layer_norm(x.to(DEV), [n], w.to(DEV), b.to(DEV), 1e-5)[0]
    torch.testing.assert_close(got.cpu(), want, equal_nan=True)


def test_layer_norm_float64_keeps_eps():
    """A constant float64 row's rstd is 1 / sqrt(eps) with eps in double."""
    x = torch.full((2, 4), 5.0, dtype=torch.float64)
    rstd = aten.native_layer_norm(x.to(DEV), [4], None, None, 1e-5)[2].cpu()
    assert torch.equal(rstd, aten.native_layer_norm(x, [4], None, None, 1e-5)[2])


@pytest.mark.parametrize("params", [("float", "float"), ("float", None), (None, "float"),
                                    ("half", "half"), (None, None)])
def test_layer_norm_half_statistics_dtype(params):
    """Half input with float parameters keeps float mean and rstd, as the CPU does."""
    x = randn(3, 8, seed=10).half()
    made = [None if p is None else (1 + 0.1 * randn(8, seed=11 + i)).to(getattr(torch, p))
            for i, p in enumerate(params)]
    want = aten.native_layer_norm(x, [8], made[0], made[1], EPS)
    got = aten.native_layer_norm(x.to(DEV), [8], *[None if t is None else t.to(DEV) for t in made],
                                 EPS)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype
        torch.testing.assert_close(g.cpu(), w, rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("shape,normalized", [((3, 0), [0]), ((2, 3, 0), [3, 0]),
                                              ((0, 4), [4])])
def test_layer_norm_empty(shape, normalized):
    """Rows of no elements (or no rows): the CPU's empty output, mean 0 and rstd NaN."""
    x = torch.ones(shape)
    want = aten.native_layer_norm(x, normalized, None, None, EPS)
    got = aten.native_layer_norm(x.to(DEV), normalized, None, None, EPS)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype
        torch.testing.assert_close(g.cpu(), w, equal_nan=True)
    assert F.layer_norm(x.to(DEV), normalized).shape == x.shape


# Batch norm's out= form: the CPU resizes out first; in evaluation its contiguous path reads the
# saved statistics as the parameters' type (a wrong one raises) and its strided path never looks
# at them; in training it writes the saved and running statistics before it refuses an out of
# another dtype. Rows: training, strided input, out dtype, saved statistics' dtype.
BN_OUT_ROWS = [
    pytest.param(False, False, torch.float32, torch.int8, id="eval-contiguous-int8-saved"),
    pytest.param(False, True, torch.float32, torch.int8, id="eval-strided-int8-saved"),
    pytest.param(False, True, torch.float32, torch.float64, id="eval-strided-double-saved"),
    pytest.param(False, True, torch.int16, torch.float32, id="eval-strided-int16-out"),
    pytest.param(False, False, torch.float64, torch.float32, id="eval-double-out"),
    pytest.param(True, False, torch.uint8, torch.float32, id="train-uint8-out"),
    pytest.param(True, False, torch.float16, torch.float32, id="train-half-out"),
    pytest.param(True, False, torch.float32, torch.float64, id="train-double-saved"),
]


def batch_norm_out(device, train, strided, out_dtype, saved_dtype):
    x = randn(4, 3, 5, seed=11).float()
    if strided:  # every other sample of a tensor twice as long
        x = torch.stack([x, torch.zeros_like(x)], 1).flatten(0, 1).to(device)[::2]
    else:
        x = x.to(device)
    w, b = (t.float().to(device) for t in affine(3))
    rm = torch.tensor([0.5, -1.0, 2.0], device=device)
    rv = torch.tensor([1.5, 0.25, 3.0], device=device)
    out = torch.full((0,), 7, dtype=out_dtype, device=device)
    save_mean = torch.full((0,), 7, dtype=saved_dtype, device=device)
    save_invstd = torch.full((0,), 7, dtype=saved_dtype, device=device)
    try:
        aten.native_batch_norm.out(x, w, b, rm, rv, train, 0.25, EPS, out=out,
                                   save_mean=save_mean, save_invstd=save_invstd)
        raised = None
    except Exception as e:  # noqa: BLE001 - the kind is compared
        raised = type(e)
    return raised, [t.cpu() for t in (out, save_mean, save_invstd, rm, rv)]


@pytest.mark.parametrize("train,strided,out_dtype,saved_dtype", BN_OUT_ROWS)
def test_batch_norm_out_refusals_and_writes(train, strided, out_dtype, saved_dtype):
    want_raised, want = batch_norm_out("cpu", train, strided, out_dtype, saved_dtype)
    got_raised, got = batch_norm_out(DEV, train, strided, out_dtype, saved_dtype)
    assert got_raised == want_raised
    # out is resized first, whatever follows.
    assert got[0].shape == want[0].shape and got[0].dtype == want[0].dtype
    if want_raised is None:
        expect_close(got[0], want[0], torch.float32, "out")
    names = ["save_mean", "save_invstd", "running_mean", "running_var"]
    for name, g, w in zip(names, got[1:], want[1:]):
        assert g.shape == w.shape and g.dtype == w.dtype, name
        # A saved statistic resized and then refused holds whatever its new memory held.
        if not (train and name.startswith("save") and saved_dtype != torch.float32):
            expect_close(g, w, torch.float32, name)


# Evaluation's out= reads the saved statistics (as vectors of the parameters' type) only on the
# CPU's dense path, which needs a dense out too; a transposed out takes the strided path, which
# never looks at them. Rows: out transposed, saved statistics' dtype, their dimensions.
BN_EVAL_SAVED_ROWS = [
    pytest.param(False, torch.float64, 1, id="dense-out-double-saved"),
    pytest.param(False, torch.float32, 2, id="dense-out-2d-saved"),
    pytest.param(True, torch.float64, 1, id="transposed-out-double-saved"),
    pytest.param(True, torch.float32, 2, id="transposed-out-2d-saved"),
]


@pytest.mark.parametrize("transposed,saved_dtype,saved_dim", BN_EVAL_SAVED_ROWS)
def test_batch_norm_out_evaluation_saved_statistics(transposed, saved_dtype, saved_dim):
    def run(device):
        x = randn(4, 2, 2, 3, seed=12).float().to(device)
        w, b = (t[:2].float().to(device) for t in affine(3))
        rm = torch.tensor([0.5, -1.0], device=device)
        rv = torch.tensor([1.5, 0.25], device=device)
        out = torch.full((4, 2, 3, 2) if transposed else (4, 2, 2, 3), 7.0, device=device)
        if transposed:
            out = out.transpose(-1, -2)
        saved = torch.full((0,) * saved_dim, 7, dtype=saved_dtype, device=device)
        try:
            aten.native_batch_norm.out(x, w, b, rm, rv, False, 0.25, EPS, out=out,
                                       save_mean=saved, save_invstd=torch.empty(0, device=device))
        except Exception as e:  # noqa: BLE001 - the kind is compared
            return type(e), None
        return None, out.cpu()

    want_raised, want = run("cpu")
    got_raised, got = run(DEV)
    assert got_raised == want_raised
    if want is not None:
        expect_close(got, want, torch.float32, "out")


def test_batch_norm_training_of_a_tiny_variance():
    """Deviations whose squares lie below float's range, subnormal ones too: the statistics and
    the output are the CPU's float ones (its contiguous path rounds the variance to 0: invstd 0
    with eps 0, outputs 0) or float64's."""
    x = torch.tensor([[1e-30, 1.0, 3e-38, 1e-40], [-0.0, 1.0, -3e-38, -2e-40]])
    got = [t.cpu() for t in aten.native_batch_norm(x.to(DEV), None, None, None, None, True, 0.1,
                                                   0.0)]
    for dtype in (torch.float32, torch.float64):
        want = aten.native_batch_norm(x.to(dtype), None, None, None, None, True, 0.1, 0.0)
        try:
            for what, g, w in zip(["output", "mean", "invstd"], got, want):
                expect_close(g, w, torch.float32, f"{what} beside the {dtype} reference")
            return
        except AssertionError:
            if dtype == torch.float64:
                raise


def test_batch_norm_training_mean_of_infinities_after_an_overflow():
    """A finite sum that overflows before it meets -inf: the mean is non-finite (float64 sums it
    to -inf, NaN with both infinities); the variance and the output are NaN or infinite."""
    x = torch.full((2, 2, 300), 3e38)
    x[1, 0, 7] = -INF
    x[0, 1, 5], x[1, 1, 9] = -INF, INF
    got = aten.native_batch_norm(x.to(DEV), None, None, None, None, True, 0.1, EPS)
    want = aten.native_batch_norm(x.double(), None, None, None, None, True, 0.1, EPS)
    for what, g, w in zip(["output", "mean", "invstd"], got, want):
        expect_close(g.cpu(), w, torch.float32, what, edge=True)


@pytest.mark.parametrize("strided", [False, True])
def test_batch_norm_training_mean_of_a_cancelling_sum(strided):
    """A float sum that cancels its largest terms (1e30 - 7.6 - 1e30 - 3.4): the mean is the CPU's
    within the rounding of its terms (float's, about the largest), in the saved and the running
    mean."""
    x = torch.tensor([[1e30, -1.95, 2.9e-39], [-7.6, -14.3, -3e38], [-1e30, 7.77, 1e-30],
                      [-3.42, 5.0, 12.9]])
    if strided:
        x = x.t().contiguous().t()
    rm, rv = torch.tensor([1.14, 1.24, 1.41]), torch.tensor([0.98, 0.8, 1.03])
    d_rm, d_rv = rm.to(DEV), rv.to(DEV)
    got = aten._native_batch_norm_legit(x.to(DEV), None, None, d_rm, d_rv, True, 0.1, 0.0)
    want = aten._native_batch_norm_legit(x, None, None, rm, rv, True, 0.1, 0.0)
    magnitude = x.abs().amax(0)
    eps = torch.finfo(torch.float32).eps
    for got_mean, want_mean in ((got[1].cpu(), want[1]), (d_rm.cpu(), rm)):
        assert ((got_mean - want_mean).abs() <= 4 * eps * magnitude + 1e-6).all(), (got_mean,
                                                                                  want_mean)


@pytest.mark.parametrize("values,dtype", [
    # half terms of 65504 that cancel: the float sum of the CPU is exact, the mean rounded once
    ([-65504.0, -9.953125, 10.53125, 3.08984375, 65504.0, -4.15234375, -16.0, -1.0],
     torch.float16),
    # half terms of 0.6 that cancel to 1.2e-4
    ([-0.4443359375, 0.5908203125, -0.1466064453125], torch.float16),
    # -1e30 between the largest double values, which cancel: the CPU's loop rounds it away for
    # a contiguous input and keeps it for a strided one
    ([27.1, 1.7976931348623157e+308, -1e30, 88.8, -1.7976931348623157e+308, 1e4, -2.5],
     torch.float64),
], ids=["half 65504", "half small", "double max"])
@pytest.mark.parametrize("strided", [False, True])
def test_batch_norm_training_mean_of_cancelling_terms(values, dtype, strided):
    """The batch mean of terms that cancel is the exact mean within the rounding of its terms
    (about the largest, in the statistics' type), in the saved and the running mean; where the
    terms' sums reach the range (the double row), a non-finite mean passes too."""
    x = torch.tensor(values, dtype=dtype).reshape(-1, 1).repeat(1, 2)
    x[:, 1] = torch.arange(len(values), dtype=dtype)
    if strided:
        x = x.t().contiguous().t()
    stat = torch.float64 if dtype == torch.float64 else torch.float32
    exact = [float(sum(Fraction(v) for v in x[:, c].double().tolist()) / len(values))
             for c in range(2)]
    want = torch.tensor(exact, dtype=torch.float64).to(stat)
    rm, rv = torch.zeros(2, dtype=stat, device=DEV), torch.ones(2, dtype=stat, device=DEV)
    got = aten._native_batch_norm_legit(x.to(DEV), None, None, rm, rv, True, 1.0, 1e-5)
    eps = torch.finfo(stat).eps
    edge = dtype == torch.float64
    magnitude = x.double().abs().amax(0)
    for what, got_mean in (("mean", got[1].cpu()), ("running mean", rm.cpu())):
        got_mean = got_mean.double()
        loose = ~got_mean.isfinite() if edge else torch.zeros(2, dtype=torch.bool)
        off = (got_mean - want.double()).abs() > 4 * eps * magnitude
        assert not (off & ~loose).any(), (what, got_mean, want)


FLT_MAX = torch.finfo(torch.float32).max


@pytest.mark.parametrize("pair,weight,bias", [
    ([-0.08990521728992462, -1.7268747091293335], FLT_MAX, -6.85),
    ([1.6438689231872559, 0.18121081590652466], FLT_MAX, 1.7),
    ([0.6514102816581726, -0.07431630790233612], FLT_MAX, 10.96),
    # a variance past float's range at an infinite weight: -inf below the mean (the CPU's float
    # invstd is 0, its output NaN)
    ([-FLT_MAX, 2.5], INF, -INF),
])
@pytest.mark.parametrize("shape", [(2, 1), (2, 1, 3)], ids=str)
def test_batch_norm_training_normalised_values_times_the_largest_weight(pair, weight, bias,
                                                                        shape):
    """Two values per channel normalise to -1 and 1 exactly (eps 0): times FLT_MAX plus a small
    bias, FLT_MAX as float64 computes ((x - mean) * invstd) * weight + bias, rounded to float,
    or, as the output reaches the range, a non-finite value."""
    x = torch.tensor(pair).reshape(2, 1, *([1] * (len(shape) - 2))).expand(shape).contiguous()
    got = aten.native_batch_norm(x.to(DEV), torch.tensor([weight], device=DEV),
                                 torch.tensor([bias], device=DEV), None, None, True, 1.0, 0.0)
    xd = x.double()
    axes = [d for d in range(x.dim()) if d != 1]
    mean = xd.mean(axes, keepdim=True)
    invstd = 1 / ((xd - mean) ** 2).mean(axes, keepdim=True).sqrt()
    want = [((xd - mean) * invstd) * weight + bias, mean.flatten(), invstd.flatten()]
    for what, g, r in zip(["output", "mean", "invstd"], got, want):
        expect_close(g.cpu(), r, torch.float32, what, edge=True)


@pytest.mark.parametrize("form", ["functional", "legit", "transposed-out"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_batch_norm_training_stepwise_deviation_past_the_range(dtype, form):
    """A channel whose variance and whose x - mean at the largest values leave the range, in the
    forms that go step by step (an input or an out dense in no memory format): the normalised
    values are the exact ones, finite (the CPU's invstd is 0 there: NaN in these forms, the bias
    in the contiguous one). Sixty-four values keep invstd a normal number."""
    big = torch.finfo(dtype).max
    x = torch.linspace(-2.5, 3.0, 128, dtype=dtype).reshape(64, 2)
    x[:3, 0] = torch.tensor([big, -big, -big], dtype=dtype)
    w, b = torch.tensor([0.8, 1.2], dtype=dtype), torch.tensor([-0.3, 0.4], dtype=dtype)
    import numpy  # long double: the squares of the deviations stay in range
    dev = x.double().numpy().astype(numpy.longdouble)
    dev -= dev.mean(0)
    norm = dev / numpy.sqrt((dev * dev).mean(0))
    want = torch.from_numpy(norm.astype(numpy.float64)) * w.double() + b.double()
    dx = x.to(DEV) if form == "transposed-out" else x.t().contiguous().to(DEV).t()
    params = (w.to(DEV), b.to(DEV))
    if form == "legit":
        rm, rv = torch.zeros(2, dtype=dtype, device=DEV), torch.ones(2, dtype=dtype, device=DEV)
        got = aten._native_batch_norm_legit(dx, *params, rm, rv, True, 0.1, 0.0)[0]
    elif form == "functional":
        got = aten.native_batch_norm(dx, *params, None, None, True, 0.1, 0.0)[0]
    else:
        got = torch.full((2, 64), 7.0, dtype=dtype, device=DEV).t()
        stat = torch.empty(2, dtype=dtype, device=DEV)
        aten.native_batch_norm.out(dx, *params, None, None, True, 0.1, 0.0, out=got,
                                   save_mean=stat, save_invstd=stat.clone())
    torch.testing.assert_close(got.cpu(), want.to(dtype))


def test_batch_norm_training_momentum_zero_keeps_running_var():
    """A batch variance beyond float with momentum 0: the running statistics stay."""
    x = torch.tensor([[-1e30, 0.5], [0.5, 1.0], [2.0, 1.5], [1.0, 0.5]])
    rm, rv = torch.tensor([0.5, 1.0]), torch.tensor([2.0, 3.0])
    d_rm, d_rv = rm.to(DEV), rv.to(DEV)
    aten.native_batch_norm(x.to(DEV), None, None, d_rm, d_rv, True, 0.0, 0.0)
    assert torch.equal(d_rm.cpu(), rm) and torch.equal(d_rv.cpu(), rv)


# Batch norm backward against the CPU: (grad_out, input, weight, running mean, running var,
# saved mean, saved invstd, train), each a list or None, in `dtype`.
BIG, BIG64 = 3.4028234663852886e38, 1.7976931348623157e308
BN_BACKWARD_ROWS = [
    # The weight's gradient before the scale: (x - mean) * g stays finite where
    # (x - mean) * invstd overflows.
    pytest.param(torch.float32, [[0.79, -0.16, -0.0094]], [[-1.1, 0.53, -BIG]],
                 None, [1.4, 0.72, 0.72], [1.03, 0.55, 0.72], None, None, False,
                 id="eval-largest-input"),
    # g * invstd, then the weight: a weight at float's limit with small gradients.
    pytest.param(torch.float32, [[1e-38, -2e-38], [0.5, 1e-30]], [[0.5, 1.0], [2.0, -1.0]],
                 [BIG, 1e30], [0.1, 0.2], [0.25, 1e-4], None, None, False,
                 id="eval-largest-weight"),
    pytest.param(torch.float64, [[1e-3, -2e-3, 5e-4], [3e-3, 1e-3, -1e-3]],
                 [[-879.4, -BIG64, 910.4], [-750.0, 119.9, 556.4]], None, [0.87, 0.5, -0.3],
                 [0.92, 1.1, 0.7], None, None, False, id="eval-double-largest-input"),
    # Half input: the parameters' gradients take the statistics' dtype (half without a weight).
    pytest.param(torch.float16, [[0.4, -0.3], [0.2, 0.9]], [[0.49, 0.49], [0.7, -1.0]], None,
                 None, None, [0.49, 0.1], [316.0, 2.0], True, id="train-half"),
    pytest.param(torch.float16, [[0.4, -0.3], [0.2, 0.9]], [[0.49, 0.49], [0.7, -1.0]], None,
                 [0.4, 0.1], [1.0, 2.0], None, None, False, id="eval-half"),
]


def batch_norm_backward(device, dtype, g, x, w, rm, rv, sm, si, train):
    def t(v):
        return None if v is None else torch.tensor(v, dtype=dtype, device=device)

    # [N, C] rows, each repeated along a plane of 3.
    g, x = (t(v).unsqueeze(-1).expand(-1, -1, 3).contiguous() for v in (g, x))
    return aten.native_batch_norm_backward(g, x, t(w), t(rm), t(rv), t(sm), t(si), train, EPS,
                                           [True, True, True])


@pytest.mark.parametrize("dtype,g,x,w,rm,rv,sm,si,train", BN_BACKWARD_ROWS)
def test_batch_norm_backward_edges(dtype, g, x, w, rm, rv, sm, si, train):
    want = batch_norm_backward("cpu", dtype, g, x, w, rm, rv, sm, si, train)
    got = batch_norm_backward(DEV, dtype, g, x, w, rm, rv, sm, si, train)
    for what, a, b in zip(["grad_input", "grad_weight", "grad_bias"], got, want):
        assert a.dtype == b.dtype, what
        expect_close(a.cpu(), b, dtype, what)


def test_batch_norm_backward_of_a_zero_invstd():
    """Saved invstd 0 (a variance beyond float in the forward) with sums of (x - mean) * g beyond
    float (each term within it): the gradients as float64 computes them, 0 for the input and the
    weight, or, as the sums reach the range, non-finite values. (The CPU's float sums over each
    plane overflow, and inf * 0 turns every gradient of the channel into NaN.)"""
    g = torch.tensor([[1.0, 1.0, -1.0], [0.5, -0.5, 1.0]]).unsqueeze(-1).expand(-1, -1, 3)
    x = torch.tensor([[3e38, -3e38, 1e38], [2e38, 1.0, -2e38]]).unsqueeze(-1).expand(-1, -1, 3)
    g, x = g.contiguous(), x.contiguous()
    stats = [torch.tensor([4.9e37, 0.0, 0.0]), torch.zeros(3)]
    got = aten.native_batch_norm_backward(g.to(DEV), x.to(DEV), None, None, None,
                                          *(s.to(DEV) for s in stats), True, EPS, [True] * 3)
    want = aten.native_batch_norm_backward(g.double(), x.double(), None, None, None,
                                           *(s.double() for s in stats), True, EPS, [True] * 3)
    for what, a, b in zip(["grad_input", "grad_weight", "grad_bias"], got, want):
        expect_close(a.cpu(), b, torch.float32, what, edge=True)


@pytest.mark.parametrize("first", [[-BIG64, math.inf, -BIG64], [math.inf, -BIG64, -BIG64],
                                   [-BIG64, -BIG64, math.inf]], ids=["between", "first", "last"])
def test_batch_norm_backward_sums_past_the_range_beside_an_infinity(first):
    """float64 sums of g and of (x - mean) * g whose finite terms pass the range (-DBL_MAX three
    times over) beside +inf: the exact sums of the terms (each rounded to float64, as the CPU
    takes them: 1.5 * -DBL_MAX is -inf, and the weight's sum NaN) are that infinity, wherever it
    falls (an order of the finite terms alone meets it as -inf, NaN: the CPU gives either by
    layout), or any non-finite value: the finite terms' sums reach the range."""
    g = torch.tensor([[v, w] for v, w in zip(first, [1.0, 2.0, 0.5])], dtype=torch.float64)
    x = torch.tensor([[0.5, 1.0], [0.25, 2.0], [1.5, 0.5]], dtype=torch.float64)
    g, x = (t.unsqueeze(-1).expand(-1, -1, 3).contiguous() for t in (g, x))
    stats = [torch.zeros(2, dtype=torch.float64), torch.ones(2, dtype=torch.float64)]
    got = aten.native_batch_norm_backward(g.to(DEV), x.to(DEV), None, *(s.to(DEV) for s in stats),
                                          None, None, False, EPS, [True] * 3)
    rows = lambda t: t.transpose(0, 1).reshape(2, -1).numpy().astype(numpy.longdouble)  # noqa: E731
    with numpy.errstate(all="ignore"):
        r = 1 / numpy.sqrt(numpy.longdouble(1) + numpy.longdouble(EPS))
        want_bias = rows(g).sum(1)
        want_weight = rows(x * g).sum(1) * r
    for what, a, b in (("grad_weight", got[1], want_weight), ("grad_bias", got[2], want_bias)):
        expect_close(a.cpu(), torch.from_numpy(b.astype(numpy.float64)), torch.float64, what,
                     edge=True)


@pytest.mark.parametrize("row", [
    [1.0, -1e30, 0.25, 1e30, -0.5, 5e-309, 2.0, 0.75],
    [1.0, -1e30, 0.25, -0.5, 5e-309, 2.0, 0.75, 1e30, 3.0],
    [0.5, 1e30, 0.25, -0.5, 5e-309, 2.0, 0.75, -1e30, 3.0, 1.5, -2.0, 0.125],
], ids=["8", "9", "12"])
def test_layer_norm_mean_of_cancelling_terms(row):
    """Rows whose 1e30 and -1e30 cancel beside values near 1: the mean is theirs within the
    rounding of the largest terms (a sum may lose the small ones: the CPU's own mean is 0 or 1e13
    of either sign here), the normalised values within float64's rounding of the exact ones, and
    the subnormal value's infinite weight a non-finite output (-inf exactly; NaN where the
    rounding made its deviation 0)."""
    x = torch.tensor([row], dtype=torch.float64)
    n, k = len(row), row.index(5e-309)
    w = torch.ones(n, dtype=torch.float64)
    w[k] = INF
    b = torch.full((n,), 1e4, dtype=torch.float64)
    mean = sum(Fraction(v) for v in row) / n
    rstd = 1 / math.sqrt(float(sum((Fraction(v) - mean) ** 2 for v in row) / n))
    got = aten.native_layer_norm(x.to(DEV), [n], w.to(DEV), b.to(DEV), 0.0)
    assert not got[0].cpu()[0, k].isfinite(), got[0]
    eps = torch.finfo(torch.float64).eps
    assert abs(got[1].cpu().item() - float(mean)) <= n * eps * 1e30, got[1]
    plain = aten.native_layer_norm(x.to(DEV), [n], None, None, 0.0)[0].cpu()
    exact = torch.tensor([[float((Fraction(v) - mean)) * rstd for v in row]], dtype=torch.float64)
    expect_close(plain, exact, torch.float64, "normalised values")


@pytest.mark.parametrize("n", [3, 5, 37])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_layer_norm_large_weight(dtype, n):
    """The normalised value is weighted, not rstd: rstd times a weight near the dtype's largest
    overflows, the output does not (every position of the weight, head lanes included)."""
    # Rows of a small spread: rstd near 1000.
    x = (1e-3 * randn(2, n, seed=26)).to(dtype)
    big = torch.finfo(dtype).max / 4
    for at in range(n):
        w = (1 + 0.5 * randn(n, seed=27)).to(dtype)
        w[at] = big if at % 2 else -big
        for b in (None, torch.full((n,), 0.5, dtype=dtype)):
            want = aten.native_layer_norm(x, [n], w, b, 1e-12)
            got = aten.native_layer_norm(x.to(DEV), [n], w.to(DEV),
                                         None if b is None else b.to(DEV), 1e-12)
            assert want[0].isfinite().all()
            for g, w_ in zip(got, want):
                expect_close(g.cpu(), w_, dtype, f"layer norm, weight {at}")


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_layer_norm_largest_constant_rows_with_eps_zero(dtype):
    """Equal values too large to square, eps 0: rstd inf and 0 / 0 (NaN), as for small ones."""
    x = torch.full((2, 33), torch.finfo(dtype).max, dtype=dtype)
    x[1] = -x[1]
    w, b = (t.to(dtype) for t in affine(33))
    got = aten.native_layer_norm(x.to(DEV), [33], w.to(DEV), b.to(DEV), 0.0)
    want = aten.native_layer_norm(x, [33], w, b, 0.0)
    assert want[0].isnan().all() and torch.equal(want[2].isinf(), torch.ones(2, 1, dtype=bool))
    for g, w_ in zip(got, want):
        expect_close(g.cpu(), w_, dtype, "layer norm")


# Rows of a layer norm backward holding an infinity or NaN in one operand: (operand, row, column,
# value). The saved statistics are those of the finite input unless the operand is one of them.
NON_FINITE_BACKWARD = [
    ("dy", 0, 1, -INF), ("dy", 1, 4, NAN), ("dy", 2, 0, INF), ("x", 0, 2, INF),
    ("x", 1, 1, NAN), ("x", 2, 6, -INF), ("weight", None, 3, INF), ("weight", None, 0, NAN),
    ("mean", 1, None, INF), ("mean", 0, None, NAN), ("rstd", 2, None, NAN), ("rstd", 1, None, INF),
]


@pytest.mark.parametrize("n", [1, 3, 8, 37])
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("operand,row,col,value", NON_FINITE_BACKWARD)
def test_layer_norm_backward_non_finite(operand, row, col, value, dtype, n):
    """An infinity or NaN spreads through the input's, weight's and bias's gradients to the
    positions the CPU gives it, and leaves the other rows' values alone. (The weight's gradient
    takes (x - mean) * rstd where the CPU's fused form meets the rounding residue of rstd * mean
    or an infinite rstd times x and the mean: where the CPU's is not finite, any non-finite value
    passes.)"""
    col = None if col is None else col % n
    x = randn(3, n, seed=20).to(dtype)
    dy = randn(3, n, seed=21).to(dtype)
    w, b = (t.to(dtype) for t in affine(n, seed=22))
    _, mean, rstd = aten.native_layer_norm(x, [n], w, b, EPS)
    # The terms a row's input gradient is the difference of (a one-element row's is 0 up to
    # their rounding, which the CPU keeps).
    terms = (rstd.double().abs().max() * (dy * w).double().abs().max()).item()
    ops = {"dy": dy, "x": x, "weight": w, "mean": mean, "rstd": rstd}
    target = ops[operand]
    if operand == "weight":
        target[col] = value
    elif operand in ("mean", "rstd"):
        target[row] = value
    else:
        target[row, col] = value
    mask = [True, True, True]
    want = aten.native_layer_norm_backward(dy, x, [n], mean, rstd, w, b, mask)
    got = aten.native_layer_norm_backward(dy.to(DEV), x.to(DEV), [n], mean.to(DEV),
                                          rstd.to(DEV), w.to(DEV), b.to(DEV), mask)
    for i, (g, w_) in enumerate(zip(got, want)):
        edge = ~w_.isfinite() if i == 1 else None
        expect_close(g.cpu(), w_, dtype, f"gradient {i}", terms, edge)


@pytest.mark.parametrize("mask,raises", [([True, False, False], False),
                                         ([True, True, False], True),
                                         ([False, False, True], True)])
def test_layer_norm_backward_half_with_float_bias(mask, raises):
    """Half input, no weight, a float bias: half statistics as on the CPU; the bias's gradient,
    whose type would differ from them, and the absent weight's are refused alike."""
    x = randn(2, 8, 3, seed=23).half()
    dy = randn(2, 8, 3, seed=24).half()
    bias = randn(8, 3, seed=25).float()
    _, mean, rstd = aten.native_layer_norm(x, [8, 3], None, None, EPS)
    args = lambda d: (dy.to(d), x.to(d), [8, 3], mean.to(d), rstd.to(d), None,  # noqa: E731
                      bias.to(d), mask)
    if raises:
        with pytest.raises(RuntimeError):
            aten.native_layer_norm_backward(*args("cpu"))
        with pytest.raises(RuntimeError):
            aten.native_layer_norm_backward(*args(DEV))
        return
    want = aten.native_layer_norm_backward(*args("cpu"))
    got = aten.native_layer_norm_backward(*args(DEV))
    assert got[0].dtype == want[0].dtype
    torch.testing.assert_close(got[0].cpu(), want[0], rtol=4e-3, atol=4e-3)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_layer_norm_backward_column_sums_with_infinities(dtype):
    """The weight's and bias's gradients sum their columns over the rows: an infinite term gives a
    non-finite sum; where finite terms' partial sums reach the range (every column here), the
    exact sum or any non-finite value passes (the CPU's own running sum gives NaN beside an
    infinity, and its finite column depends on its thread count)."""
    big = torch.finfo(dtype).max
    dy = randn(6, 4, seed=28).to(dtype)
    dy[:, 0] = torch.tensor([big, big, -INF, 1.0, 2.0, 3.0], dtype=dtype)
    dy[:, 1] = torch.tensor([-big, 1.0, -big, INF, 0.5, -0.5], dtype=dtype)
    dy[:, 2] = torch.tensor([INF, 1.0, -INF, 0.0, 2.0, 1.0], dtype=dtype)
    # Finite terms only, whose running sum overflows before it comes back to the range.
    dy[:, 3] = torch.tensor([big, big, -big, 1.0, -2.0, 0.5], dtype=dtype)
    x = randn(6, 4, seed=29).to(dtype)
    w, b = (t.to(dtype) for t in affine(4, seed=30))
    _, mean, rstd = aten.native_layer_norm(x, [4], w, b, EPS)
    got = aten.native_layer_norm_backward(dy.to(DEV), x.to(DEV), [4], mean.to(DEV), rstd.to(DEV),
                                          w.to(DEV), b.to(DEV), [False, True, True])
    xhat = (x.double() - mean.double()) * rstd.double()
    dyd = dy.double()

    def column_sums(terms, operands_finite):
        """Each column's sum: that of its infinite or NaN terms (of a non-finite operand) where it
        has any, else the exact sum of the rest (an infinity only if it is beyond the range)."""
        out = []
        for j in range(terms.shape[1]):
            t, ok = terms[:, j].tolist(), operands_finite[:, j].tolist()
            special = sum(v for v, k in zip(t, ok) if not k)
            if special != 0 or math.isnan(special):
                out.append(special)
                continue
            # Scaled so that no partial sum overflows: the exact sum, infinite beyond the range.
            out.append(math.fsum(v * 2.0**-64 for v, k in zip(t, ok) if k) * 2.0**64)
        return torch.tensor(out, dtype=torch.float64)

    # The products in the compute type: float64 holds those of float32 and half operands.
    want_w = column_sums(dyd * xhat, dy.isfinite() & x.isfinite())
    want_b = column_sums(dyd, dy.isfinite())
    expect_close(got[2].cpu(), want_b, dtype, "bias gradient", edge=True)
    expect_close(got[1].cpu(), want_w, dtype, "weight gradient", edge=True)


def test_layer_norm_backward_weight_sums_at_the_mean_with_infinities():
    """Rows of 1e30 at their mean (float rstd * mean is not exact): an infinite dy meets the exact
    0 of x - mean, NaN, where the CPU's fused form meets the rounding residue of rstd * mean (an
    infinity in column 1): every weight gradient is non-finite, as the CPU's; the bias's are the
    CPU's."""
    big = torch.finfo(torch.float32).max
    x = torch.full((3, 3), 1e30)
    dy = torch.tensor([[-INF, -INF, INF], [big, 1.0, -big], [1.0, 2.0, -0.5]])
    mean, rstd = torch.full((3, 1), 1e30), torch.full((3, 1), 316.227783203125)
    w, b = torch.ones(3), torch.zeros(3)
    want = aten.native_layer_norm_backward(dy, x, [3], mean, rstd, w, b, [False, True, True])
    got = aten.native_layer_norm_backward(dy.to(DEV), x.to(DEV), [3], mean.to(DEV),
                                          rstd.to(DEV), w.to(DEV), b.to(DEV), [False, True, True])
    exact = (dy.double() * (x.double() - mean.double()) * rstd.double()).sum(0)
    assert exact.isnan().all() and not want[1].isfinite().any()
    assert not got[1].cpu().isfinite().any(), got[1].cpu()
    assert torch.equal(got[2].cpu(), want[2])


def layer_norm_backward_long_double(dy, x, mean, rstd, w):
    """The exact gradients in long double from the saved statistics: dx = rstd / N * (N * g -
    sum(g) - xhat * sum(g * xhat)), g = dy * w, xhat = (x - mean) * rstd; dw = sum(dy * xhat)."""
    ld = lambda t: numpy.array(t.tolist(), dtype=numpy.longdouble)  # noqa: E731
    xv, dv, m, a, wv = ld(x), ld(dy), ld(mean), ld(rstd), ld(w)
    n = xv.shape[1]
    xhat, g = (xv - m) * a, dv * wv
    dx = a / n * (n * g - g.sum(1, keepdims=True) - xhat * (g * xhat).sum(1, keepdims=True))
    with numpy.errstate(over="ignore"):  # a weight gradient past float64 is an infinity
        return (torch.from_numpy(dx.astype(numpy.float64)),
                torch.from_numpy((dv * xhat).sum(0).astype(numpy.float64)),
                float(numpy.abs(a * g).max()))


# Finite rows whose gradients the CPU's form loses to an intermediate past the range (dy * x in
# sum(dy * x * w), (db * mean - ds) * rstd^3 in float, or the rounding residue of rstd * mean at
# x == mean times the largest dy): (dtype, x, dy, w). The exact input gradients are finite.
MAX32, MAX64 = torch.finfo(torch.float32).max, torch.finfo(torch.float64).max
BACKWARD_PAST_THE_RANGE = [
    pytest.param(torch.float64, [0.17, 0.63, -1.42, 0.54, -0.31], [-1e-3, 2e-4, MAX64, 5e-4, -2e-3],
                 [-1.3e-4, 6.4e-4, 7.8e-4, 1.2e-3, -5e-4], id="dy-times-x"),
    pytest.param(torch.float32, [-0.1477, 0.409], [-330.7, MAX32], [-0.6486, -0.3069],
                 id="rstd-cubed"),
    pytest.param(torch.float64, [-1e30] * 5, [0.5, MAX64, -1.0, -MAX64, 2.0],
                 [1e-4, 2e-4, -1e-4, 5e-5, 3e-4], id="x-at-a-large-mean"),
    # xhat * sum(g * xhat) past the range where rstd / N times it is not
    pytest.param(torch.float64, [0.17, 0.63, -1.42, 0.54, -0.31, 3.0, -2.5],
                 [0.9, 0.8, 1.0, 1.0, 0.7, 1.0, 0.6], [MAX64, -MAX64, 1.0, 2.0, MAX64, 3.0, -MAX64],
                 id="xhat-times-c2"),
    # a float row at its mean of -1e30, one weight of 1e30: the CPU's sum(g * x) overflows
    pytest.param(torch.float32, [-1e30] * 9,
                 [-2.14, -2.04, 2.0, 1.59, -0.84, -0.76, 0.0, 0.51, 0.04],
                 [1e-3, -7e-4, 2e-5, 8e-4, -1.6e-3, 1e30, 4e-4, 6e-4, 1e-30],
                 id="float-row-at-a-large-mean"),
]


@pytest.mark.parametrize("dtype,x,dy,w", BACKWARD_PAST_THE_RANGE)
def test_layer_norm_backward_past_the_range(dtype, x, dy, w):
    """The input's and weight's gradients of such a row are the exact ones or, as intermediates
    reach the range, non-finite values (the CPU gives NaN or infinities there)."""
    x, dy, w = (torch.tensor([v], dtype=dtype) for v in (x, dy, w))
    w = w[0]
    _, mean, rstd = aten.native_layer_norm(x, [x.shape[1]], w, None, EPS)
    got = aten.native_layer_norm_backward(dy.to(DEV), x.to(DEV), [x.shape[1]], mean.to(DEV),
                                          rstd.to(DEV), w.to(DEV), None, [True, True, False])
    cpu = aten.native_layer_norm_backward(dy, x, [x.shape[1]], mean, rstd, w, None,
                                          [True, True, False])
    dx, dw, terms = layer_norm_backward_long_double(dy, x, mean, rstd, w)
    assert dx.isfinite().all()
    assert not (torch.equal(cpu[0].isfinite(), dx.isfinite())
                and torch.equal(cpu[1].isfinite(), dw.isfinite()))
    expect_close(got[0].cpu(), dx, dtype, "input gradient", terms, edge=True)
    expect_close(got[1].cpu(), dw, dtype, "weight gradient", float(dy.abs().max()), edge=True)


@pytest.mark.parametrize("dy,w", [
    ([700.0, -800.0, 1800.0, 1100.0, -600.0], [3.0, -MAX64, 2.0, MAX64, 1.0]),
    ([7.0, -8e307, 1.5, 1e308, -6.0], [3.0, -80.0, 2.0, 50.0, 1.0]),
], ids=["weight", "dy"])
def test_layer_norm_backward_of_products_past_the_range(dy, w):
    """Finite operands whose products dy * w pass float64's range: the input gradient is the
    exact one or, as those products reach the range, a non-finite value (the CPU's sums of those
    products give NaN at some places)."""
    x = torch.tensor([[0.17, 0.63, -1.42, 0.54, -0.31]], dtype=torch.float64)
    dy, w = torch.tensor([dy], dtype=torch.float64), torch.tensor(w, dtype=torch.float64)
    _, mean, rstd = aten.native_layer_norm(x, [5], w, None, EPS)
    got = aten.native_layer_norm_backward(dy.to(DEV), x.to(DEV), [5], mean.to(DEV),
                                          rstd.to(DEV), w.to(DEV), None, [True, False, False])
    dx, _, terms = layer_norm_backward_long_double(dy, x, mean, rstd, w)
    assert not dx.isnan().any()
    expect_close(got[0].cpu(), dx, torch.float64, "input gradient", terms, edge=True)


# Finite rows of a layer norm backward whose deviations x - mean pass the range, whose xhat lie
# far beyond 1 (saved statistics that are not the row's), or whose terms g = dy * w and g * xhat
# span more than the type's range: (dtype, x, dy, w, mean, rstd); dy and w None for ones, mean
# and rstd None for the row's own (taken in long double).
ROW64 = [MAX64, MAX64, -MAX64, 1e300, 0.5, -1.25, 3.0, 88.8, -1.0]
ROW32 = [MAX32, MAX32, -MAX32, -1e30, 0.5, -1.25, 3.0, 88.8, -1.0]
SMALL = [0.21, -0.31, 1.02, 0.5, 1.78, -1.43, -1.49, -0.83, 0.47]
DEVIATIONS_PAST_THE_RANGE = [
    pytest.param(torch.float32, ROW32, None, None, None, 0.0,
                 id="deviations-past-the-range-rstd-0"),
    pytest.param(torch.float32, ROW32, None, None, None, None, id="deviations-past-the-range"),
    pytest.param(torch.float64, ROW64, None, None, None, None,
                 id="double-deviations-past-the-range"),
    pytest.param(torch.float32, ROW32, None, None, 0.0, 1.0, id="xhat-far-beyond-1"),
    pytest.param(torch.float64, ROW64, None, None, 0.0, 1.0, id="double-xhat-far-beyond-1"),
    # g of 1.5 * DBL_MAX (past the range) beside an xhat of 6e304 whose g is 2
    pytest.param(torch.float64, SMALL[:5] + [6e307] + SMALL[6:],
                 SMALL[:3] + [-MAX64] + SMALL[4:], [MAX64, MAX64, 1.02, 1.5] + SMALL[4:],
                 0.0, 1e-3,
                 id="double-terms-beyond-the-span"),
    pytest.param(torch.float32, [0.5, -1.1, 0.3, 1.13e38, 0.9, -0.2, 1.4, -0.7, 0.1],
                 SMALL[:6] + [MAX32] + SMALL[7:], SMALL[:2] + [1e30] + SMALL[3:], 0.25, 1.0,
                 id="terms-beyond-the-span"),
]


@pytest.mark.parametrize("dtype,x,dy,w,mean,rstd", DEVIATIONS_PAST_THE_RANGE)
def test_layer_norm_backward_of_deviations_past_the_range(dtype, x, dy, w, mean, rstd):
    """The input gradient of such a row is the exact one (0 at rstd 0) or, as its deviations or
    terms reach the range, a non-finite value: never a finite value other than the exact one."""
    x = torch.tensor([x], dtype=dtype)
    ld = numpy.array(x[0].tolist(), dtype=numpy.longdouble)
    m = ld.mean()
    mean = torch.tensor([[float(m) if mean is None else mean]], dtype=dtype)
    if rstd is None:
        rstd = float(1 / numpy.sqrt(((ld - m) ** 2).mean()))
    rstd = torch.tensor([[rstd]], dtype=dtype)
    dy = torch.ones_like(x) if dy is None else torch.tensor([dy], dtype=dtype)
    weight = None if w is None else torch.tensor(w, dtype=dtype)
    w = torch.ones(x.shape[1], dtype=dtype) if w is None else weight
    got = aten.native_layer_norm_backward(
        dy.to(DEV), x.to(DEV), [x.shape[1]], mean.to(DEV), rstd.to(DEV),
        None if weight is None else weight.to(DEV), None, [True, False, False])[0]
    with numpy.errstate(over="ignore"):
        want, _, terms = layer_norm_backward_long_double(dy, x, mean, rstd, w)
    expect_close(got.cpu(), want, dtype, "input gradient", terms, edge=True)


def test_layer_norm_backward_rows_taken_apart_leave_the_next_rows_alone():
    """Rows whose sums pass the range alternate with rows holding a NaN gradient: every NaN row
    stays NaN and every other row gives its exact gradient or non-finite values, whichever worker
    takes which row after which."""
    x = torch.tensor([[0.5, -1.1, 0.3, 1.13e38, 0.9, -0.2, 1.4, -0.7, 0.1]] * 64)
    dy = torch.tensor([SMALL[:6] + [MAX32] + SMALL[7:]] * 64)
    dy[1::2, 4] = NAN
    mean, rstd = torch.full((64, 1), 0.25), torch.ones(64, 1)
    got = aten.native_layer_norm_backward(dy.to(DEV), x.to(DEV), [9], mean.to(DEV), rstd.to(DEV),
                                          None, None, [True, False, False])[0].cpu()
    assert got[1::2].isnan().all()
    want, _, terms = layer_norm_backward_long_double(dy[:1], x[:1], mean[:1], rstd[:1],
                                                     torch.ones(9))
    for row in got[0::2]:
        expect_close(row[None], want, torch.float32, "input gradient", terms, edge=True)


# Rows of a layer norm backward holding an infinity and, elsewhere, finite operands whose
# product in sum(dy * x * w) or sum(dy * w) passes the range with the opposite sign: (dtype, n,
# {column: (dy, x)}, {column: w} or None). The CPU's vector body rounds that product to an
# infinity which cancels the infinite term to NaN; the exact sums are the infinite term's.
SPECIAL_BESIDE_PAST_THE_RANGE = [
    pytest.param(torch.float32, 16, {0: (INF, -1.0), 8: (MAX32, 2.0)}, None,
                 id="same-lane-infinity-first"),
    pytest.param(torch.float32, 16, {0: (MAX32, 2.0), 8: (INF, -1.0)}, None,
                 id="same-lane-product-first"),
    pytest.param(torch.float32, 33, {24: (INF, -0.86), 32: (MAX32, 1.08)}, None, id="tail"),
    pytest.param(torch.float64, 9, {1: (-INF, -0.5), 5: (-MAX64, 3.0)}, None, id="double"),
    pytest.param(torch.float32, 8, {3: (MAX32, -1.5), 6: (-INF, -0.7)}, {3: 4.0},
                 id="dy-times-weight"),
    pytest.param(torch.float32, 8, {2: (1.0, INF), 5: (MAX32, -2.0)}, None, id="x-infinite"),
    pytest.param(torch.float32, 600_003, {5: (INF, -1.0), 600_000: (MAX32, 2.0)}, None,
                 id="long"),
]


@pytest.mark.parametrize("dtype,n,at,w_at", SPECIAL_BESIDE_PAST_THE_RANGE)
def test_layer_norm_backward_infinite_term_beside_a_product_past_the_range(dtype, n, at, w_at):
    """Such a row's input gradient is non-finite where the framework's form dx = a * dy * w + b * x
    + c with the infinite terms' sums is (a finite product past the range beside the infinity may
    make any non-finite value of it), and that form's value elsewhere."""
    x = -0.5 - torch.arange(n, dtype=torch.float64) / n
    dy = 1.0 + torch.arange(n, dtype=torch.float64) % 7 / 8
    w = None if w_at is None else 0.5 + torch.arange(n, dtype=torch.float64) % 5 / 4
    for j, (g, v) in at.items():
        dy[j], x[j] = g, v
    for j, v in (w_at or {}).items():
        w[j] = v
    x, dy = x.to(dtype)[None], dy.to(dtype)[None]
    w = None if w is None else w.to(dtype)
    mean, rstd = torch.tensor([[0.25]], dtype=dtype), torch.tensor([[0.5]], dtype=dtype)
    got = aten.native_layer_norm_backward(
        dy.to(DEV), x.to(DEV), [n], mean.to(DEV), rstd.to(DEV),
        None if w is None else w.to(DEV), None, [True, False, False])[0].cpu()

    ld = lambda t: t.numpy().astype(numpy.longdouble)  # noqa: E731
    dv, xv = ld(dy[0]), ld(x[0])
    wv = numpy.ones(n, dtype=numpy.longdouble) if w is None else ld(w)

    def exact_sum(terms, finite):
        """The infinite or NaN terms' sum where there are any, else the finite terms' sum."""
        special = terms[~finite].sum()
        return special if special != 0 or numpy.isnan(special) else terms[finite].sum()

    with numpy.errstate(all="ignore"):
        finite_g = numpy.isfinite(dv) & numpy.isfinite(wv)
        db = exact_sum(dv * wv, finite_g)
        ds = exact_sum(dv * xv * wv, finite_g & numpy.isfinite(xv))
        a, m = numpy.longdouble(0.5), numpy.longdouble(0.25)
        b = (db * m - ds) * a ** 3 / n
        c = -b * m - db * a / n
        # a * dy * w in the dtype, as the form computes it
        ady = torch.from_numpy(numpy.asarray(a * dv * wv, dtype=numpy.float64)).to(dtype)
        want = ld(ady.double()) + b * xv + c
    want = torch.from_numpy(numpy.asarray(want, dtype=numpy.float64))[None]
    assert want.isinf().any()
    expect_close(got, want, dtype, "input gradient", edge=True)


# Training backward of [N, C] inputs against the CPU: (dtype, the reference's dtype, grad_out,
# input, weight, saved mean, saved invstd).
BN_BACKWARD_2D_ROWS = [
    # (x - mean) * k beyond float where the input's gradient, scaled down by the weight, is
    # within it: finite as float64 computes it (float's own term overflows to an infinity).
    pytest.param(torch.float32, torch.float64,
                 [[4e35, 0.0], [0.0, 1.0], [0.0, -1.0], [-1.0, 0.5]],
                 [[100.0, 1.0], [0.0, 2.0], [-1.0, 3.0], [2.0, 4.0]], [1e-3, 2.0], [0.0, 2.5],
                 [1.0, 0.5], id="float-term-past-float"),
    # Terms (x - mean) * g beyond float, their sum too: k and the weight's gradient are within
    # float from the sum in float64 (float's terms make k infinite, and dx NaN where x = mean).
    pytest.param(torch.float32, torch.float64,
                 [[3e38, 1.0], [0.0, 1.0], [-3e38, -1.0], [0.0, 0.5]],
                 [[2.0, 1.0], [0.0, 2.0], [-2.0, 3.0], [1.0, 4.0]], None, [0.0, 2.5],
                 [1e-10, 0.5], id="float-sum-past-float"),
    # float64 terms whose sum stays within the range in order (the CPU's) but not in pairs: the
    # gradients of invstd 0 are zeros, not NaN.
    pytest.param(torch.float64, torch.float64,
                 [[1.59, 0.5], [1.23, -1.0], [0.72, 2.0], [-0.4, 0.25]],
                 [[0.825, 1.0], [-BIG64, 2.0], [-0.48, -1.0], [2.858, 0.5]], [-3.3, 1.5],
                 [-4.49e307, 0.625], [0.0, 0.9], id="double-sum-in-order"),
    # dx = g - mean(g) - (x - mean) * k cancels all but a twentieth of its terms: k rounded to
    # float as the CPU takes it (the sum rounded first), not from the sum in double. (Values
    # whose answer on the CPU is the same in one thread and in many.)
    pytest.param(torch.float32, torch.float32,
                 [[-1248.680908203125, -928.3665161132812],
                  [-632.4680786132812, -85.05875396728516]],
                 [[-0.9537122845649719, -0.13416987657546997],
                  [-1.5219980478286743, -2.023890733718872]],
                 [-329.59405517578125, -27.243192672729492],
                 [-1.2378551959991455, -1.0790302753448486],
                 [3.5191380977630615, 1.0583513975143433], id="float-k-rounding"),
]


@pytest.mark.parametrize("dtype,ref_dtype,g,x,w,sm,si", BN_BACKWARD_2D_ROWS)
def test_batch_norm_backward_2d(dtype, ref_dtype, g, x, w, sm, si):
    """Training gradients whose terms or sums leave the range part-way (as float64 computes them,
    or non-finite values: the CPU's float gives infinities and NaN where the gradients lie within
    float), or whose cancellation shows the CPU's own rounding (within the tolerance)."""
    def run(device, t_dtype):
        def t(v):
            return None if v is None else torch.tensor(v, dtype=torch.float64).to(device, t_dtype)
        return aten.native_batch_norm_backward(t(g), t(x), t(w), None, None, t(sm), t(si), True,
                                               EPS, [True] * 3)

    want = run("cpu", ref_dtype)
    got = run(DEV, dtype)
    assert want[0].isfinite().all()
    edge = True if ref_dtype != dtype or dtype == torch.float64 else None
    for what, a, b in zip(["grad_input", "grad_weight", "grad_bias"], got, want):
        expect_close(a.cpu(), b, dtype, what, edge=edge)


def _past_the_range_in_order(n):
    """A float64 column of n values whose sum is -DBL_MAX plus small terms, although its partial
    sums pass the range in order (DBL_MAX, then three -DBL_MAX) and in a work-group's tree (the
    two DBL_MAX meet: 4 apart, or 512 apart in the same item of a long row)."""
    col = [0.5 + (i % 7) / 8 for i in range(n)]
    for pos, v in zip((0, 1, 2, 3, 4 if n < 512 else 512), (BIG64, -BIG64, -BIG64, -BIG64, BIG64)):
        col[pos] = v
    return col


@pytest.mark.parametrize("n", [6, 601])
@pytest.mark.parametrize("layout", ["contiguous", "transposed"])
def test_batch_norm_backward_double_sums_past_the_range_in_order(n, layout):
    """float64 gradients whose channel sums pass the range in order of the rows and in pairs but
    lie within it: the weight's and bias's gradients are the exact sums (-DBL_MAX), and the
    input's gradient the framework's formula from them, finite where a term of it passes the
    range but the gradient does not (DBL_MAX - mean times 1e-300). (The CPU's own sums depend on
    its order, its threads and the layout's path: in order they overflow to -inf.) As the sums
    reach the range, non-finite values pass too."""
    col = _past_the_range_in_order(n)
    g = torch.tensor([[v, 1.0 + i % 3] for i, v in enumerate(col)], dtype=torch.float64)
    x = torch.tensor([[1.0, float(i % 5)] for i in range(n)], dtype=torch.float64)
    w = torch.tensor([1e-300, 2.0], dtype=torch.float64)
    sm = torch.tensor([0.0, 2.0], dtype=torch.float64)
    si = torch.tensor([1.0, 0.5], dtype=torch.float64)
    gd = g.to(DEV) if layout == "contiguous" else g.t().contiguous().t().to(DEV)
    got = aten.native_batch_norm_backward(gd, x.to(DEV), w.to(DEV), None, None, sm.to(DEV),
                                          si.to(DEV), True, EPS, [True] * 3)
    xmu = x - sm

    def exact(t):  # each channel's sum, rounded once
        return torch.tensor([float(sum(Fraction(v) for v in t[:, ch].tolist())) for ch in range(2)],
                            dtype=torch.float64)

    sum_g, dotp = exact(g), exact(xmu * g)  # (the terms xmu * g are exact here)
    assert sum_g[0].item() == -BIG64 and dotp[0].item() == -BIG64
    # (in long double: g - mean passes float64's range at DBL_MAX, the gradient times 1e-300 not)
    ld = lambda t: t.numpy().astype(numpy.longdouble)  # noqa: E731
    dx = ((ld(g) - ld(sum_g) / n) - ld(xmu) * (ld(dotp) * ld(si) * ld(si) / n)) * ld(si) * ld(w)
    dx = torch.from_numpy(dx.astype(numpy.float64))
    for what, a, b in zip(["grad_input", "grad_weight", "grad_bias"], got, [dx, dotp * si, sum_g]):
        expect_close(a.cpu(), b, torch.float64, what, edge=True)


# Channel 0 of float64 gradients whose sums (of g, of (x - mean) * g, or its terms) pass the range
# where the gradients do not, as (g, x, saved mean, saved invstd) of row i of n.
BN_PAST_THE_RANGE_COLUMNS = {
    # g - mean(g) is 0 and dotp is 0: the input's gradient 0.
    "mean-at-the-limit": (lambda i, n: (BIG64, (0.5 if i % 2 else -0.5) if i < n - n % 2 else 0.0),
                          0.0, 1.5),
    # The same where each term (x - mean) * g passes the range.
    "products-past-the-range": (lambda i, n: (BIG64, (1.5 if i % 2 else -1.5)
                                              if i < n - n % 2 else 0.0), 0.0, 1.5),
    # dotp = n * DBL_MAX, its product with rstd DBL_MAX / 2.
    "weight-gradient-within": (lambda i, n: (BIG64, 1.0), 0.0, None),
    # Half the rows small: mean(g) is DBL_MAX / 2 and k finite.
    "halves": (lambda i, n: (0.5, 88.8) if i < n // 2 else (BIG64, 6.5e-4), 44.4, 0.0225),
    # Two rows of -DBL_MAX: k = dotp * rstd^2 / n passes the range, (x - mean) * k does not; the
    # gradients are infinities of the exact signs.
    "k-past-the-range": (lambda i, n: (-BIG64 if i in (0, n // 2) else 0.5 * (i % 7) - 1.5,
                                       1e-3 * (i % 5 - 2)), 0.0, 900.0),
    # The same rows about a mean of 3.5e28: each product (x - mean) * -DBL_MAX passes the range by
    # more than 2^64, dotp by 2^100; dweight, k and the input's gradient lie within it.
    "products-far-past-the-range": (lambda i, n: (-BIG64 if i in (0, n // 2)
                                                  else 0.5 * (i % 7) - 1.5, 1e-3 * (i % 5 - 2)),
                                    3.5e28, 5e-30),
}


@pytest.mark.parametrize("n", [6, 601])
@pytest.mark.parametrize("layout", ["contiguous", "transposed"])
@pytest.mark.parametrize("case", list(BN_PAST_THE_RANGE_COLUMNS))
def test_batch_norm_backward_double_gradients_within_sums_past_the_range(case, n, layout):
    """float64 training gradients whose channel sums pass the range where the gradients lie within
    it (a channel of DBL_MAX gradients: their mean is DBL_MAX): every gradient within a few ulp of
    its terms from the exact one, or, as channel 0's sums reach the range, a non-finite value.
    (The CPU's sums overflow: its mean of g, its dotp and the input's gradient from them are
    infinities or NaN.) A second, plain channel beside it keeps its values."""
    col, mean0, rstd0 = BN_PAST_THE_RANGE_COLUMNS[case]
    rstd0 = 0.5 / n if rstd0 is None else rstd0
    g = torch.tensor([[col(i, n)[0], 0.25 * (i % 5) - 0.5] for i in range(n)], dtype=torch.float64)
    x = torch.tensor([[col(i, n)[1], float(i % 3)] for i in range(n)], dtype=torch.float64)
    w = torch.tensor([1.25, 2.0], dtype=torch.float64)
    sm = torch.tensor([mean0, 1.0], dtype=torch.float64)
    si = torch.tensor([rstd0, 0.75], dtype=torch.float64)
    gd = g.to(DEV) if layout == "contiguous" else g.t().contiguous().t().to(DEV)
    got = [t.cpu() for t in aten.native_batch_norm_backward(
        gd, x.to(DEV), w.to(DEV), None, None, sm.to(DEV), si.to(DEV), True, EPS, [True] * 3)]
    eps = Fraction(torch.finfo(torch.float64).eps)

    def rounded(q):
        return float(q) if abs(q) <= Fraction(BIG64) else math.inf if q > 0 else -math.inf

    want = [torch.empty(n, 2, dtype=torch.float64), torch.empty(2, dtype=torch.float64),
            torch.empty(2, dtype=torch.float64)]
    bounds = [torch.empty(n, 2, dtype=torch.float64), torch.empty(2, dtype=torch.float64),
              torch.empty(2, dtype=torch.float64)]
    for ch in range(2):
        gs = [Fraction(v) for v in g[:, ch].tolist()]
        xmu = [Fraction(v) - Fraction(sm[ch].item()) for v in x[:, ch].tolist()]
        r, wv = Fraction(si[ch].item()), Fraction(w[ch].item())
        sum_g, dotp = sum(gs), sum(a * b for a, b in zip(gs, xmu))
        # (a sum of n terms in any order: within n ulp of the sum of their magnitudes)
        sum_err = n * eps * sum(abs(a) for a in gs)
        dotp_err = n * eps * sum(abs(a * b) for a, b in zip(gs, xmu))
        k = dotp * r * r / n
        for i in range(n):
            want[0][i, ch] = rounded((gs[i] - sum_g / n - xmu[i] * k) * r * wv)
            terms = 8 * eps * (abs(gs[i]) + abs(sum_g) / n + abs(xmu[i] * k)) \
                + (sum_err + abs(xmu[i]) * dotp_err * r * r) / n
            bounds[0][i, ch] = rounded(terms * r * abs(wv))
        want[1][ch], want[2][ch] = rounded(dotp * r), rounded(sum_g)
        bounds[1][ch], bounds[2][ch] = rounded(dotp_err * r), rounded(sum_err)
    for what, a, b, bound in zip(["grad_input", "grad_weight", "grad_bias"], got, want, bounds):
        # Channel 0 reaches the range: any non-finite value passes there, and in place of an
        # infinity of the exact value.
        loose = torch.zeros_like(a, dtype=torch.bool)
        loose[..., 0] = ~a[..., 0].isfinite()
        assert (~a[~b.isfinite()].isfinite()).all(), (what, a, b)
        fin = b.isfinite() & ~loose
        assert a[fin].isfinite().all(), (what, a, b)
        assert ((a[fin] - b[fin]).abs() <= bound[fin] + 1e-300).all(), (what, a, b)


# Half input with parameters of float and of half: which are given decides the saved statistics'
# type (float where any given one is float, the bias alone included). (weight, bias, running).
# Evaluation needs the running statistics: it takes only the rows that give them.
BN_HALF_PARAM_ROWS = [
    pytest.param(None, torch.float32, None, id="float-bias-only"),
    pytest.param(None, None, torch.float32, id="float-running-only"),
    pytest.param(torch.float32, None, None, id="float-weight-only"),
    pytest.param(None, torch.float16, None, id="half-bias-only"),
    pytest.param(None, None, None, id="none"),
]
BN_HALF_PARAM_CASES = [
    pytest.param(*row.values, train, id=f"{row.id}-{'train' if train else 'eval'}")
    for row in BN_HALF_PARAM_ROWS for train in (True, False) if train or row.values[2] is not None
]


@pytest.mark.parametrize("w_dtype,b_dtype,r_dtype,train", BN_HALF_PARAM_CASES)
def test_batch_norm_half_input_saved_statistics_type(w_dtype, b_dtype, r_dtype, train):
    x = randn(6, 3, 2, seed=40).half()
    w, b = affine(3, seed=41)
    rm, rv = randn(3, seed=43), 1 + randn(3, seed=44).abs()

    def run(device):
        def given(t, dtype):
            return None if dtype is None else t.to(dtype).to(device)
        return aten.native_batch_norm(x.to(device), given(w, w_dtype), given(b, b_dtype),
                                      given(rm, r_dtype), given(rv, r_dtype), train, 0.1, EPS)

    want, got = run("cpu"), run(DEV)
    for name, g, e in zip(["out", "save_mean", "save_invstd"], got, want):
        assert g.dtype == e.dtype, name
        assert g.shape == e.shape, name
        torch.testing.assert_close(g.cpu(), e, rtol=2e-3, atol=2e-3, msg=name)


# The CPU's other evaluation loop, ((x - mean) * invstd) * weight + bias with each step rounded,
# where the input, the out or a per-channel tensor is not contiguous: x - mean of the largest
# values overflows there (the fused form of the contiguous loop keeps them finite).
BN_STEPWISE_LAYOUTS = ["strided-weight", "non-dense-input", "strided-out", "2d-transposed",
                       "contiguous"]


@pytest.mark.parametrize("layout", BN_STEPWISE_LAYOUTS)
@pytest.mark.parametrize("dtype,param_dtype", [(torch.float32, torch.float32),
                                               (torch.float64, torch.float64),
                                               (torch.float16, torch.float32),
                                               (torch.float16, torch.float16)], ids=str)
def test_batch_norm_evaluation_stepwise_layouts(layout, dtype, param_dtype):
    big = torch.finfo(dtype).max
    shape = (3, 2) if layout == "2d-transposed" else (2, 2, 2, 3)
    x = randn(*shape, seed=45).to(dtype)
    x.view(-1)[0], x.view(-1)[3], x.view(-1)[4] = -big, big, 0.5 * big
    x.view(-1)[5] = NAN
    w = torch.tensor([-0.264, 1.4], dtype=param_dtype)
    b = torch.tensor([-0.78, 0.65], dtype=param_dtype)
    rm = torch.tensor([0.536, -0.9], dtype=param_dtype)
    rv = torch.tensor([0.89, 0.7], dtype=param_dtype)

    def run(device):
        xd, wd = x.to(device), w.to(device)
        out = None
        if layout == "strided-weight":
            wd = torch.stack([w, w], 1).to(device)[:, 0]
        elif layout == "non-dense-input":
            xd = x.transpose(-1, -2).contiguous().to(device).transpose(-1, -2)
        elif layout == "strided-out":
            out = torch.full(shape[:-1] + (2 * shape[-1],), 7, dtype=dtype, device=device)
            out = out[..., ::2]
        elif layout == "2d-transposed":
            xd = x.t().contiguous().to(device).t()
        params = (wd, b.to(device), rm.to(device), rv.to(device), False, 0.1, EPS)
        if out is None:
            return aten.native_batch_norm(xd, *params)[0].cpu()
        empty = torch.empty(0, dtype=param_dtype, device=device)
        aten.native_batch_norm.out(xd, *params, out=out, save_mean=empty, save_invstd=empty)
        return out.cpu()

    want, got = run("cpu"), run(DEV)
    if layout != "contiguous" and (dtype, param_dtype) != (torch.float16, torch.float32):
        assert want.isinf().any()
    torch.testing.assert_close(got, want, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_batch_norm_training_non_dense_input(dtype):
    """Training over a non-dense input takes the stepwise loop from the saved statistics: with
    half ones (half parameters) each step rounds to half, and the output is the CPU's exactly."""
    x = randn(2, 3, 4, 5, seed=46).mul(3).to(dtype)
    w, b = (t.to(dtype) for t in affine(3, seed=47))

    def run(device):
        xd = x.transpose(-1, -2).contiguous().to(device).transpose(-1, -2)
        rm, rv = torch.zeros(3, dtype=dtype, device=device), torch.ones(3, dtype=dtype,
                                                                          device=device)
        res = aten.native_batch_norm(xd, w.to(device), b.to(device), rm, rv, True, 0.1, EPS)
        return [t.cpu() for t in res] + [rm.cpu(), rv.cpu()]

    got, want = run(DEV), run("cpu")
    for g, e in zip(got, want):
        assert g.dtype == e.dtype
        expect_close(g, e, dtype, "training")
    if dtype == torch.float16 and torch.equal(got[1], want[1]) and torch.equal(got[2], want[2]):
        assert torch.equal(got[0], want[0])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_layer_norm_backward_weight_of_a_zero_rstd(dtype):
    """x - mean overflows in a row of rstd 0: the weight's and input's gradients are the exact 0
    there or, as x - mean reaches the range, non-finite values (the CPU's form gives NaN: its
    sum(dy * x * w) overflows); the other row keeps its values."""
    big = torch.finfo(dtype).max
    x = torch.tensor([[-big, 1.0, 2.0], [0.5, -1.0, 3.0]], dtype=dtype)
    dy = torch.tensor([[-146.28, 2.0, 3.0], [1.0, -2.0, 0.5]], dtype=dtype)
    mean = torch.tensor([[big / 1000], [0.25]], dtype=dtype)
    rstd = torch.tensor([[0.0], [1.5]], dtype=dtype)
    w = torch.tensor([0.83, -1.2, 2.0], dtype=dtype)
    args = lambda d: (dy.to(d), x.to(d), [3], mean.to(d), rstd.to(d), w.to(d), None,  # noqa: E731
                      [True, True, False])
    want = aten.native_layer_norm_backward(*args("cpu"))
    got = aten.native_layer_norm_backward(*args(DEV))
    exact, _, terms = layer_norm_backward_long_double(dy, x, mean, rstd, w)
    assert torch.equal(exact[0], torch.zeros(3, dtype=torch.float64))
    expect_close(got[0].cpu()[1:], exact[1:], dtype, "input", terms)
    expect_close(got[0].cpu()[:1], exact[:1], dtype, "input", terms, edge=True)
    expect_close(got[1].cpu(), want[1], dtype, "weight", edge=True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_layer_norm_backward_weight_of_an_infinite_dy_at_the_mean(dtype):
    """x at the dtype's largest mean with rstd * mean past the range: the weight's gradient is
    an infinite dy times the exact 0 of x - mean, NaN (the CPU's too), or, as rstd * mean passes
    the range, any non-finite value; the finite row's is its value."""
    big = torch.finfo(dtype).max
    x = torch.tensor([[big, big, big], [big, big, big], [0.5, -1.0, 3.0]], dtype=dtype)
    dy = torch.tensor([[-INF, 2.0, INF], [1.0, -1.5, 0.25], [INF, 1.0, -2.0]], dtype=dtype)
    mean = torch.tensor([[big], [big], [0.25]], dtype=dtype)
    rstd = torch.tensor([[316.25], [316.25], [1.5]], dtype=dtype)
    w = torch.tensor([0.83, -1.2, 2.0], dtype=dtype)
    args = lambda d: (dy.to(d), x.to(d), [3], mean.to(d), rstd.to(d), w.to(d), None,  # noqa: E731
                      [False, True, False])
    got = aten.native_layer_norm_backward(*args(DEV))[1].cpu()
    # Exact: xhat is 0 in the first two rows, so their infinities give NaN; the last row's xhat
    # (0.375, -1.875, 4.125) times its dy.
    assert not got[0].isfinite() and not got[2].isfinite(), got
    assert not got[1].isfinite() or got[1].item() == 1.0 * -1.875, got
    assert aten.native_layer_norm_backward(*args("cpu"))[1][0].isnan()
