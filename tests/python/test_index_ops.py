"""index_select, gather and index.Tensor on the device against the CPU results."""

import pytest
import torch

from conftest import run_python
from op_checks import DEV, expect


def dev(t):
    return t.to(DEV)


@pytest.mark.parametrize("shape, dim, index", [
    ((3, 4), 1, [2, 0]),
    ((5, 2, 3), 0, [4, 4, 0, 1]),
    ((5, 2, 3), -1, [1]),
    ((4,), 0, []),
])
@pytest.mark.parametrize("index_dtype", [torch.int64, torch.int32])
def test_index_select(shape, dim, index, index_dtype):
    x = torch.randn(shape)
    i = torch.tensor(index, dtype=index_dtype)
    want = torch.index_select(x, dim, i)
    expect(torch.index_select(dev(x), dim, dev(i)), want)


def test_index_select_out_and_scalar_self():
    x, i = torch.randn(3, 4), torch.tensor([3, 1, 0])
    out = dev(torch.zeros(3, 3)).t()
    torch.index_select(dev(x), 1, dev(i), out=out)
    expect(out, torch.index_select(x, 1, i))
    s = torch.tensor(2.5)
    expect(torch.index_select(dev(s), 0, dev(torch.tensor([0]))), torch.index_select(s, 0,
                                                                                    torch.tensor([0])))


def test_index_select_errors():
    x = dev(torch.randn(3, 4))
    with pytest.raises(IndexError, match="Index is supposed to be a vector"):
        torch.index_select(x, 0, dev(torch.tensor([[0, 1]])))
    with pytest.raises(RuntimeError, match="Expected dtype int32 or int64 for index"):
        torch.index_select(x, 0, dev(torch.tensor([0.0])))
    with pytest.raises(RuntimeError, match="Index to scalar can have only 1 value, got 2 value"):
        torch.index_select(dev(torch.tensor(1.0)), 0, dev(torch.tensor([0, 0])))
    with pytest.raises(RuntimeError, match="self and result must have the same scalar type"):
        torch.index_select(x, 0, dev(torch.tensor([0])), out=dev(torch.empty(0, dtype=torch.half)))
    for bad in (3, -1):
        with pytest.raises(IndexError, match="index out of range in self"):
            torch.index_select(x, 0, dev(torch.tensor([0, bad])))
    with pytest.raises(RuntimeError, match="Expected all tensors to be on the same device, but "
                                           "found at least two devices, nyx:0 and cpu"):
        torch.index_select(x, 0, torch.tensor([0]))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32])
@pytest.mark.parametrize("dim", [1, -1, 0])
def test_gather(dtype, dim):
    x = (torch.randn(2, 3) * 10).to(dtype)
    i = torch.tensor([[0, 1], [1, 0]])
    expect(torch.gather(dev(x), dim, dev(i)), torch.gather(x, dim, i))
    out = dev(torch.zeros(2, 2, dtype=dtype)).t()
    torch.gather(dev(x), dim, dev(i), out=out)
    expect(out, torch.gather(x, dim, i))


def test_gather_errors_and_warning():
    x = dev(torch.randn(2, 3))
    with pytest.raises(RuntimeError, match="index 3 is out of bounds for dimension 1 with size 3"):
        torch.gather(x, 1, dev(torch.tensor([[3]])))
    with pytest.raises(RuntimeError, match="Expected out tensor to have dtype float, but got "
                                           "c10::Half instead"):
        torch.gather(x, 1, dev(torch.tensor([[0]])), out=dev(torch.empty(0, dtype=torch.half)))
    # The warning is issued once per process, on the first gather from an Int64 self.
    result = run_python("""
        import sys, torch, lumo
        x = torch.arange(6, dtype=torch.int32).view(2, 3).to("nyx")
        torch.gather(x, 1, torch.tensor([[2]], device="nyx"))
        print("int32 done", file=sys.stderr, flush=True)
        for _ in range(2):
            torch.gather(x.long(), 1, torch.tensor([[1]], device="nyx"))
    """)
    assert result.returncode == 0, result.stderr
    text = result.stderr
    assert text.count("The oprator of gather is executed") == 1
    assert text.index("int32 done") < text.index("The oprator of gather is executed")


@pytest.mark.parametrize("indices", [
    [torch.tensor([3, 1])],
    [torch.tensor([-1, 0, 2])],
    [None, torch.tensor([4, 0])],
    [torch.tensor([[0], [2]]), torch.tensor([1, 3, 4])],
    [torch.tensor([0, 2], dtype=torch.int32), None, torch.tensor([1, 0])],
])
def test_index_tensor(indices):
    x = torch.randn(4, 5, 2)
    want = x[tuple(slice(None) if i is None else i for i in indices)]
    got = dev(x)[tuple(slice(None) if i is None else dev(i) for i in indices)]
    expect(got, want)


