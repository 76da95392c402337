"""cat, stack, flatten_dense_tensors and the padding operators against the CPU results."""

import pytest
import torch
import torch.nn.functional as F

from op_checks import DEV, expect


def dev(t):
    return t.to(DEV)


@pytest.mark.parametrize("shapes, dim", [
    ([(2, 3), (4, 3)], 0),
    ([(2, 3), (2, 5)], -1),
    ([(2, 3, 4), (2, 1, 4), (2, 2, 4)], 1),
])
def test_cat_values(shapes, dim):
    xs = [torch.randn(s) for s in shapes]
    expect(torch.cat([dev(x) for x in xs], dim), torch.cat(xs, dim))


def test_cat_skips_legacy_empty_and_promotes_dtypes():
    a, b, e = torch.randn(2, 3), torch.randn(2, 3), torch.empty(0)
    expect(torch.cat([dev(a), dev(e), dev(b)], 1), torch.cat([a, e, b], 1))
    h = a.half()
    expect(torch.cat([dev(h), dev(b)]), torch.cat([h, b]))
    one = dev(a)
    single = torch.cat([one])
    assert single.data_ptr() != one.data_ptr()
    expect(single, a)


def test_cat_errors():
    a = dev(torch.randn(2, 3))
    with pytest.raises(RuntimeError, match=r"zero-dimensional tensor \(at position 1\)"):
        torch.cat([a, dev(torch.tensor(1.0))])
    with pytest.raises(RuntimeError):
        torch.cat([a, dev(torch.randn(2, 4))], 0)


@pytest.mark.parametrize("make", [
    lambda: [torch.tensor(1.0), torch.randn(3)],
    lambda: [torch.randn(3), torch.tensor(1.0)],
    lambda: [torch.tensor(1.0)],
], ids=["first", "second", "only"])
def test_cat_out_refuses_zero_dim_as_cpu(make):
    """The zero-dimensional input is reported before the dimension is wrapped."""
    xs = make()
    with pytest.raises(Exception) as want:
        torch.cat(xs, out=torch.empty(0))
    out = dev(torch.zeros(2))
    with pytest.raises(type(want.value), match=r"zero-dimensional tensor \(at position"):
        torch.cat([dev(x) for x in xs], out=out)
    assert out.shape == (2,) and not out.cpu().any()


def test_cat_out_resizes_and_writes_through_strides():
    a, b = torch.randn(2, 3), torch.randn(1, 3)
    out = dev(torch.zeros(5))
    torch.cat([dev(a), dev(b)], out=out)
    expect(out, torch.cat([a, b]))
    base = dev(torch.zeros(3, 3))
    view = base.t()
    torch.cat([dev(a), dev(b)], out=view)
    expect(base.t(), torch.cat([a, b]))


@pytest.mark.parametrize("dim", [0, 1, 2, -1])
def test_stack(dim):
    a, b = torch.randn(2, 3), torch.randn(2, 3)
    expect(torch.stack([dev(a), dev(b)], dim), torch.stack([a, b], dim))
    out = dev(torch.empty(0))
    torch.stack([dev(a), dev(b)], dim, out=out)
    expect(out, torch.stack([a, b], dim))


def test_stack_errors():
    with pytest.raises(RuntimeError, match=r"equal size, but got \[2, 3\] at entry 0 and \[3, 2\] "
                                           r"at entry 1"):
        torch.stack([dev(torch.randn(2, 3)), dev(torch.randn(3, 2))])


def test_stack_out_not_viewable_falls_back():
    a, b = torch.randn(2, 3), torch.randn(2, 3)
    out = dev(torch.zeros(3, 2, 2)).permute(1, 2, 0)  # [2, 2, 3] that cannot view as [4, 3]
    torch.stack([dev(a), dev(b)], 1, out=out)
    expect(out, torch.stack([a, b], 1))


def test_flatten_dense_tensors():
    xs = [torch.randn(2, 3), torch.randn(4), torch.randn(3, 2).t()]
    got = torch._C._nn.flatten_dense_tensors([dev(x) for x in xs])
    expect(got, torch.cat([x.reshape(-1) for x in xs]))


