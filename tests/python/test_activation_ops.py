"""The activation operators against CPU: dtypes, result types, strided inputs and outputs, and
the in-place and out forms."""

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV, expect



# name -> function
OPS = {
    "relu": torch.relu,
    "selu": torch.selu,
    "sigmoid": torch.sigmoid,
    "hardsigmoid": F.hardsigmoid,
    "silu": F.silu,
    "hardswish": F.hardswish,
}
WITH_OUT = ["sigmoid", "hardsigmoid", "silu", "hardswish"]


def sample(dtype, *sizes, seed=0):
    gen = torch.Generator().manual_seed(seed)
    x = torch.randn(*sizes, generator=gen, dtype=torch.float64) * 4  # reaches every clamp edge
    return x > 0 if dtype == torch.bool else x.to(dtype)


def reference(fn, x):
    """The device computes in float (relu on integers in their own type) and stores converted."""
    if x.dtype.is_floating_point and x.dtype != torch.float32:
        return fn(x.float()).to(x.dtype)
    return fn(x)


def inplace(name, x):
    return getattr(torch, name + "_")(x) if hasattr(torch, name + "_") else \
        getattr(F, name)(x, inplace=True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.float64], ids=str)
@pytest.mark.parametrize("name", sorted(OPS))
def test_functional_matches_cpu(name, dtype):
    fn = OPS[name]
    x = sample(dtype, 6, 7)
    expect(fn(x.to(DEV)), reference(fn, x))


@pytest.mark.parametrize("name", sorted(OPS))
@pytest.mark.parametrize("dtype", [torch.int64, torch.bool], ids=str)
def test_result_type_of_integral_input(name, dtype):
    """An integral or bool input gives the host's result type, or the host's kind of refusal
    (silu, hardsigmoid, hardswish and selu compute floating types only, relu refuses bool)."""
    fn = OPS[name]
    x = sample(dtype, 8)
    try:
        want = fn(x)
    except Exception as error:
        with pytest.raises(type(error)):
            fn(x.to(DEV))
        return
    got = fn(x.to(DEV))
    assert got.dtype == want.dtype
    expect(got, want)


@pytest.mark.parametrize("name", sorted(OPS))
def test_inplace_on_a_view(name):
    fn = OPS[name]
    x = sample(torch.float32, 5, 6, seed=2)
    base = x.to(DEV)
    view = base.t()[1:4]
    assert inplace(name, view) is view
    want = x.clone()
    want.t()[1:4] = fn(x.t()[1:4])
    expect(base, want)
    c = x.to(DEV)
    inplace(name, c)
    expect(c, fn(x))


@pytest.mark.parametrize("name", WITH_OUT)
def test_out_forms(name):
    fn = getattr(torch.ops.aten, name).out
    x = sample(torch.float32, 3, 4)
    out = torch.empty(5, device=DEV)
    assert fn(x.to(DEV), out=out) is out  # resized
    expect(out, OPS[name](x))
    base = torch.zeros(4, 3).to(DEV)
    fn(x.to(DEV), out=base.t())  # non-contiguous out
    expect(base, OPS[name](x).t())
    ints = torch.arange(4)
    if name == "sigmoid":  # a floating function: the host casts its result into out
        expect(fn(ints.to(DEV), out=torch.empty(4, device=DEV)), fn(ints, out=torch.empty(4)))
    else:
        with pytest.raises(RuntimeError, match="dtype"):
            fn(ints.to(DEV), out=torch.empty(4, device=DEV))


def test_hardsigmoid_points():
    x = torch.tensor([0.0, 3.0, -3.0, 1.5])
    expect(F.hardsigmoid(x.to(DEV)), torch.tensor([0.5, 1.0, 0.0, 0.75]))


