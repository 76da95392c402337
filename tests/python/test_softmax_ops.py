"""Softmax and log-softmax against CPU: dimensions, dtypes, half_to_float, strided inputs and
outputs, and the checks that differ between the two families."""

import math
from fractions import Fraction

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV, expect, expect_or_past_range

aten = torch.ops.aten

FAMILIES = {"softmax": (torch.softmax, aten._softmax), "log_softmax": (torch.log_softmax,
                                                                         aten._log_softmax)}


def sample(*sizes, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return (torch.randn(sizes, generator=gen) * 3).to(dtype)


@pytest.mark.parametrize("family", sorted(FAMILIES))
@pytest.mark.parametrize("shape,dim", [((7,), 0), ((4, 33), -1), ((4, 33), 0), ((3, 5, 6), 1),
                                       ((2, 3, 130), 2), ((), 0)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.float64], ids=str)
def test_matches_cpu(family, shape, dim, dtype):
    fn = FAMILIES[family][0]
    x = sample(*shape, dtype=dtype)
    want = fn(x.float(), dim).to(dtype) if dtype == torch.float16 else fn(x, dim)
    expect(fn(x.to(DEV), dim), want)


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_dtype_argument_and_half_to_float(family):
    fn, internal = FAMILIES[family]
    h = sample(3, 9, dtype=torch.float16)
    expect(fn(h.to(DEV), 1, dtype=torch.float32), fn(h.float(), 1))
    # The CPU has no half-to-float kernels: both forms refuse it as the CPU does.
    for device in ("cpu", DEV):
        with pytest.raises(RuntimeError, match="half to float conversion is not supported"):
            internal(h.to(device), 1, True)
        with pytest.raises(RuntimeError, match="half to float conversion is not supported"):
            getattr(aten, "_" + family).out(h.to(device), 1, True,
                                            out=torch.empty(2, device=device))


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_strided_input_and_out(family):
    fn = FAMILIES[family][0]
    x = sample(6, 5)
    expect(fn(x.to(DEV).t(), 1), fn(x.t(), 1))
    base = torch.zeros(5, 6).to(DEV)
    out = base.t()
    returned = getattr(aten, "_" + family).out(x.to(DEV), 0, False, out=out)
    assert returned is out
    expect(base, fn(x, 0).t())


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_out_checks(family):
    out_fn = getattr(aten, "_" + family).out
    x = sample(3, 4).to(DEV)
    # As on the host, out has the result's dtype exactly.
    for dtype in (torch.long, torch.float64):
        with pytest.raises(RuntimeError, match="Expected out tensor to have dtype float"):
            out_fn(x, 1, False, out=torch.empty(3, 4, dtype=dtype, device=DEV))
    with pytest.raises(RuntimeError, match="half to float conversion is not supported"):
        out_fn(x, 1, True, out=torch.empty(3, 4, device=DEV))
    out = torch.empty(3, 4, device=DEV)
    out_fn(x, 1, False, out=out)
    expect(out, FAMILIES[family][0](x.cpu(), 1))


@pytest.mark.parametrize("op", ["_softmax", "_log_softmax", "_softmax_backward_data",
                                "_log_softmax_backward_data"])
def test_out_whose_elements_share_memory_is_refused(op):
    """An out= whose elements share memory (expanded) is refused before anything is written
    (the host's kernels write past such a tensor's storage)."""
    x = sample(7, 33).to(DEV)
    base = torch.full((46,), 7.0, device=DEV)
    out = base.as_strided((7, 33), (5, 0))
    args = (x, 0, False) if "backward" not in op else (x, x.softmax(0), 0, torch.float32)
    name = "grad_input" if op == "_softmax_backward_data" else "out"
    with pytest.raises(RuntimeError, match="single memory location"):
        getattr(aten, op).out(*args, **{name: out})
    assert torch.equal(base.cpu(), torch.full((46,), 7.0))


def test_softmax_refuses_integer_results():
    with pytest.raises(RuntimeError, match="Softmax only support floating point output dtype, "
                                           "got Int"):
        torch.softmax(sample(3).to(DEV), 0, dtype=torch.int32)
    with pytest.raises(RuntimeError, match="got Long"):
        torch.softmax(torch.arange(4).to(DEV), 0)
    with pytest.raises(RuntimeError, match="half to float conversion is not supported"):
        aten._softmax(sample(3).to(DEV), 0, True)


def test_log_softmax_checks_nothing():
    # The functional forms run the kernel whatever the types.
    x = torch.arange(4)
    assert torch.log_softmax(x.to(DEV), 0, dtype=torch.float32).dtype == torch.float32
    expect(torch.log_softmax(x.to(DEV), 0, dtype=torch.float32),
           torch.log_softmax(x.float(), 0))
    # Half-to-float is refused whatever the input, as on the CPU.
    with pytest.raises(RuntimeError, match="half to float conversion is not supported"):
        aten._log_softmax(sample(4).to(DEV), 0, True)


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_dim_out_of_range_and_empty(family):
    fn = FAMILIES[family][0]
    with pytest.raises((RuntimeError, IndexError)):
        fn(sample(3, 4).to(DEV), 2)
    assert fn(torch.empty(0, 5, device=DEV), 1).shape == (0, 5)



# ---- softmax gradient at the edge of the range --------------------------------------------------

F64MAX, F32MAX = torch.finfo(torch.float64).max, torch.finfo(torch.float32).max
# Outputs whose products with the largest gradient sum past the range only when each product is
# not rounded on its own (the CPU's fused accumulation along a dimension that is not the last).
OVERFLOW_Y64 = [0.36188891523491584, 0.043065472821647674, 0.013006635994010956,
                0.3834730218311905, 0.19856595411823508]
OVERFLOW_Y32 = [0.38155683875083923, 0.22783631086349487, 0.26558560132980347,
                0.015567959286272526, 0.10945329815149307]


def _columns(column, others, dtype):
    """A (5, 3) tensor: `column` in the middle, `others` around it."""
    return torch.tensor([[o, c, o] for c, o in zip(column, others)], dtype=dtype)


SOFTMAX_BACKWARD_EDGE_ROWS = [
    # g - sum(g * y) past the range although g * y - y * sum is not: the CPU's (g - sum) * y
    pytest.param(torch.tensor([[F32MAX, -F32MAX, -F32MAX]]), torch.tensor([[0.1, 0.45, 0.45]]), 1,
                 id="difference_overflows_last_dim"),
    pytest.param(torch.tensor([[F32MAX, -F32MAX, -F32MAX]]).t(),
                 torch.tensor([[0.1, 0.45, 0.45]]).t(), 0, id="difference_overflows"),
    pytest.param(torch.tensor([[F64MAX, -F64MAX, -F64MAX]], dtype=torch.float64).t(),
                 torch.tensor([[0.1, 0.45, 0.45]], dtype=torch.float64).t(), 0,
                 id="difference_overflows_float64"),
]


def _near_the_range(g, dim):
    """The rows along `dim` (kept) whose gradients' sums may pass the range: those holding a
    gradient of a quarter of the range or more."""
    return (g.abs() >= torch.finfo(g.dtype).max / 4).any(dim, keepdim=True)


@pytest.mark.parametrize("grad,out,dim", SOFTMAX_BACKWARD_EDGE_ROWS)
def test_softmax_backward_at_the_edge_of_the_range(grad, out, dim):
    want = aten._softmax_backward_data(grad, out, dim, grad.dtype)
    expect_or_past_range(aten._softmax_backward_data(grad.to(DEV), out.to(DEV), dim, grad.dtype),
                         want, _near_the_range(grad, dim))


# A last-axis row whose sum(g * y) lies 1.2 ulp above float's largest value: a float sum overflows
# in some orders (a pairwise one: -inf) and not in others (the host's direct call: 0), and the
# host's forms disagree (a transposed out= of a 4-d gradient holds residues of 1e30). The range
# rule: the float64 value or a non-finite one, alone or among rows, for any layout.
EDGE_Y = [0.128588005900383, 0.0633070170879364, 0.06745731085538864, 0.11406144499778748,
          0.04851711168885231, 0.2118881344795227, 0.30702441930770874, 0.0591566264629364]


@pytest.mark.parametrize("rows,transposed_out", [(1, False), (6, False), (6, True)])
def test_softmax_backward_last_axis_sum_within_a_rounding_of_the_range(rows, transposed_out):
    grad = torch.full((rows, 8), F32MAX)
    out = torch.tensor([EDGE_Y] * rows)
    g64, y64 = grad.double(), out.double()
    want = (y64 * (g64 - (g64 * y64).sum(1, keepdim=True))).float()
    assert torch.isfinite(want).all()
    d = (grad.to(DEV), out.to(DEV))
    if transposed_out:
        got = torch.full((8, rows), 7.0, device=DEV).t()
        aten._softmax_backward_data.out(*d, 1, torch.float32, grad_input=got)
    else:
        got = aten._softmax_backward_data(*d, 1, torch.float32)
    expect_or_past_range(got, want)


def _log_softmax_grad_row(n, places, dtype=torch.float32):
    g = torch.linspace(-1e-3, 1e-3, n, dtype=dtype)
    for i, v in places:
        g[i] = v
    return g


# A last-axis log-softmax gradient row whose sum(g) holds an infinity beside two terms of -FLT_MAX:
# the exact sum is the infinity (g - exp(z) * inf), but a float sum that adds the two first gives
# NaN; and a row whose float partial sums overflow although the sum is finite. The range rule
# for those rows, exact values for the ordinary one beside them.
@pytest.mark.parametrize("n,places", [
    (33, [(10, math.inf), (15, -F32MAX), (16, -F32MAX)]),
    (33, [(0, -F32MAX), (1, -F32MAX), (32, math.inf)]),
    (100, [(3, -math.inf), (40, F32MAX), (41, F32MAX), (42, F32MAX)]),
    (9, [(0, F32MAX), (1, F32MAX), (8, -F32MAX)]),
    (64, [(0, F32MAX), (1, F32MAX), (2, -F32MAX), (63, -F32MAX)]),
])
def test_log_softmax_backward_row_sums_past_the_range(n, places):
    g = torch.stack([_log_softmax_grad_row(n, places), torch.linspace(-1, 1, n)])
    z = torch.stack([torch.full((n,), -1.5), torch.log_softmax(torch.linspace(0, 2, n), 0)])
    want = aten._log_softmax_backward_data(g.double(), z.double(), 1, torch.float64).float()
    expect_or_past_range(aten._log_softmax_backward_data(g.to(DEV), z.to(DEV), 1, torch.float32),
                         want, _near_the_range(g, 1))


# A gradient whose sum holds an infinity beside terms whose own sum overflows ([MAX, MAX, -inf] is
# NaN in that order): the exact sum is the infinity; and one whose partial sums overflow although
# the sum is finite (the sum's NaN times an exp(z) of 0 would spoil the row); and one whose sum
# itself passes the range while gradients beside it are finite (g - sum is taken at the sum's own
# scale). Along the last axis and along another one. Softmax's terms are products with outputs of
# 1.5, exact for gradients of a power of two, so that the finite sums cancel exactly in any order.
# The range rule for those rows (NaN stays NaN), exact values for the ordinary row beside them.
@pytest.mark.parametrize("log", [True, False], ids=["log_softmax", "softmax"])
@pytest.mark.parametrize("dim", [1, 0])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32], ids=str)
@pytest.mark.parametrize("n,places", [
    (16, [(5, -math.inf), (6, 1), (11, 1)]),
    (33, [(0, 1), (1, 1), (32, -math.inf)]),
    (100, [(3, math.inf), (40, -1), (41, -1), (42, -1)]),
    (40, [(0, 1), (1, 1), (2, -math.inf), (3, math.inf)]),
    (33, [(3, 1), (21, -1), (30, -1), (29, -1e-278)]),
    (9, [(0, 1), (1, 1), (8, -1)]),
    (64, [(0, 1), (1, 1), (2, -1), (63, -1)]),
    (20, [(0, 1), (1, 1), (4, math.nan), (9, -0.0), (10, 1e-300)]),
    (16, [(3, 1.9)]),
    (12, [(0, 0.9), (1, 0.9)]),
])
def test_gradient_sums_past_the_range(log, dim, dtype, n, places):
    info = torch.finfo(dtype)
    top = info.max if log else 2.0 ** (math.frexp(info.max)[1] - 1)
    # (A place past the dtype's range is its infinity.)
    places = [(i, v if not math.isfinite(v) else v * top if abs(v * top) <= info.max
               else math.copysign(math.inf, v)) for i, v in places]
    row = _log_softmax_grad_row(n, places, dtype)
    if log:
        y = torch.stack([torch.full((n,), -1.5, dtype=dtype),
                         torch.log_softmax(torch.linspace(0, 2, n, dtype=dtype), 0)])
        y[0, 7] = 0.0  # exp(z) of 1 beside ones of 0
        y[0, 8:] = -math.inf
    else:
        row = torch.where(torch.tensor([i in dict(places) for i in range(n)]), row, 0)
        y = torch.stack([torch.full((n,), 1.5, dtype=dtype),
                         torch.softmax(torch.linspace(0, 2, n, dtype=dtype), 0)])
    g = torch.stack([row, torch.linspace(-1, 1, n, dtype=dtype)])
    if dim == 0:
        g, y = g.t().contiguous(), y.t().contiguous()
    op = aten._log_softmax_backward_data if log else aten._softmax_backward_data
    # (A float row along the last axis is summed in double, without compensation: 1e-3 beside
    # terms of FLT_MAX that cancel is lost in it, as in a long double sum.)
    want = _exact_backward(g, y, dim, log)
    expect_or_past_range(op(g.to(DEV), y.to(DEV), dim, dtype), want.to(dtype),
                         _near_the_range(g, dim))


