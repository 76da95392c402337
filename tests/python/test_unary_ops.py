"""The element-wise unary operators against CPU: every function over the dtypes, in the
functional, in-place and out forms, with strided inputs and outputs."""

import math

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV, expect


# name -> (domain of the float samples, whether integral input gives a floating result)
OPS = {
    "abs": ((-3, 3), False),
    "acos": ((-0.99, 0.99), True),
    "acosh": ((1.01, 4), True),
    "asin": ((-0.99, 0.99), True),
    "asinh": ((-3, 3), True),
    "atan": ((-3, 3), True),
    "atanh": ((-0.99, 0.99), True),
    "ceil": ((-3, 3), False),
    "cos": ((-3, 3), True),
    "cosh": ((-3, 3), True),
    "erf": ((-3, 3), True),
    "exp": ((-3, 3), True),
    "floor": ((-3, 3), False),
    "log": ((0.05, 4), True),
    "log10": ((0.05, 4), True),
    "log2": ((0.05, 4), True),
    "neg": ((-3, 3), False),
    "reciprocal": ((0.25, 4), True),
    "rsqrt": ((0.05, 4), True),
    "sin": ((-3, 3), True),
    "sinh": ((-3, 3), True),
    "sqrt": ((0, 4), True),
    "tan": ((-1.4, 1.4), True),
    "tanh": ((-3, 3), True),
    "trunc": ((-3, 3), False),
}
FLOATING_OPS = [name for name, (_, floating) in OPS.items() if floating]



def sample(name, dtype, *sizes, seed=0):
    gen = torch.Generator().manual_seed(seed)
    lo, hi = OPS[name][0]
    if dtype == torch.bool:
        return torch.rand(*sizes, generator=gen) > 0.5
    if dtype.is_floating_point:
        return (torch.rand(*sizes, generator=gen, dtype=torch.float64) * (hi - lo) + lo).to(dtype)
    # Integers within the domain, where it has any.
    ilo, ihi = (1, 5) if lo > 0 else (-1, 2) if hi < 1 else (-5, 6)
    if dtype == torch.uint8:
        ilo = max(ilo, 0)
    return torch.randint(ilo, ihi, sizes, generator=gen, dtype=dtype)


def reference(name, x):
    if x.dtype == torch.float16:
        # The device computes half in float and rounds the result once.
        return getattr(torch, name)(x.float()).half()
    return getattr(torch, name)(x)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.float64, torch.int32],
                         ids=str)
@pytest.mark.parametrize("name", sorted(OPS))
def test_functional_matches_cpu(name, dtype):
    x = sample(name, dtype, 5, 7)
    expect(getattr(torch, name)(x.to(DEV)), reference(name, x))


@pytest.mark.parametrize("name", FLOATING_OPS)
@pytest.mark.parametrize("dtype", [torch.int64, torch.bool, torch.uint8], ids=str)
def test_integral_input_gives_default_float(name, dtype):
    x = sample(name, dtype, 9)
    got = getattr(torch, name)(x.to(DEV))
    assert got.dtype == torch.float32
    expect(got, reference(name, x))


def test_integral_result_follows_the_default_dtype():
    old = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        x = torch.arange(1, 6)
        expect(torch.sqrt(x.to(DEV)), torch.sqrt(x))
    finally:
        torch.set_default_dtype(old)


@pytest.mark.parametrize("name", ["abs", "neg", "ceil", "floor", "trunc"])
def test_integer_functions_keep_the_integer_dtype(name):
    x = torch.arange(-6, 6, dtype=torch.int64).reshape(3, 4)
    got = getattr(torch, name)(x.to(DEV))
    assert got.dtype == torch.int64
    expect(got, getattr(torch, name)(x))


