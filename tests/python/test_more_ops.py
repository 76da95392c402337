"""max/min along a dimension and scatter, against the framework's CPU results."""

import pytest
import torch

from op_checks import DEV, expect


# No NaN inputs: the device reduction does not propagate NaN the way the framework does.
# Distinct values keep the positions of the extrema unambiguous.
@pytest.mark.parametrize("op", [torch.max, torch.min])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32, torch.int64])
@pytest.mark.parametrize("shape,dim,keepdim", [
    ((5,), 0, False), ((3, 7), 1, False), ((3, 7), -2, True), ((2, 5, 4), 1, True),
    ((2, 5, 4), -1, False),
])
def test_max_min_dim(op, dtype, shape, dim, keepdim):
    x = torch.randperm(torch.Size(shape).numel()).reshape(shape).to(dtype)
    values, indices = op(x.to(DEV), dim, keepdim)
    want_values, want_indices = op(x, dim, keepdim)
    expect(values, want_values)
    expect(indices, want_indices)


@pytest.mark.parametrize("op", [torch.max, torch.min])
def test_max_min_dim_out(op):
    x = torch.randperm(24).reshape(4, 6).float()
    values = torch.empty(0, device=DEV)
    indices = torch.empty(0, dtype=torch.long, device=DEV)
    got = op(x.to(DEV), 1, out=(values, indices))
    want = op(x, 1)
    assert got[0] is values and got[1] is indices
    expect(values, want.values)
    expect(indices, want.indices)
    # A non-contiguous values output receives the results at its own positions.
    strided = torch.zeros(12, device=DEV)[::2]
    op(x.to(DEV), 0, out=(strided, indices))
    expect(strided, op(x, 0).values)
    with pytest.raises(RuntimeError, match="Excepted dtype"):
        op(x.to(DEV), 1, out=(values, torch.empty(0, dtype=torch.int32, device=DEV)))
    with pytest.raises(IndexError):
        op(x.to(DEV), 2)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int64])
@pytest.mark.parametrize("dim", [0, 1, -1])
def test_scatter_src(dtype, dim):
    torch.manual_seed(0)
    self_ = torch.arange(20).reshape(4, 5).to(dtype)
    src = (100 + torch.arange(30)).reshape(5, 6).to(dtype)
    # A permutation slice keeps the written positions distinct, so the result is well defined.
    extent = self_.shape[dim]
    index = torch.stack([torch.randperm(extent)[:3] for _ in range(4 if dim == 0 else 3)])
    index = index.t().contiguous() if dim == 0 else index
    want = self_.clone().scatter_(dim, index, src)
    got = self_.to(DEV)
    got.scatter_(dim, index.to(DEV), src.to(DEV))
    expect(got, want)
    out = torch.empty(0, dtype=dtype, device=DEV)
    torch.scatter(self_.to(DEV), dim, index.to(DEV), src.to(DEV), out=out)
    expect(out, want)


def test_scatter_value_and_views():
    self_ = torch.zeros(3, 4)
    index = torch.tensor([[0, 2], [1, 3], [3, 0]])
    want = self_.clone().scatter_(1, index, 5.0)
    got = self_.to(DEV)
    got.scatter_(1, index.to(DEV), 5.0)
    expect(got, want)
    out = torch.empty(0, device=DEV)
    torch.scatter(self_.to(DEV), 1, index.to(DEV), 5.0, out=out)
    expect(out, want)
    # In place on a transposed view writes through the view's own strides.
    base = torch.zeros(4, 3, device=DEV)
    base.t().scatter_(1, index.to(DEV), 7.0)
    expect(base, torch.zeros(4, 3).t().scatter_(1, index, 7.0).t())
    # No index elements: self is copied unchanged.
    empty = torch.empty(0, 2, dtype=torch.long)
    out2 = torch.empty(0, device=DEV)
    torch.scatter(self_.to(DEV), 1, empty.to(DEV), 1.0, out=out2)
    expect(out2, self_)


def test_scatter_refusals():
    x = torch.zeros(3, 4, device=DEV)
    # An index outside the dimension would write outside the tensor: refused before the kernel.
    with pytest.raises((IndexError, RuntimeError), match="out of bounds"):
        x.scatter_(1, torch.tensor([[4]], device=DEV), 1.0)
    with pytest.raises((IndexError, RuntimeError), match="out of bounds"):
        x.scatter_(0, torch.tensor([[-1]], device=DEV), 1.0)
    with pytest.raises(RuntimeError, match="Index tensor must have the same number of dim"):
        x.scatter_(0, torch.tensor([0], device=DEV).reshape(1, 1, 1), 1.0)
    with pytest.raises(RuntimeError, match="scatter src dtype and self dtype must be the same"):
        x.scatter_(0, torch.tensor([[0]], device=DEV), torch.ones(1, 1, dtype=torch.half,
                                                                    device=DEV))
    assert torch.equal(x.cpu(), torch.zeros(3, 4))