def _exact_backward(g, y, dim, log):
    """The softmax (or log-softmax) gradient of a 2-d g and forward output y along `dim`, as
    float64: rows of finite terms from their exact sum (a long double sum of DBL_MAX, DBL_MAX,
    -DBL_MAX, -DBL_MAX and 1e-3 is 0), rounded once; rows holding a NaN or an infinity in long
    double (past float64's range, a gradient is the infinity)."""
    import numpy
    gl = g.double().numpy().astype(numpy.longdouble)
    yl = y.double().numpy().astype(numpy.longdouble)
    with numpy.errstate(all="ignore"):
        if log:
            want = gl - numpy.exp(yl) * gl.sum(axis=dim, keepdims=True)
        else:
            want = (gl - (gl * yl).sum(axis=dim, keepdims=True)) * yl
        want = torch.from_numpy(want.astype(numpy.float64))
    rows = (lambda t: t) if dim == 1 else (lambda t: t.t())
    for gr, yr, wr in zip(rows(g.double()).tolist(), rows(y.double()),
                          rows(want)):
        e = numpy.exp(yr.numpy().astype(numpy.longdouble))
        if not all(map(math.isfinite, gr + (e.tolist() if log else yr.tolist()))):
            continue
        e = [Fraction(*v.as_integer_ratio()) for v in e]
        fy = None if log else [Fraction(v) for v in yr.tolist()]
        fg = [Fraction(v) for v in gr]
        total = sum(fg) if log else sum(a * b for a, b in zip(fg, fy))
        for i in range(len(gr)):
            value = fg[i] - e[i] * total if log else (fg[i] - total) * fy[i]
            try:
                wr[i] = float(value)
            except OverflowError:
                wr[i] = math.inf if value > 0 else -math.inf
    return want