@pytest.mark.parametrize("approximate", ["none", "tanh"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_gelu(approximate, dtype):
    x = sample(dtype, 4, 9)
    got = F.gelu(x.to(DEV), approximate=approximate)
    expect(got, reference(lambda t: F.gelu(t, approximate=approximate), x))
    out = torch.empty(1, device=DEV, dtype=dtype)
    torch.ops.aten.gelu.out(x.to(DEV).t(), approximate=approximate, out=out)
    expect(out, reference(lambda t: F.gelu(t, approximate=approximate), x.t()))


def test_gelu_refuses_other_approximations():
    with pytest.raises(RuntimeError, match="approximate argument must be either none or tanh"):
        torch.ops.aten.gelu(torch.ones(3, device=DEV), approximate="Tanh")


def test_gelu_backward_follows_the_approximation():
    x = sample(torch.float32, 5, 4)
    g = sample(torch.float32, 5, 4, seed=3)
    for approximate in ["none", "tanh"]:
        want = torch.ops.aten.gelu_backward(g, x, approximate=approximate)
        got = torch.ops.aten.gelu_backward(g.to(DEV), x.to(DEV).t().t(), approximate=approximate)
        expect(got, want)
    got = torch.ops.aten.gelu_backward(g.t().to(DEV), x.t().to(DEV))
    expect(got, torch.ops.aten.gelu_backward(g.t(), x.t()))
    with pytest.raises(RuntimeError, match="approximate argument must be either none or tanh"):
        torch.ops.aten.gelu_backward(g.to(DEV), x.to(DEV), approximate="anything")


# (grad, self) operands as the framework's element-wise form takes them: broadcast, CPU 0-dim
# tensors as scalars; sizes that do not broadcast are refused.
GELU_BACKWARD_OPERANDS = [
    ("grad_broadcasts", lambda: (sample(torch.float32, 1, 4, seed=3), sample(torch.float32, 5, 4))),
    ("self_broadcasts", lambda: (sample(torch.float32, 5, 4, seed=3), sample(torch.float32, 4))),
    ("grad_0dim_device", lambda: (torch.tensor(1.5), sample(torch.float32, 5, 4))),
    ("grad_0dim_cpu", lambda: ("cpu", torch.tensor(0.25), sample(torch.float32, 3))),
    ("self_0dim_cpu", lambda: ("cpu-self", sample(torch.float32, 3, seed=3), torch.tensor(-0.5))),
    ("sizes_do_not_broadcast", lambda: (sample(torch.float32, 2, 6), sample(torch.float32, 2, 0))),
]


@pytest.mark.parametrize("name, make", GELU_BACKWARD_OPERANDS, ids=[c[0] for c in GELU_BACKWARD_OPERANDS])
@pytest.mark.parametrize("approximate", ["none", "tanh"])
def test_gelu_backward_operands(name, make, approximate):
    case = make()
    keep_cpu = case[0] if isinstance(case[0], str) else None
    g, x = case[-2:]
    dg = g if keep_cpu == "cpu" else g.to(DEV)
    dx = x if keep_cpu == "cpu-self" else x.to(DEV)
    if name == "sizes_do_not_broadcast":
        for a, b in ((g, x), (dg, dx)):
            with pytest.raises(RuntimeError, match="must match the size"):
                torch.ops.aten.gelu_backward(a, b, approximate=approximate)
        return
    # The CPU's float form of "none" fails on a grad it must broadcast (its oneDNN path); the
    # double form gives the values.
    want = torch.ops.aten.gelu_backward(g.double(), x.double(), approximate=approximate)
    expect(torch.ops.aten.gelu_backward(dg, dx, approximate=approximate), want.float())


def test_gelu_autograd_through_the_device():
    x = sample(torch.float32, 6)
    g = sample(torch.float32, 6, seed=4)
    d = x.to(DEV).requires_grad_()
    F.gelu(d).backward(g.to(DEV))
    h = x.clone().requires_grad_()
    F.gelu(h).backward(g)
    expect(d.grad, h.grad)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32], ids=str)
def test_hardtanh(dtype):
    x = sample(dtype, 4, 5)
    bounds = (-1, 1) if dtype == torch.int32 else (-1.5, 0.75)
    want = reference(lambda t: F.hardtanh(t, *bounds), x)
    expect(F.hardtanh(x.to(DEV), *bounds), want)
    d = x.to(DEV)
    assert torch.ops.aten.hardtanh_(d, *bounds) is d
    expect(d, want)
    out = torch.empty(2, device=DEV, dtype=dtype)
    torch.ops.aten.hardtanh.out(x.to(DEV), *bounds, out=out)
    expect(out, want)