@pytest.mark.parametrize("indices", [
    [torch.tensor([0, 1]), torch.tensor([0, 1, 2])],
    [torch.tensor([[0], [1]]), None, torch.tensor([[0, 1, 0], [1, 0, 1], [0, 0, 0]])],
    [torch.tensor([0, 1]), torch.tensor([[0], [1]]), torch.tensor([0, 1, 0])],
])
def test_index_tensor_refuses_unbroadcastable_indices_as_cpu(indices):
    x = torch.randn(4, 5, 2)
    with pytest.raises(Exception) as want:
        x[tuple(slice(None) if i is None else i for i in indices)]
    with pytest.raises(type(want.value)) as got:
        dev(x)[tuple(slice(None) if i is None else dev(i) for i in indices)]
    assert str(got.value).splitlines()[0] == str(want.value).splitlines()[0]


@pytest.mark.parametrize("shape, indices", [
    ((8, 0), [torch.tensor([9, 1])]),
    ((8, 0), [torch.tensor([-9])]),
    ((0, 8), [None, torch.tensor([8, -20])]),
    ((3, 0, 2), [torch.tensor([5]), None, torch.tensor([7])]),
])
def test_index_tensor_empty_result_takes_any_values_as_cpu(shape, indices):
    x = torch.zeros(shape, dtype=torch.int32)
    want = x[tuple(slice(None) if i is None else i for i in indices)]
    got = dev(x)[tuple(slice(None) if i is None else dev(i) for i in indices)]
    expect(got, want)


def test_index_tensor_cpu_mask_and_bounds():
    x = torch.randn(4, 5)
    m = torch.tensor([True, False, True, True])
    expect(dev(x)[m], x[m])
    with pytest.raises(IndexError, match="index 4 is out of bounds for dimension 0 with size 4"):
        dev(x)[dev(torch.tensor([0, 4]))]
    with pytest.raises(IndexError, match="index -6 is out of bounds for dimension 1 with size 5"):
        dev(x)[:, dev(torch.tensor([-6]))]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int64])
@pytest.mark.parametrize("shape, dim, index", [
    ((4, 3), 0, [0, 2]),
    ((4, 3), 1, [2, 0, 1]),
    ((2, 5, 3), -2, [4, 0]),
    ((3, 300), 1, [299, 0, 7]),
    ((5,), 0, [3]),
    ((4, 3), 0, []),
])
def test_index_copy(dtype, shape, dim, index):
    x = (torch.randn(shape) * 8).to(dtype)
    i = torch.tensor(index, dtype=torch.int64)
    source_shape = list(shape)
    source_shape[dim] = len(index)
    source = (torch.randn(source_shape) * 8).to(dtype)
    want = x.index_copy(dim, i, source)
    d = dev(x)
    expect(d.index_copy(dim, dev(i), dev(source)), want)
    expect(d, x)
    assert d.index_copy_(dim, dev(i), dev(source)) is d
    expect(d, want)


def test_index_copy_views_scalars_and_autograd():
    x = torch.randn(3, 4)
    source = torch.randn(2, 3)
    i = torch.tensor([3, 1])
    # In place through a transposed view: only the view's elements change.
    base = dev(x)
    base.t().index_copy_(0, dev(i), dev(source))
    expect(base, x.t().index_copy(0, i, source).t())
    expect(dev(x).t().index_copy(0, dev(i), dev(source)), x.t().index_copy(0, i, source))
    # Zero-dimensional self and source, and a zero-dimensional index.
    s = torch.tensor(1.5)
    expect(dev(s).index_copy(0, dev(torch.tensor([0])), dev(torch.tensor(4.0))),
           s.index_copy(0, torch.tensor([0]), torch.tensor(4.0)))
    v = torch.zeros(3)
    expect(dev(v).index_copy(0, dev(torch.tensor(1)), dev(torch.tensor(5.0))),
           v.index_copy(0, torch.tensor(1), torch.tensor(5.0)))
    leaf = dev(x).requires_grad_()
    assert leaf.index_copy(1, dev(torch.tensor([0, 2])), dev(torch.ones(3, 2))).grad_fn is not None


def test_index_copy_errors_leave_self_unchanged():
    x = torch.arange(12.0).reshape(4, 3)
    source = torch.ones(2, 3)
    cases = [
        (0, torch.tensor([0, 4]), source, "out of bounds"),
        (0, torch.tensor([-1, 0]), source, "out of bounds"),
        (0, torch.tensor([0, 1], dtype=torch.int32), source, "Expected a long tensor"),
        (0, torch.tensor([0, 1]), source.double(), "same dtype"),
        (2, torch.tensor([0, 1]), source, "Dimension out of range"),
        (0, torch.tensor([0, 1]), torch.ones(2, 4), "same slice shapes"),
        (0, torch.tensor([0, 1, 2]), source, "Number of indices"),
        (0, torch.tensor([[0, 1]]), source, "Index should have dimension 1 or 0"),
        (0, torch.tensor([0, 1]), torch.tensor(1.0), "When source is scalar"),
        (0, torch.tensor([0, 1]), torch.ones(2), "dimensionality must match"),
    ]
    for dim, index, src, message in cases:
        with pytest.raises(Exception) as on_cpu:
            x.clone().index_copy_(dim, index, src)
        for op in (torch.Tensor.index_copy, torch.Tensor.index_copy_):
            d = dev(x)
            with pytest.raises(on_cpu.type, match=message):
                op(d, dim, dev(index), dev(src))
            expect(d, x)
    with pytest.raises(RuntimeError, match="same device"):
        dev(x).index_copy(0, torch.tensor([0, 1]), dev(source))