def _long_row(n, dim):
    """A row of n output gradients of -DBL_MAX beside outputs that sum to 1 + 1e-3, and an
    ordinary row, along `dim`."""
    y = torch.full((2, n), 1.0 / n, dtype=torch.float64)
    y[0, 0] += 1e-3
    g = torch.stack([torch.full((n,), -F64MAX, dtype=torch.float64),
                     torch.linspace(-1, 1, n, dtype=torch.float64)])
    return (g.t().contiguous(), y.t().contiguous(), 0) if dim == 0 else (g, y, 1)


# A row sum past the range where every gradient, y * (g - sum), is finite: the CPU's fused sum
# along dim 0 overflows ((g - inf) * y); and a long row whose sum passes the range by a rounding
# (the gradients of DBL_MAX * 1e-3). The range rule: the exact gradients or non-finite values.
@pytest.mark.parametrize("grad,out,dim", [
    pytest.param(_columns([F64MAX] * 5, [1.0] * 5, torch.float64),
                 _columns(OVERFLOW_Y64, [0.2] * 5, torch.float64), 0, id="float64_sum_overflows"),
    pytest.param(_columns([F32MAX] * 5, [1.0] * 5, torch.float32),
                 _columns(OVERFLOW_Y32, [0.2] * 5, torch.float32), 0, id="float32_sum_overflows"),
    pytest.param(*_long_row(2048, 1), id="long_row"),
    pytest.param(*_long_row(2048, 0), id="long_column"),
    pytest.param(*_long_row(3, 1), id="short_row"),
    pytest.param(*_long_row(3, 0), id="short_column"),
])
def test_softmax_gradient_of_a_row_sum_past_the_range(grad, out, dim):
    want = _exact_backward(grad, out, dim, False).to(grad.dtype)
    assert want.isfinite().all()
    expect_or_past_range(aten._softmax_backward_data(grad.to(DEV), out.to(DEV), dim, grad.dtype),
                         want, _near_the_range(grad, dim))