def test_hardtanh_on_a_view_and_a_refused_bound():
    x = sample(torch.float32, 4, 5)
    base = x.to(DEV)
    torch.ops.aten.hardtanh_(base[:, 1:3], -0.5, 0.5)
    want = x.clone()
    want[:, 1:3] = want[:, 1:3].clamp(-0.5, 0.5)
    expect(base, want)
    with pytest.raises(RuntimeError):
        torch.ops.aten.hardtanh(base, -1e300, 1.0)
    expect(base, want)


def test_empty_inputs():
    e = torch.empty(0, 4, device=DEV)
    for name in sorted(OPS):
        assert OPS[name](e).shape == (0, 4)
    assert F.gelu(e).shape == (0, 4)
    assert F.hardtanh(e).shape == (0, 4)


# elu_backward's operands and coefficients as the CPU takes them: the in-place slope check looks
# at alpha alone, integral operands are refused, and mixed float operands give their common type.
ELU_BACKWARD_CASES = [
    ("negative_scale_of_a_result", dict(alpha=1.0, scale=-1.0, input_scale=1.0, is_result=True)),
    ("infinite_negative_scale", dict(alpha=100.0, scale=-float("inf"), input_scale=-0.0,
                                     is_result=True)),
    ("negative_alpha_of_a_result", dict(alpha=-1.0, scale=1.0, input_scale=1.0, is_result=True)),
    ("int16", dict(dtypes=(torch.int16, torch.int16))),
    ("int64_with_bool", dict(dtypes=(torch.int64, torch.bool))),
    ("half_grad_float_self", dict(dtypes=(torch.float16, torch.float32))),
    ("float_grad_double_self", dict(dtypes=(torch.float32, torch.float64))),
    # A half gradient times the coefficients overflows half but not the float the CPU computes
    # in; the exponential underflows to zero and must give a zero, not inf * 0.
    ("half_overflowing_coefficients", dict(
        dtypes=(torch.float16, torch.float16), alpha=-7.0, scale=0.5, input_scale=127.0,
        values=([[-1529.0, 2022.0], [1015.5, -54.03125], [835.5, -1363.0]],
                [[-3.63671875, -4.19921875], [7.80078125, -8.5625], [-0.299, -11.1875]]))),
    ("float_infinite_and_signed_zero_inputs", dict(
        alpha=1e30, scale=2.0, input_scale=10.0,
        values=([3e38, -3e38, 1.0, -1.0, 2.0, 3e38, float("nan"), 1e-45],
                [-float("inf"), -100.0, -0.0, 0.0, float("inf"), 5.0, -1.0, -1e-45]))),
    ("float_result_form_edges", dict(
        alpha=2.0, scale=3e38, input_scale=4.0, is_result=True,
        values=([3e38, -3e38, 1.0, -1.0, 0.0, -0.0, float("inf"), 1e-45],
                [-2.0, -0.0, 0.0, -float("inf"), -1.0, -1.0, 1.0, -6e38]))),
]


@pytest.mark.parametrize("name, case", ELU_BACKWARD_CASES, ids=[c[0] for c in ELU_BACKWARD_CASES])
def test_elu_backward_follows_the_cpu(name, case):
    gdt, xdt = case.get("dtypes", (torch.float32, torch.float32))
    if "values" in case:
        g, x = (torch.tensor(v, dtype=t) for v, t in zip(case["values"], (gdt, xdt)))
    else:
        g, x = sample(gdt, 4, 3, seed=2), sample(xdt, 4, 3)
    coef = [case.get(k, 1.0) for k in ("alpha", "scale", "input_scale")]
    is_result = case.get("is_result", False)
    try:
        want = torch.ops.aten.elu_backward(g, *coef, is_result, x)
    except (RuntimeError, NotImplementedError) as e:
        with pytest.raises(type(e)):
            torch.ops.aten.elu_backward(g.to(DEV), *coef, is_result, x.to(DEV))
        return
    got = torch.ops.aten.elu_backward(g.to(DEV), *coef, is_result, x.to(DEV))
    assert got.dtype == want.dtype
    torch.testing.assert_close(got.cpu(), want, equal_nan=True, rtol=2e-3, atol=1e-5)
    zero = (want == 0) & (got.cpu() == 0)
    assert torch.equal(torch.signbit(got.cpu())[zero], torch.signbit(want)[zero])