@pytest.mark.parametrize("name", sorted(OPS))
def test_strided_input_and_inplace_view(name):
    x = sample(name, torch.float32, 6, 5, seed=1)
    base = x.to(DEV)
    # Transposed input, and a column with a storage offset.
    expect(getattr(torch, name)(base.t()), reference(name, x.t()))
    expect(getattr(torch, name)(base[:, 2]), reference(name, x[:, 2]))
    view = base.t()[1:3]
    returned = getattr(view, name + "_")()
    assert returned is view
    want = x.clone()
    want.t()[1:3] = reference(name, x.t()[1:3])
    expect(base, want)  # elements outside the view unchanged


@pytest.mark.parametrize("name", ["sqrt", "exp", "neg", "floor", "tanh"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_inplace_on_contiguous(name, dtype):
    x = sample(name, dtype, 4, 3)
    d = x.to(DEV)
    assert getattr(d, name + "_")() is d
    expect(d, reference(name, x))


def test_inplace_on_integers_is_refused_as_on_the_host():
    # A float result cannot be stored back into Int32; abs keeps the dtype and is accepted.
    x = torch.arange(-4, 4, dtype=torch.int32)
    d = x.to(DEV)
    with pytest.raises(RuntimeError, match="result type Float can't be cast to the desired output "
                                           "type Int"):
        d.exp_()
    expect(d, x)
    expect(d.abs_(), x.clone().abs_())


@pytest.mark.parametrize("name", ["cos", "abs", "rsqrt", "trunc"])
def test_out_is_resized_and_written(name):
    x = sample(name, torch.float32, 3, 4)
    out = torch.empty(7, device=DEV)
    returned = getattr(torch, name)(x.to(DEV), out=out)
    assert returned is out
    expect(out, reference(name, x))


def test_non_contiguous_out_gets_the_values_through_its_strides():
    x = sample("sin", torch.float32, 4, 3)
    base = torch.full((3, 4), -7.0).to(DEV)
    out = base.t()
    torch.sin(x.to(DEV), out=out)
    expect(base, torch.sin(x).t())
    wide = torch.full((4, 6), -7.0).to(DEV)
    torch.sin(x.to(DEV), out=wide[:, 1:4])
    want = torch.full((4, 6), -7.0)
    want[:, 1:4] = torch.sin(x)
    expect(wide, want)


def test_out_dtype_follows_the_host_rule():
    # A floating function writes into any dtype its result casts to; abs wants self's dtype.
    x = torch.arange(4)
    out = torch.empty(4, device=DEV)
    expect(torch.exp(x.to(DEV), out=out), torch.exp(x, out=torch.empty(4)))
    with pytest.raises(RuntimeError, match="result type Float can't be cast"):
        torch.exp(x.to(DEV), out=torch.empty(4, dtype=torch.int64, device=DEV))
    with pytest.raises(RuntimeError, match="dtype"):
        torch.abs(x.to(DEV), out=out)
    assert torch.exp(x).dtype == torch.float32  # the functional form promotes


def test_refused_out_and_overlap_leave_the_output_untouched():
    x = torch.arange(6.0).to(DEV)
    host = torch.full((6,), 5.0)
    with pytest.raises(RuntimeError, match="device"):
        torch.sqrt(x, out=host)
    assert torch.equal(host, torch.full((6,), 5.0))
    with pytest.raises(RuntimeError, match="single memory location"):
        torch.sqrt(x[:4], out=x[2:])
    expect(x, torch.arange(6.0))


def test_empty_and_zero_dim_inputs():
    e = torch.empty(0, 3, device=DEV)
    assert torch.exp(e).shape == (0, 3)
    s = torch.tensor(4.0)
    expect(torch.sqrt(s.to(DEV)), torch.sqrt(s))


def test_special_values():
    x = torch.tensor([0.0, -0.0, -1.0, float("inf"), float("-inf"), float("nan")])
    for name in ["sqrt", "log", "reciprocal", "exp", "tanh", "abs", "ceil"]:
        expect(getattr(torch, name)(x.to(DEV)), getattr(torch, name)(x))


def _libm(name, v):
    try:
        return getattr(math, name)(v)
    except OverflowError:
        return math.copysign(math.inf, v) if name == "sinh" else math.inf


# Up to exp's own overflow, at log of the largest finite value (88.7228391 in float,
# 709.782712893384 in double), e^x is finite; the host's libm in double is the reference, and the
# functions built on exp (sigmoid, silu) see it from the other side.
EXP_EDGES = {
    torch.float32: [88.0, 88.72, 88.7228, 88.72283, 88.7228394, 88.8, 1e30],
    torch.float64: [709.0, 709.1, 709.78, 709.7827, 709.78271, 709.782712, 709.78271289,
                    709.7827128933835, 709.782712893384, 709.7827128933841, 709.8, 1e308],
}


@pytest.mark.parametrize("dtype", sorted(EXP_EDGES, key=str), ids=str)
def test_exp_up_to_overflow(dtype):
    values = EXP_EDGES[dtype]
    x = torch.tensor(values + [-v for v in values] + [math.nan, math.inf, -math.inf], dtype=dtype)
    eps = torch.finfo(dtype).eps
    subnormal_ulp = torch.finfo(dtype).tiny * eps  # e^-x of these x is subnormal

    def libm(v):
        return math.nan if math.isnan(v) else _libm("exp", v)

    want = torch.tensor([libm(v) for v in x.tolist()], dtype=torch.float64).to(dtype)
    d = x.to(DEV)
    inplace = d.clone()
    inplace.exp_()
    out = torch.full((2 * x.numel(),), 7.0, dtype=dtype, device=DEV)
    torch.exp(d, out=out[::2])
    for got, w in ((torch.exp(d), want), (torch.exp(d[::3]), want[::3]), (inplace, want),
                   (out[::2], want)):
        torch.testing.assert_close(got.cpu(), w, rtol=2 * eps, atol=2 * subnormal_ulp,
                                   equal_nan=True)
    assert (out[1::2].cpu() == 7).all()
    for name in ("sigmoid", "silu"):
        fn = getattr(torch.nn.functional, name)
        torch.testing.assert_close(fn(-d).cpu(), fn(-x), rtol=4 * eps, atol=2 * subnormal_ulp,
                                   equal_nan=True)


# Around the overflow of sinh and cosh, which comes after exp's (88.72 in float, 709.78 in double):
# the value there is finite. The host's scalar libm in double is the reference.
HYPERBOLIC_EDGES = {
    torch.float32: [88.0, 88.8, 89.0, 89.4, 89.5, 90.0, 1e30],
    torch.float64: [709.0, 709.9, 710.0, 710.4758600739439, 710.47586, 710.476, 711.0, 1e308],
    torch.int16: [88, 89, 90, 1000],  # computed in float
}


@pytest.mark.parametrize("name", ["sinh", "cosh"])
@pytest.mark.parametrize("dtype", sorted(HYPERBOLIC_EDGES, key=str), ids=str)
def test_hyperbolic_near_overflow(name, dtype):
    values = HYPERBOLIC_EDGES[dtype]
    x = torch.tensor(values + [-v for v in values], dtype=dtype)
    out_dtype = torch.float32 if dtype == torch.int16 else dtype
    want = torch.tensor([_libm(name, float(v)) for v in x.tolist()], dtype=torch.float64)
    want = torch.cat([want.to(out_dtype), torch.tensor([math.nan, math.inf], dtype=out_dtype)])
    if dtype.is_floating_point:
        x = torch.cat([x, torch.tensor([math.nan, -math.inf], dtype=dtype)])
        if name == "sinh":
            want[-1] = -math.inf
    else:
        want = want[:-2]
    eps = torch.finfo(out_dtype).eps
    fn = getattr(torch, name)
    for got, w in ((fn(x.to(DEV)), want), (fn(x.to(DEV)[::2]), want[::2])):
        torch.testing.assert_close(got.cpu(), w, rtol=4 * eps, atol=0, equal_nan=True)
