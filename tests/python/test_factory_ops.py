"""ones, zeros, arange and eye on the device against the CPU results."""

import warnings

import pytest
import torch

from op_checks import DEV, expect


def test_ones_zeros():
    expect(torch.ones(2, 3, device=DEV), torch.ones(2, 3))
    expect(torch.zeros(2, 3, dtype=torch.int64, device=DEV), torch.zeros(2, 3, dtype=torch.int64))
    out = torch.empty(0, dtype=torch.float16, device=DEV)
    torch.ones(4, out=out)
    expect(out, torch.ones(4, dtype=torch.float16))
    torch.zeros(2, 2, out=out)
    expect(out, torch.zeros(2, 2, dtype=torch.float16))
    assert torch.ones(0, 3, device=DEV).shape == (0, 3)
    with pytest.raises(RuntimeError, match="negative"):
        torch.ones(-1, device=DEV)


def test_like_forms_keep_strides():
    t = torch.randn(3, 4, device=DEV).t()
    o = torch.ones_like(t)
    assert o.stride() == t.stride()
    expect(o, torch.ones(4, 3))
    z = torch.zeros_like(t, dtype=torch.int32)
    expect(z, torch.zeros(4, 3, dtype=torch.int32))


@pytest.mark.parametrize("args, kwargs", [
    ((5,), {}),
    ((0, 1, 0.25), {}),
    ((2, -7, -3), {}),
    ((1, 4), {"dtype": torch.float16}),
    ((0, 0), {}),
    ((-1.5, 2.5, 0.5), {"dtype": torch.int32}),
])
def test_arange(args, kwargs):
    expect(torch.arange(*args, device=DEV, **kwargs), torch.arange(*args, **kwargs))


def test_arange_out_and_errors():
    # Four elements: the transposed out keeps its shape and takes the range in its logical order.
    out = torch.zeros(2, 2, device=DEV).t()
    torch.arange(0, 8, 2, out=out)
    expect(out, torch.arange(0, 8, 2, dtype=torch.float32).view(2, 2))
    with pytest.raises(RuntimeError, match="step must be nonzero"):
        torch.arange(0, 5, 0, device=DEV)
    with pytest.raises(RuntimeError, match="upper bound and lower bound inconsistent"):
        torch.arange(0, 5, -1, device=DEV)


# An out whose element count is the range's keeps its shape; any other becomes one-dimensional.
@pytest.mark.parametrize("args, out_shape, transposed", [
    ((0,), (0, 2), False),
    ((0, 0, -1), (0, 2), False),
    ((0, 0, 1), (2, 0), False),
    ((6,), (2, 3), False),
    ((0, 3, 0.5), (3, 2), True),
    ((6,), (2, 2), False),
    ((0,), (3,), False),
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.int8, torch.float64])
def test_arange_out_shape(args, out_shape, transposed, dtype):
    if dtype == torch.int8 and any(isinstance(a, float) for a in args):
        pytest.skip("an integral out takes no fractional step")
    results = []
    for dev in ("cpu", DEV):
        out = torch.full(out_shape[::-1] if transposed else out_shape, 7, dtype=dtype, device=dev)
        out = out.t() if transposed else out
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results.append(torch.arange(*args, out=out))
    assert results[1].shape == results[0].shape
    expect(results[1], results[0])


@pytest.mark.parametrize("args, dtype", [((3,), None), ((2, 4), None), ((4, 2), torch.int64),
                                         ((3, 3), torch.float16)])
def test_eye(args, dtype):
    expect(torch.eye(*args, dtype=dtype, device=DEV), torch.eye(*args, dtype=dtype))


def test_eye_out_and_errors():
    out = torch.empty(0, device=DEV)
    with pytest.raises(RuntimeError, match="m must be greater or equal to 0, got -5"):
        torch.ops.aten.eye.m_out(3, -5, out=out)
    torch.ops.aten.eye.out(3, out=out)
    expect(out, torch.eye(3))
    base = torch.full((3, 2), 7.0, device=DEV)
    torch.eye(2, 3, out=base.t())
    expect(base.t(), torch.eye(2, 3))
    with pytest.raises(RuntimeError, match="n must be greater or equal to 0, got -1"):
        torch.eye(-1, out=out)


@pytest.mark.parametrize("view, n, m", [(lambda t: t[:2], 2, 4), (lambda t: t[::3], 1, 2),
                                        (lambda t: t[:, ::2], 2, 2), (lambda t: t[1:3], 2, 4)],
                         ids=["leading rows", "resized strided rows", "resized columns",
                              "inner rows"])
def test_eye_out_leaves_the_rest_of_its_storage(view, n, m):
    # an out= viewing part of a larger storage (resized to n x m where its shape differs): the
    # identity is written into its elements only
    bases = [torch.full((4, 4), 7.0, device=dev) for dev in ("cpu", DEV)]
    for base in bases:
        torch.eye(n, m, out=view(base))
    expect(bases[1], bases[0])