@pytest.mark.parametrize("fn, shape, pad", [
    (torch.ops.aten.replication_pad1d, (2, 3, 5), [1, 2]),
    (torch.ops.aten.replication_pad2d, (1, 3, 4, 4), [1, 1, 2, 0]),
    (torch.ops.aten.replication_pad3d, (1, 2, 3, 4, 2), [1, 0, 2, 1, 0, 2]),
])
def test_replication_pad(fn, shape, pad):
    x = torch.randn(shape)
    expect(fn(dev(x), pad), fn(x, pad))
    out = dev(torch.empty(0))
    fn(dev(x), pad, out=out)
    expect(out, fn(x, pad))
    # A non-contiguous input goes through a contiguous temporary.
    xt = x.transpose(-1, -2)
    expect(fn(dev(x).transpose(-1, -2), pad), fn(xt, pad))


def test_replication_pad_errors():
    x = dev(torch.randn(1, 3, 4, 4))
    with pytest.raises(RuntimeError, match="padding size is expected to be 4"):
        torch.ops.aten.replication_pad2d(x, [1, 1, 1])
    with pytest.raises(RuntimeError, match="Only 2D, 3D, 4D, 5D padding"):
        torch.ops.aten.replication_pad1d(dev(torch.randn(5)), [1, 1])
    # Refused before out is resized, in the framework's words.
    with pytest.raises(RuntimeError, match="Expected out tensor to have dtype float, but got "
                                           "double instead"):
        torch.ops.aten.replication_pad1d(dev(torch.randn(2, 3)), [1, 1],
                                         out=dev(torch.empty(0, dtype=torch.float64)))


@pytest.mark.parametrize("shape, pad, value, dtype", [
    ((2, 4), [1, 2], 2.5, torch.float32),
    ((2, 4), [-1, -1], 0, torch.float32),
    ((2, 3, 4), [1, 0, 0, 2], -1, torch.int32),
    ((2, 3), [0, 0], 0, torch.float16),
    # only crops (or nothing) to do: a value the dtype cannot hold is never written
    ((2, 3), [], float("-inf"), torch.int32),
    ((2, 3), [0, 0], float("nan"), torch.int64),
    ((2, 3), [-1, 0], 1e30, torch.uint8),
    ((2, 3), [0, -1, -1, 0], float("inf"), torch.int16),
    ((7, 1, 0), [], 1e300, torch.int32),
    ((2, 0), [0, 0], float("nan"), torch.int64),
    ((0, 3), [-1, 0], 1e30, torch.uint8),
    # a one-element half result: the host's fill of one element saturates to the infinity
    ((1,), [1, -1], 1e300, torch.float16),
    ((1,), [-1, 1], -1e300, torch.float16),
])
def test_constant_pad_nd(shape, pad, value, dtype):
    x = torch.randn(shape).mul(10).to(dtype)
    expect(torch.constant_pad_nd(dev(x), pad, value), torch.constant_pad_nd(x, pad, value))
    expect(F.pad(dev(x), pad, value=value), F.pad(x, pad, value=value))


def test_constant_pad_nd_errors():
    # Empty inputs and results are padded as on the CPU; only a negative size is refused.
    for shape, pad in (((2, 2), [-1, -1]), ((0, 3), [1, 1]), ((2, 0), [1, 2])):
        x = torch.randn(shape)
        expect(torch.constant_pad_nd(dev(x), pad, 3.0), torch.constant_pad_nd(x, pad, 3.0))
    with pytest.raises(RuntimeError, match="resulted in a negative output size"):
        torch.constant_pad_nd(dev(torch.randn(2, 2)), [-2, -1])
    with pytest.raises(RuntimeError, match="Length of pad must be even but instead it equals 1"):
        torch.constant_pad_nd(dev(torch.randn(2, 2)), [1])
    with pytest.raises(RuntimeError, match="Pad length is 6while the input has 2dimensions."):
        torch.constant_pad_nd(dev(torch.randn(2, 2)), [1] * 6)