@pytest.mark.parametrize("dtype,value", [
    (torch.float16, 1e10), (torch.float16, 65520.0), (torch.float16, float("inf")),
    (torch.float16, -float("inf")), (torch.float32, 1e300), (torch.int8, 300), (torch.uint8, -1),
    (torch.int32, 2 ** 31), (torch.bool, 2.0), (torch.float64, 1e300),
])
@pytest.mark.parametrize("n", [0, 1, 3])
def test_scatter_value_that_overflows_the_dtype(dtype, value, n):
    # The value is converted for each element written: an overflow is refused as the CPU refuses
    # it (one element too), nothing is refused when there is nothing to write.
    self_ = torch.zeros(4, dtype=dtype)
    index = torch.arange(n)
    try:
        want = torch.scatter(self_, 0, index, value)
    except RuntimeError as e:
        with pytest.raises(RuntimeError, match="without overflow"):
            torch.scatter(self_.to(DEV), 0, index.to(DEV), value)
        assert "without overflow" in str(e)
    else:
        expect(torch.scatter(self_.to(DEV), 0, index.to(DEV), value), want)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("shape,output_size", [
    ((2, 3, 8, 8), (4, 4)), ((3, 7, 5), (3, 2)), ((1, 2, 5, 9), (5, 9)), ((2, 2, 6, 4), (1, 1)),
    ((1, 1, 4, 4), (7, 6)),
])
def test_adaptive_avg_pool2d(dtype, shape, output_size):
    x = torch.randn(shape).to(dtype)
    want = torch.nn.functional.adaptive_avg_pool2d(x.float(), output_size).to(dtype)
    expect(torch.nn.functional.adaptive_avg_pool2d(x.to(DEV), output_size), want)
    expect(torch.ops.aten._adaptive_avg_pool2d(x.to(DEV), output_size), want)
    out = torch.empty(0, dtype=dtype, device=DEV)
    torch.ops.aten.adaptive_avg_pool2d.out(x.to(DEV), output_size, out=out)
    expect(out, want)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("shape,output_size", [
    ((3, 10), 4), ((2, 3, 7), 3), ((1, 2, 5), 8), ((2, 1, 300), 1), ((4, 9), 9),
])
def test_adaptive_avg_pool1d(dtype, shape, output_size):
    x = torch.randn(shape).to(dtype)
    want = torch.nn.functional.adaptive_avg_pool1d(x.float(), output_size).to(dtype)
    expect(torch.nn.functional.adaptive_avg_pool1d(x.to(DEV), output_size), want)


@pytest.mark.parametrize("pool,shape,output_size", [
    (torch.nn.functional.adaptive_avg_pool1d, (3, 10), 4),
    (torch.nn.functional.adaptive_avg_pool1d, (2, 3, 7), 3),
    (torch.nn.functional.adaptive_avg_pool1d, (1, 2, 5), 8),
    (torch.nn.functional.adaptive_avg_pool2d, (2, 3, 7, 5), (3, 2)),
])
def test_adaptive_avg_pool_backward(pool, shape, output_size):
    x = torch.randn(shape)
    h = x.clone().requires_grad_()
    y_cpu = pool(h, output_size)
    g = torch.randn(y_cpu.shape)
    y_cpu.backward(g)
    d = x.to(DEV).requires_grad_()
    y = pool(d, output_size)
    assert y.grad_fn.name() == y_cpu.grad_fn.name()
    y.backward(g.to(DEV))
    expect(d.grad, h.grad)


def test_adaptive_avg_pool1d_refusals():
    with pytest.raises(RuntimeError, match="should contain one int \\(got 2\\)"):
        torch.ops.aten.adaptive_avg_pool1d(torch.ones(3, 10, device=DEV), [2, 2])
    for shape in [(10,), (1, 1, 1, 10)]:
        with pytest.raises(RuntimeError, match="Expected 2 to 3 dimensions"):
            torch.ops.aten.adaptive_avg_pool1d(torch.ones(shape, device=DEV), [2])


@pytest.mark.parametrize("shape,output_size", [
    ((2, 3, 8, 8), (4, 4)), ((3, 7, 5), (3, 2)), ((1, 2, 5, 9), (2, 3)), ((1, 1, 4, 4), (7, 6)),
])
def test_adaptive_max_pool2d(shape, output_size):
    # Distinct values: the position of each maximum is unambiguous.
    x = torch.randperm(torch.Size(shape).numel()).reshape(shape).float()
    want_values, want_indices = torch.ops.aten.adaptive_max_pool2d(x, output_size)
    values, indices = torch.ops.aten.adaptive_max_pool2d(x.to(DEV), output_size)
    expect(values, want_values)
    # Positions inside the input plane, as int64.
    expect(indices, want_indices)
    out = torch.empty(0, device=DEV)
    out_indices = torch.empty(5, dtype=torch.int64, device=DEV)
    torch.ops.aten.adaptive_max_pool2d.out(x.to(DEV), output_size, out=out, indices=out_indices)
    expect(out, want_values)
    expect(out_indices, want_indices)


def test_adaptive_pool2d_refusals():
    with pytest.raises(RuntimeError, match="dimension 2 being empty"):
        torch.ops.aten.adaptive_avg_pool2d(torch.empty(2, 3, 0, 4, device=DEV), (2, 2))
    with pytest.raises(RuntimeError, match="dimension 1 being empty"):
        torch.ops.aten.adaptive_max_pool2d(torch.empty(2, 0, 4, 4, device=DEV), (2, 2))
    with pytest.raises(RuntimeError, match="Expected 3D or 4D tensor"):
        torch.ops.aten.adaptive_avg_pool2d(torch.ones(4, 4, device=DEV), (2, 2))
    x = torch.ones(1, 1, 4, 4, device=DEV)
    with pytest.raises(RuntimeError,
                       match="Expected out tensor to have dtype long int, but got short int instead"):
        torch.ops.aten.adaptive_max_pool2d.out(
            x, (2, 2), out=torch.empty(0, device=DEV),
            indices=torch.empty(0, dtype=torch.int16, device=DEV))
