"""argmax, argmin and sort against CPU: dimensions, keepdim, flattened positions, dtypes,
strided inputs and outputs, and the checks."""

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV, expect

aten = torch.ops.aten


def distinct(*sizes, dtype=torch.float32, seed=0):
    """Values without ties, so that positions are unambiguous."""
    gen = torch.Generator().manual_seed(seed)
    n = 1
    for s in sizes:
        n *= s
    return (torch.randperm(n, generator=gen).reshape(sizes).to(torch.float32) - n / 2).to(dtype)


@pytest.mark.parametrize("fn", [torch.argmax, torch.argmin], ids=["argmax", "argmin"])
@pytest.mark.parametrize("shape,dim", [((2, 3), None), ((2, 3), -1), ((2, 3), 0), ((4, 5, 6), 1),
                                       ((3, 1000), 1), ((7,), 0), ((), None), ((), 0)])
@pytest.mark.parametrize("keepdim", [False, True])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32], ids=str)
def test_arg_extremum_matches_cpu(fn, shape, dim, keepdim, dtype):
    x = distinct(*shape, dtype=dtype)
    want = fn(x, dim, keepdim)
    expect(fn(x.to(DEV), dim, keepdim), want)


@pytest.mark.parametrize("name", ["argmax", "argmin"])
def test_arg_extremum_strided_and_out(name):
    fn, out_fn = getattr(torch, name), getattr(aten, name).out
    x = distinct(6, 5)
    expect(fn(x.to(DEV).t(), 1), fn(x.t(), 1))
    base = torch.full((2, 6), -1, dtype=torch.long, device=DEV)
    out = base[1]
    assert out_fn(x.to(DEV), 1, False, out=out) is out
    expect(base, torch.stack([torch.full((6,), -1), fn(x, 1)]))
    with pytest.raises(RuntimeError, match="Excepted dtype .*Long"):
        out_fn(x.to(DEV), 1, False, out=torch.empty(6, device=DEV))
    with pytest.raises(IndexError, match="Expected reduction dim to be specified"):
        fn(torch.empty(0, 3, device=DEV))
    with pytest.raises(IndexError):
        fn(x.to(DEV), 2)


@pytest.mark.parametrize("shape,dim", [((3, 5), 1), ((3, 5), 0), ((1,), 0), ((2, 3, 130), -1),
                                       ((4, 1000), 1), ((6, 2, 3), 0), ((), 0)])
@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int64], ids=str)
def test_sort_matches_cpu(shape, dim, descending, dtype):
    x = distinct(*shape, dtype=dtype)
    got = torch.sort(x.to(DEV), dim, descending)
    want = torch.sort(x, dim, descending)
    expect(got.values, want.values)
    expect(got.indices, want.indices)


def test_sort_with_ties_is_a_permutation():
    x = torch.tensor([[3, 1, 3, 1, 2, 2, 3]], dtype=torch.float32)
    values, indices = torch.sort(x.to(DEV), 1)
    expect(values, torch.sort(x, 1).values)
    assert torch.equal(x.gather(1, indices.cpu()), values.cpu())


def test_sort_strided_input_and_outputs():
    x = distinct(5, 6)
    want = torch.sort(x.t(), 1, True)
    got = torch.sort(x.to(DEV).t(), 1, True)
    expect(got.values, want.values)
    expect(got.indices, want.indices)

    # A non-contiguous values output with a contiguous indices output, and the other way round.
    for strided_values in (True, False):
        vbase = torch.zeros(6, 5, device=DEV)
        ibase = torch.zeros(6, 5, dtype=torch.long, device=DEV)
        values = vbase.t() if strided_values else torch.empty(0, device=DEV)
        indices = torch.empty(0, dtype=torch.long, device=DEV) if strided_values else ibase.t()
        res = aten.sort.values(x.to(DEV), 1, False, values=values, indices=indices)
        assert res[0] is values and res[1] is indices
        want = torch.sort(x, 1)
        expect(values, want.values)
        expect(indices, want.indices)
    with pytest.raises(RuntimeError, match="Excepted dtype"):
        aten.sort.values(x.to(DEV), 1, False, values=torch.empty(0, device=DEV),
                         indices=torch.empty(0, device=DEV))
    with pytest.raises(IndexError):
        torch.sort(x.to(DEV), 2)


@pytest.mark.parametrize("shape,k,dim", [((4, 10), 3, -1), ((4, 10), 4, 0), ((3, 1000), 7, 1),
                                         ((5,), 5, 0), ((), 1, 0), ((2, 6), 0, 1)])
@pytest.mark.parametrize("largest", [True, False])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_topk_matches_cpu(shape, k, dim, largest, dtype):
    x = distinct(*shape, dtype=dtype)
    got = torch.topk(x.to(DEV), k, dim, largest, True)
    want = torch.topk(x, k, dim, largest, True)
    expect(got.values, want.values)
    expect(got.indices, want.indices)


def test_topk_out_and_checks():
    x = distinct(4, 10)
    values, indices = torch.empty(0, device=DEV), torch.empty(0, dtype=torch.long, device=DEV)
    res = aten.topk.values(x.to(DEV), 2, 1, True, True, values=values, indices=indices)
    assert res[0] is values and res[1] is indices
    want = torch.topk(x, 2, 1)
    expect(values, want.values)
    expect(indices, want.indices)
    with pytest.raises(RuntimeError, match="selected index k out of range"):
        torch.topk(x.to(DEV), 11, 1)
    with pytest.raises(RuntimeError, match="Excepted dtype"):
        aten.topk.values(x.to(DEV), 2, 1, True, True, values=values,
                         indices=torch.empty(0, device=DEV))
