"""Each element of an elementwise result depends on that element alone: every math function the
unary, activation, binary, ternary and for-each kernels evaluate at vector width gets each value
among ordinary, tiny, huge, infinite, NaN, signed-zero and subnormal neighbours, in every lane
position, and must give exactly what the device gives for the value alone, and the CPU's value."""

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV, TOL

INF, NAN = float("inf"), float("nan")
VALUES = [0.5, -2.5, 1e-3, 0.0067, 0.999, 3.0, 100.0, 1e4, 1e30, -1e30, INF, -INF, NAN, 0.0,
          -0.0, 1e-40, -1e-42, 3e38]
NEIGHBOURS = [(INF, 1e30, NAN), (0.0, -0.0, 1e-40), (0.5, -2.5, 100.0), (-INF, -1e30, 1e-3)]

UNARY = {
    "sin": torch.sin, "cos": torch.cos, "tan": torch.tan, "asin": torch.asin,
    "acos": torch.acos, "atan": torch.atan, "sinh": torch.sinh, "cosh": torch.cosh,
    "tanh": torch.tanh, "asinh": torch.asinh, "acosh": torch.acosh, "atanh": torch.atanh,
    "exp": torch.exp, "log": torch.log, "log2": torch.log2, "log10": torch.log10, "sqrt": torch.sqrt,
    "rsqrt": torch.rsqrt, "erf": torch.erf, "reciprocal": torch.reciprocal,
    "sigmoid": torch.sigmoid, "abs": torch.abs, "neg": torch.neg,
    "floor": torch.floor, "ceil": torch.ceil, "trunc": torch.trunc,
    "gelu": F.gelu, "gelu_tanh": lambda x: F.gelu(x, approximate="tanh"), "silu": F.silu,
    "elu": F.elu, "selu": F.selu, "celu": lambda x: F.celu(x, 0.7), "relu": F.relu,
    "relu6": F.relu6, "hardtanh": F.hardtanh, "hardswish": F.hardswish,
    "hardsigmoid": F.hardsigmoid,
    "foreach_sin": lambda x: torch._foreach_sin([x])[0],
    "foreach_cos": lambda x: torch._foreach_cos([x])[0],
    "foreach_tan": lambda x: torch._foreach_tan([x])[0],
    "foreach_exp": lambda x: torch._foreach_exp([x])[0],
    "foreach_sqrt": lambda x: torch._foreach_sqrt([x])[0],
    "foreach_log": lambda x: torch._foreach_log([x])[0],
}

# Binary forms: the varied operand first, the other a constant tensor of one value.
OTHERS = [2.5, -0.5, 1e-3, INF]
BINARY = {
    "pow_base": lambda x, c: torch.pow(x, c), "pow_exp": lambda x, c: torch.pow(c, x),
    "floor_divide": lambda x, c: torch.floor_divide(x, c), "div": torch.div,
    "mul": torch.mul, "add": torch.add, "sub_alpha": lambda x, c: torch.sub(x, c, alpha=3),
    "foreach_pow": lambda x, c: torch._foreach_pow([x], [c])[0],
    "foreach_div": lambda x, c: torch._foreach_div([x], [c])[0],
}

DTYPES = [torch.float32, torch.float16, torch.float64]


def groups(dtype):
    """Each value in every lane of a group of 4, beside each set of neighbours."""
    rows = []
    for v in VALUES:
        for n in NEIGHBOURS:
            for lane in range(4):
                group = list(n)
                group.insert(lane, v)
                rows.append(group)
    x = torch.tensor(rows, dtype=torch.float64).reshape(-1)
    return x.to(dtype)


def alone(fn, x, *consts):
    """fn of each distinct value of x computed on the device on its own (a one-element tensor)."""
    out = torch.empty_like(x)
    flat = x.tolist()
    for v in {repr(v): v for v in flat}.values():
        one = torch.tensor([v], dtype=x.dtype, device=DEV)
        got = fn(one, *[torch.full_like(one, c) for c in consts]).cpu()
        for i, w in enumerate(flat):
            if repr(w) == repr(v):
                out[i] = got[0]
    return out


def run(fn, *args):
    try:
        return fn(*args)
    except NotImplementedError as e:
        pytest.skip(f"not on the device: {e}")


def check(fn, x, *consts):
    dev_args = [torch.full_like(x, c).to(DEV) for c in consts]
    got = run(fn, x.to(DEV), *dev_args).cpu()
    # A vector builtin may differ from the scalar one by an ulp or near the subnormal range; a
    # neighbour's value must change nothing beyond that.
    lanes = alone(fn, x, *consts)
    info = torch.finfo(x.dtype)
    bad = ~torch.isclose(got, lanes, rtol=8 * info.eps, atol=info.tiny, equal_nan=True)
    assert not bad.any(), f"lanes differ from the values alone at {x[bad][:6].tolist()}: " \
                          f"{got[bad][:6].tolist()} vs {lanes[bad][:6].tolist()}"
    # The reference is computed in double and rounded once: the CPU's float forms give NaN for
    # some infinite limits (gelu(inf)).
    want = fn(x.double(), *[torch.full_like(x, c).double() for c in consts]).to(x.dtype)
    rtol, atol = TOL[x.dtype]
    torch.testing.assert_close(got, want, rtol=rtol, atol=atol, equal_nan=True)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("name", sorted(UNARY))
def test_unary_lanes_are_independent(name, dtype):
    check(UNARY[name], groups(dtype))


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("other", OTHERS)
@pytest.mark.parametrize("name", sorted(BINARY))
def test_binary_lanes_are_independent(name, other, dtype):
    check(BINARY[name], groups(dtype), other)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
@pytest.mark.parametrize("fn", [torch.sin, torch.cos, torch.tan])
def test_trig_beside_huge_values(fn, dtype):
    for big in (INF, 1e30, -1e30):
        x = torch.tensor([1e-3, 0.0067, big, 0.5], dtype=dtype)
        got = fn(x.to(DEV)).cpu()
        want = fn(x.float()).to(dtype)
        torch.testing.assert_close(got, want, rtol=TOL[dtype][0], atol=TOL[dtype][1],
                                   equal_nan=True)
