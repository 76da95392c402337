"""Where the framework's bounds for padding, transposed convolution and group normalisation lie:
negative (cropping) pads, output padding up to the stride or the dilation, empty inputs, and the
refusals the CPU makes, each compared with the CPU's result or exception."""

import pytest
import torch
import torch.nn.functional as F

from op_checks import DEV
from test_contract import compare_with_cpu, rand


def grads_of(call, *leaves):
    """call's result and the gradients of `leaves` for a fixed, uneven upstream gradient."""
    y = call(*leaves)
    weights = torch.linspace(-1.0, 2.0, y.numel()).view(y.shape).to(y.device)
    y.backward(weights)
    return (y,) + tuple(leaf.grad for leaf in leaves)


# ---------------------------------------------------------------- transposed convolution

def transposed(xs, ws, groups=1, bias=True, **kw):
    def case(d):
        x = rand(*xs, dev=d).requires_grad_()
        w = rand(*ws, dev=d, seed=1).requires_grad_()
        leaves = [x, w]
        if bias:
            leaves.append(rand(ws[1] * groups, dev=d, seed=2).requires_grad_())
        return grads_of(
            lambda x, w, b=None: F.conv_transpose2d(x, w, b, groups=groups, **kw), *leaves)
    return case


def module_with_output_size(d):
    m = torch.nn.ConvTranspose2d(2, 3, 3, stride=2, dilation=3).to(d)
    with torch.no_grad():
        m.weight.copy_(rand(2, 3, 3, 3, seed=1))
        m.bias.copy_(rand(3, seed=2))
    x = rand(1, 2, 3, 3, dev=d).requires_grad_()
    return grads_of(lambda x: m(x, output_size=[12, 11]), x)


TRANSPOSED = [
    ("output padding below the dilation, stride 1",
     transposed((1, 2, 2, 2), (2, 3, 3, 3), stride=1, output_padding=1, dilation=2)),
    ("output padding past the stride, padded and grouped",
     transposed((2, 4, 3, 4), (4, 3, 3, 2), groups=2, stride=1, padding=1, output_padding=(1, 0),
                dilation=(2, 1))),
    ("output padding 2 under dilation 3, no bias",
     transposed((1, 2, 3, 3), (2, 3, 3, 3), bias=False, stride=(1, 2), padding=(2, 0),
                output_padding=(2, 1), dilation=(3, 1))),
    ("output padding below the stride",
     transposed((2, 2, 4, 3), (2, 2, 2, 2), stride=2, padding=1, output_padding=1)),
    ("padding that crops to one pixel",
     transposed((1, 2, 2, 2), (2, 3, 3, 3), stride=1, padding=3, output_padding=1, dilation=2)),
    ("empty batch", transposed((0, 2, 2, 2), (2, 3, 3, 3), stride=1, output_padding=1,
                               dilation=2)),
    ("1-D, output padding past the stride",
     lambda d: grads_of(lambda x, w: F.conv_transpose1d(x, w, stride=1, output_padding=1,
                                                        dilation=2),
                        rand(1, 2, 3, dev=d).requires_grad_(),
                        rand(2, 3, 3, dev=d, seed=1).requires_grad_())),
    ("module given output_size", module_with_output_size),
]


@pytest.mark.parametrize("name,case", TRANSPOSED, ids=[r[0] for r in TRANSPOSED])
def test_transposed_convolution_and_gradients_match_cpu(name, case):
    compare_with_cpu(case)


def conv_t(xs, ws, **kw):
    return lambda d: F.conv_transpose2d(rand(*xs, dev=d), rand(*ws, dev=d, seed=1), **kw)


TRANSPOSED_REFUSED = [
    ("output padding reaching stride and dilation",
     conv_t((1, 2, 2, 2), (2, 3, 3, 3), stride=1, output_padding=1),
     "output padding must be smaller than either stride or dilation"),
    ("output padding reaching the stride, dilation 1",
     conv_t((1, 2, 2, 2), (2, 3, 3, 3), stride=2, output_padding=(0, 2)),
     "output padding must be smaller than either stride or dilation"),
    ("negative output padding", conv_t((1, 2, 2, 2), (2, 3, 3, 3), stride=2, output_padding=-1),
     "negative output_padding"),
    ("output cropped below one pixel",
     conv_t((1, 2, 2, 2), (2, 3, 3, 3), padding=4, output_padding=1, dilation=2),
     "Output size is too small"),
    ("empty plane", conv_t((1, 2, 0, 2), (2, 3, 3, 3), output_padding=1, dilation=2),
     "Only zero batch or zero channel inputs are supported"),
]


@pytest.mark.parametrize("name,case,match", TRANSPOSED_REFUSED,
                         ids=[r[0] for r in TRANSPOSED_REFUSED])
def test_transposed_convolution_refuses_what_the_cpu_refuses(name, case, match):
    compare_with_cpu(case, match)


def test_custom_transposed_convolution_bounds_its_output_padding():
    x, w = rand(1, 2, 2, 2, dev=DEV), rand(2, 3, 3, 3, dev=DEV, seed=1)
    conv = torch.ops.nyx.mira_conv_transpose2d
    got = conv(x, w, None, [0, 0], [1, 1], [1, 1], [2, 2], 1)
    torch.testing.assert_close(
        got.cpu(), F.conv_transpose2d(x.cpu(), w.cpu(), output_padding=1, dilation=2), rtol=1e-4,
        atol=1e-5)
    with pytest.raises(RuntimeError, match="output padding must be smaller than either stride"):
        conv(x, w, None, [0, 0], [1, 1], [1, 1], [1, 1], 1)
    with pytest.raises(RuntimeError, match="negative output_padding"):
        conv(x, w, None, [0, 0], [0, -1], [1, 1], [1, 1], 1)


# ---------------------------------------------------------------- convolution edges

def conv_edges(xs, ws, dtype, poison, transposed=False, bias=True, **kw):
    """The convolution and its gradients with infinities at the `poison` places: ("w", index),
    ("x", index) or ("grad", index) of the upstream gradient; the result in float64. The finite
    values are small integers, so that every dtype sums them exactly. With `explicit` the padding
    is made of zeros that the convolution multiplies like image values: the input padded
    beforehand, or a transposed convolution's full output cropped afterwards."""
    def case(d, explicit=False):
        x, w = rand(*xs).mul(3).round(), rand(*ws, seed=1).mul(3).round()
        conv = F.conv_transpose2d if transposed else F.conv2d
        grad_sizes = conv(x, w, **kw).shape
        grad = torch.arange(grad_sizes.numel()).remainder(7).sub(3).float().view(grad_sizes)
        for where, index in poison:
            {"x": x, "w": w, "grad": grad}[where][index] = float("inf")
        leaves = [x.to(dtype).to(d).requires_grad_(), w.to(dtype).to(d).requires_grad_()]
        b = None
        if bias:
            b = rand(ws[1] * kw.get("groups", 1) if transposed else ws[0], seed=2).round()
            b = b.to(dtype).to(d).requires_grad_()
            leaves.append(b)
        if explicit:
            p = torch.nn.modules.utils._pair(kw.get("padding", 0))
            unpadded = dict(kw, padding=0)
            if transposed:
                full = conv(leaves[0], leaves[1], b, **unpadded)
                y = full[..., p[0]:p[0] + grad_sizes[2], p[1]:p[1] + grad_sizes[3]]
            else:
                y = conv(F.pad(leaves[0], (p[1], p[1], p[0], p[0])), leaves[1], b, **unpadded)
        else:
            y = conv(leaves[0], leaves[1], b, **kw)
        y.backward(grad.to(dtype).to(d))
        return tuple(t.double() for t in (y,) + tuple(leaf.grad for leaf in leaves))
    return case


HALF, FLOAT, DOUBLE = torch.float16, torch.float32, torch.float64
CONV_EDGES = [
    ("inf weight at the padding, half",
     conv_edges((1, 1, 3, 3), (1, 1, 3, 3), HALF, [("w", (0, 0, 0, 0))], padding=1)),
    ("inf weight at the padding, float64",
     conv_edges((1, 1, 3, 3), (1, 1, 3, 3), DOUBLE, [("w", (0, 0, 0, 0))], padding=1)),
    ("inf weight at the padding, small float32",
     conv_edges((1, 1, 3, 3), (1, 1, 3, 3), FLOAT, [("w", (0, 0, 0, 0))], padding=1)),
    ("inf weight at the padding, batched float32",
     conv_edges((2, 4, 5, 6), (4, 4, 3, 3), FLOAT, [("w", (1, 0, 2, 0))], padding=(2, 1))),
    ("inf weight at the padding, batched float32, grouped",
     conv_edges((2, 4, 5, 6), (4, 2, 3, 3), FLOAT, [("w", (1, 0, 2, 0))], padding=(2, 1),
                groups=2)),
    ("inf gradient at the padding, batched float32, grouped",
     conv_edges((2, 4, 5, 6), (4, 2, 3, 3), FLOAT, [("grad", (1, 3, 0, 0))], padding=(2, 1),
                groups=2)),
    ("inf weight at the padding, half, grouped",
     conv_edges((2, 4, 5, 6), (4, 2, 3, 3), HALF, [("w", (1, 0, 2, 0))], padding=(2, 1),
                groups=2)),
    ("inf gradient at the padding, half, strided and dilated",
     conv_edges((2, 2, 5, 4), (2, 2, 2, 3), HALF, [("grad", (1, 0, 0, 0))], padding=(1, 2),
                stride=(2, 1), dilation=(2, 1))),
    ("window taller than the image, outputs with no tap inside",
     conv_edges((2, 1, 5, 4), (2, 1, 1, 2), HALF, [("w", (0, 0, 0, 0))], padding=(1, 0),
                stride=2)),
    ("transposed, inf input at the padding, half",
     conv_edges((1, 2, 4, 3), (2, 3, 3, 2), HALF, [("x", (0, 1, 0, 0))], transposed=True,
                padding=(1, 1), stride=(2, 1))),
    ("transposed, inf weight, half, output padding",
     conv_edges((2, 2, 3, 3), (2, 1, 3, 3), HALF, [("w", (1, 0, 0, 2))], transposed=True,
                padding=1, stride=2, output_padding=1, groups=2)),
]


@pytest.mark.parametrize("name,case", CONV_EDGES, ids=[r[0] for r in CONV_EDGES])
def test_convolution_infinities_at_the_padding(name, case):
    """An infinity meeting a padding zero: the CPU's direct kernels (16-bit dtypes, larger float32
    shapes) leave the padding out of their products, its unfolding ones multiply it (NaN). Each
    element is the CPU's, or the one of the padding made explicit zeros."""
    want, zeros, got = case("cpu"), case("cpu", explicit=True), case(DEV)
    for w, z, g in zip(want, zeros, got):
        g = g.cpu()
        assert g.shape == w.shape
        close = (torch.isclose(g, w, rtol=1e-4, atol=1e-5, equal_nan=True)
                 | torch.isclose(g, z, rtol=1e-4, atol=1e-5, equal_nan=True))
        assert close.all(), f"device {g[~close]}\ncpu {w[~close]}\nzeros {z[~close]}"


def half_partial_sums(d, dtype=torch.half):
    """A sum of half terms of both signs whose partial sums pass the half range."""
    w = torch.tensor([[[[0.0641, 0.749], [1.155, 1.96]]], [[[-1.0, 1.07], [0.933, -2.826]]]])
    g = torch.tensor([[[[11.73, 7.21], [10.03, -2.92]], [[-65504.0, 1.3955], [-65504.0, 8.6]]]])
    return F.conv_transpose2d(g.half().to(dtype).to(d), w.half().to(dtype).to(d), padding=1)


def test_convolution_half_partial_sums_past_the_range():
    """The exact sum rounded to half once: inf (115047). (The CPU's 16-bit kernel gives that on
    some processors and NaN on others, where its partial sums meet the other infinity.)"""
    want = half_partial_sums("cpu", torch.float64).half()
    assert want.isposinf().all()
    got = half_partial_sums(DEV)
    assert got.dtype == torch.half
    torch.testing.assert_close(got.cpu(), want, rtol=1e-3, atol=0, equal_nan=True)


def empty_grads(make_input, ws, transposed=False, **kw):
    def case(d):
        x = make_input().to(d).requires_grad_()
        w = rand(*ws, seed=1).half().to(d).requires_grad_()
        channels = ws[1] * kw.get("groups", 1) if transposed else ws[0]
        b = rand(channels, seed=2).half().to(d).requires_grad_()
        conv = F.conv_transpose2d if transposed else F.conv2d
        y = conv(x, w, b, **kw)
        y.sum().backward()
        return tuple(t.double() for t in (y, x.grad, w.grad, b.grad))
    return case


def bias_gradient(values):
    """The bias's gradient of a float convolution: the upstream gradient's sum per channel."""
    def case(d):
        b = torch.zeros(1, device=d, requires_grad=True)
        y = F.conv2d(torch.ones(2, 1, 2, 2, device=d), torch.ones(1, 1, 1, 1, device=d), b)
        y.backward(torch.tensor(values).view(2, 1, 2, 2).to(d))
        return b.grad.double()
    return case


F32MAX = torch.finfo(torch.float32).max
INF = float("inf")
CONV_SIZES = [
    # terms past float's range of both signs: the exact sum rounded once
    ("bias gradient of both signs past the range, finite",
     bias_gradient([F32MAX, -0.9, -F32MAX, 2.3, 1e30, 1.6, -F32MAX, -0.2])),
    ("bias gradient of both signs past the range, infinite",
     bias_gradient([F32MAX, -0.9, -F32MAX, 2.3, F32MAX, 1.6, F32MAX, -0.2])),
    ("integers with padding",
     lambda d: F.conv2d(torch.arange(-20, 30).view(1, 2, 5, 5).to(d),
                        torch.arange(-9, 9).view(1, 2, 3, 3).to(d), padding=(2, 1), stride=2)),
    # The CPU's 16-bit transposed kernel allows an output extent of 0; its float32 one refuses.
    ("transposed, output width 0, half",
     lambda d: F.conv_transpose2d(rand(1, 3, 3, 1).half().to(d), rand(3, 1, 2, 1).half().to(d),
                                  stride=(1, 2), padding=1, output_padding=(0, 1)).double()),
    ("transposed, output width 0, float32",
     lambda d: F.conv_transpose2d(rand(1, 3, 3, 1, dev=d), rand(3, 1, 2, 1, dev=d),
                                  stride=(1, 2), padding=1, output_padding=(0, 1))),
    ("transposed gradients of an empty output",
     empty_grads(lambda: rand(2, 2, 5, 1).half(), (2, 1, 2, 2), transposed=True, stride=1,
                 padding=(0, 1), groups=2)),
    ("gradients of an empty batch",
     empty_grads(lambda: rand(0, 2, 5, 4).half(), (3, 2, 2, 2), padding=1)),
]


# Channels of a float input whose sums (the weight's gradient of a 1x1 convolution under an
# upstream gradient of ones) pass the range with both signs, in orders that meet +inf, -inf or
# both first. The CPU's gradient depends on that order (NaN, an infinity or the exact value).
WEIGHT_GRADIENT_SUMS = {
    "-inf after partial sums past the range": [F32MAX, F32MAX, -F32MAX, -INF, 1, 2, 3, 4],
    "partial sums past the range after -inf": [1, 2, 3, F32MAX, F32MAX, -F32MAX, -INF, 5],
    "back inside the range": [F32MAX, 2.3, F32MAX, -F32MAX, -F32MAX, 1e30, -0.5, 7],
    "back to 1.5e38": [F32MAX, F32MAX, -F32MAX, -F32MAX, 1.5e38, 1, 2, 3],
    "past the range of one sign": [F32MAX, F32MAX, 0.5, -1, 2, 3, 4, 5],
    "inf and -inf": [INF, 1, -INF, 2, 3, 4, 5, 6],
    "small": [1.5, -2, 0.25, 3, -7, 1e-3, 2, 9],
}


def exact_or_not_finite(got, exact, passing):
    """Rows `passing` (their sums pass the range) hold the exact sum or a value that is not
    finite; the others the exact sum."""
    same = torch.isclose(got, exact, rtol=1e-6, atol=1e-5, equal_nan=True)
    allowed = same | (passing & ~got.isfinite())
    assert allowed.all(), f"device {got[~allowed]}, exact {exact[~allowed]}"
    assert same[~passing].all()


# Where a weight gradient's sums pass the range the CPU's answer depends on its kernel's order:
# the device gives the exact sum (the float64 gradient rounded) or a value that is not finite;
# sums inside the range are exact. Few and many output channels (the product's kernels differ),
# the sums among many small channels.
@pytest.mark.parametrize("out_channels", [3, 70])
def test_float_weight_gradient_past_the_range(out_channels):
    rows = torch.tensor(list(WEIGHT_GRADIENT_SUMS.values()), dtype=torch.float64)
    small = torch.linspace(-3, 3, 73 * 8, dtype=torch.float64).view(73, 8)
    channels = torch.cat([rows, small])  # channel c holds row c: 2 images of 2 x 2
    x = channels.view(-1, 2, 2, 2).transpose(0, 1).contiguous()

    def grad(dtype, d):
        w = torch.ones(out_channels, x.shape[1], 1, 1, dtype=dtype, device=d, requires_grad=True)
        y = F.conv2d(x.to(dtype).to(d), w)
        y.backward(torch.ones_like(y))
        return w.grad.cpu()

    want = grad(torch.float64, "cpu").float()
    assert want[0, 0] == -INF and want[0, 2].isfinite() and want[0, 5].isnan()
    passing = torch.zeros(channels.shape[0], dtype=torch.bool)
    passing[:len(WEIGHT_GRADIENT_SUMS) - 1] = True  # all but "small"
    got = grad(torch.float32, DEV)[:, :, 0, 0]
    exact_or_not_finite(got, want[:, :, 0, 0], passing.expand_as(got))


# float64 channels whose partial sums pass the range beside an infinite term: the exact sum is
# that term's; the device gives it or another value that is not finite.
F64MAX = torch.finfo(torch.float64).max
DOUBLE_SUMS_BESIDE_AN_INFINITY = {
    "inf after partial sums past the range of the other sign":
        [-F64MAX, -F64MAX, F64MAX, 1, 2, INF, 3, 4],
    "-inf after partial sums past the range of the other sign":
        [F64MAX, F64MAX, 5, -INF, 1, 2, 3, 4],
    "inf before them": [INF, -F64MAX, -F64MAX, 1, 2, 3, 4, 5],
    "inf and -inf": [INF, F64MAX, F64MAX, -INF, 1, 2, 3, 4],
}


@pytest.mark.parametrize("out_channels", [3, 70])
def test_double_weight_gradient_beside_an_infinity(out_channels):
    import numpy
    rows = torch.tensor(list(DOUBLE_SUMS_BESIDE_AN_INFINITY.values()), dtype=torch.float64)
    small = torch.linspace(-3, 3, 73 * 8, dtype=torch.float64).view(73, 8)
    channels = torch.cat([rows, small])  # channel c holds row c: 2 images of 2 x 2
    x = channels.view(-1, 2, 2, 2).transpose(0, 1).contiguous().to(DEV)
    w = torch.ones(out_channels, x.shape[1], 1, 1, dtype=torch.float64, device=DEV,
                   requires_grad=True)
    y = F.conv2d(x, w)
    y.backward(torch.ones_like(y))
    with numpy.errstate(all="ignore"):
        exact = torch.from_numpy(channels.numpy().astype(numpy.longdouble).sum(1)
                                 .astype(numpy.float64))
    assert exact[:3].tolist() == [INF, -INF, INF] and exact[3].isnan()
    got = w.grad.cpu()[:, :, 0, 0]
    passing = torch.zeros(channels.shape[0], dtype=torch.bool)
    passing[:len(DOUBLE_SUMS_BESIDE_AN_INFINITY)] = True
    exact_or_not_finite(got, exact.expand_as(got), passing.expand_as(got))


@pytest.mark.parametrize("name,case", CONV_SIZES, ids=[r[0] for r in CONV_SIZES])
def test_convolution_sizes_match_cpu(name, case):
    compare_with_cpu(case)


def int_conv(conv, xs, ws, dtype, bias=False, **kw):
    def case(d):
        x = torch.arange(torch.Size(xs).numel()).remainder(11).sub(5).view(xs)
        w = torch.arange(torch.Size(ws).numel()).remainder(5).sub(2).view(ws)
        b = torch.arange(ws[0]).sub(3) if bias else None
        if not dtype.is_signed:
            x, w = x.abs(), w.abs()
        return conv(x.to(dtype).to(d), w.to(dtype).to(d),
                    None if b is None else b.to(dtype).to(d), **kw)
    return case


I64, I32, I16, U8 = torch.int64, torch.int32, torch.int16, torch.uint8
# The CPU's plain kernel takes every dtype but Bool; its dilated and transposed ones take the
# floating dtypes and int64 only.
INT_CONVS = [
    ("grouped int64", int_conv(F.conv2d, (2, 4, 5, 4), (6, 2, 3, 3), I64, padding=1, groups=2),
     None),
    ("grouped int64 with bias", int_conv(F.conv2d, (3, 4, 5, 5), (6, 2, 3, 3), I64, bias=True,
                                         stride=2, groups=2), None),
    ("int32 with bias", int_conv(F.conv2d, (3, 4, 5, 5), (6, 4, 3, 3), I32, bias=True,
                                 padding=1), None),
    ("grouped int32, 1-D", int_conv(F.conv1d, (2, 4, 7), (4, 1, 3), I32, padding=1, groups=4),
     None),
    ("grouped uint8", int_conv(F.conv2d, (1, 2, 4, 4), (2, 1, 2, 2), U8, groups=2), None),
    ("grouped int64, dilated", int_conv(F.conv2d, (2, 4, 6, 5), (4, 2, 2, 2), I64, dilation=2,
                                        groups=2), None),
    ("int64, dilated", int_conv(F.conv2d, (1, 2, 6, 6), (3, 2, 3, 3), I64, dilation=(2, 1)),
     None),
    ("int32, dilated", int_conv(F.conv2d, (1, 2, 6, 6), (3, 2, 3, 3), I32, dilation=(1, 2)),
     "\"slow_conv_dilated<>\" not implemented for 'Int'"),
    ("int16, grouped and dilated",
     int_conv(F.conv2d, (1, 4, 6, 6), (4, 2, 3, 3), I16, dilation=2, groups=2),
     "\"slow_conv_dilated<>\" not implemented for 'Short'"),
    ("int64, transposed and grouped",
     int_conv(F.conv_transpose2d, (1, 4, 3, 3), (4, 1, 2, 2), I64, stride=2, groups=2), None),
    ("int32, transposed", int_conv(F.conv_transpose2d, (1, 2, 3, 3), (2, 3, 2, 2), I32),
     "\"slow_conv_transpose2d_out_cpu\" not implemented for 'Int'"),
    ("bool", lambda d: F.conv2d(torch.ones(1, 1, 3, 3, dtype=torch.bool, device=d),
                                torch.ones(1, 1, 2, 2, dtype=torch.bool, device=d)),
     "\"slow_conv2d_cpu\" not implemented for 'Bool'"),
]


@pytest.mark.parametrize("name,case,match", INT_CONVS, ids=[r[0] for r in INT_CONVS])
def test_integer_convolutions_compute_or_refuse_as_the_cpu(name, case, match):
    compare_with_cpu(case, match)


# ---------------------------------------------------------------- padding

def pad(shape, amounts, mode, dtype=torch.float32, **kw):
    return lambda d: F.pad(rand(*shape, dev=d).mul(10).to(dtype), amounts, mode=mode, **kw)


def replication_out(fn, shape, amounts):
    def case(d):
        out = torch.empty(0, device=d)
        result = fn(rand(*shape, dev=d), amounts, out=out)
        assert result is out
        return out
    return case


PADS = [
    ("replicate 1-D, crop then pad", pad((2, 3, 5), (-1, 2), "replicate")),
    ("replicate 1-D, pad then crop", pad((2, 3, 5), (2, -3), "replicate", torch.int32)),
    ("replicate 1-D, all negative", pad((2, 3, 5), (-1, -2), "replicate")),
    ("replicate 1-D, crop past the extent", pad((2, 3, 5), (-7, 3), "replicate")),
    ("replicate 1-D unbatched", pad((3, 5), (-1, 1), "replicate", torch.float16)),
    ("replicate 1-D, empty batch", pad((0, 3, 5), (-2, 3), "replicate")),
    ("replicate 2-D", pad((2, 3, 4, 5), (-1, 2, 1, -2), "replicate")),
    ("replicate 2-D, all negative", pad((1, 2, 4, 5), (-1, -1, -2, -1), "replicate")),
    ("replicate 3-D", pad((2, 3, 4, 5, 3), (-1, 2, 1, -2, -1, 1), "replicate")),
    ("replicate 3-D, one pixel left", pad((1, 2, 3, 4, 5), (-2, -2, -1, -2, -2, 0), "replicate")),
    ("replication_pad1d.out",
     replication_out(torch.ops.aten.replication_pad1d, (2, 3, 5), [-2, 1])),
    ("replication_pad2d.out",
     replication_out(torch.ops.aten.replication_pad2d, (2, 4, 5), [1, -2, -1, 0])),
    ("constant, cropped to nothing", pad((2, 3), (-1, -2), "constant")),
    ("constant, all negative", pad((3, 4, 5), (-1, -1, -1, 0), "constant", value=2.0)),
    ("constant, empty input cropped", pad((0, 3), (-1, -1), "constant")),
    ("circular, crop then wrap", pad((2, 3, 5), (-2, 3), "circular")),
]


@pytest.mark.parametrize("name,case", PADS, ids=[r[0] for r in PADS])
def test_negative_pads_match_cpu(name, case):
    compare_with_cpu(case)


PADS_REFUSED = [
    ("replicate cropped to nothing", pad((2, 3, 5), (-3, -2), "replicate"), None),
    ("replicate 2-D cropped below nothing", pad((1, 2, 3, 4), (0, 0, -2, -2), "replicate"), None),
    ("replicate of an empty channel axis", pad((2, 0, 5), (-2, 3), "replicate"), None),
    ("replicate pair count for a 1-D input", pad((5,), (-2, 3), "replicate"),
     "Padding size 2 is not supported for 1D input tensor"),
    ("constant cropped below nothing", pad((2, 3), (-2, -2), "constant"), None),
    ("reflect pad not below the input", pad((2, 3, 5), (-2, 5), "reflect"),
     "Padding size should be less than the corresponding input dimension"),
    ("circular wrapping twice", pad((2, 3, 2), (3, -1), "circular"), None),
    ("constant amounts past 32 bits", pad((1, 1, 4), (2**32 + 1, -2**32), "constant"), None),
]


@pytest.mark.parametrize("name,case,match", PADS_REFUSED, ids=[r[0] for r in PADS_REFUSED])
def test_pads_refused_as_on_cpu(name, case, match):
    compare_with_cpu(case, match)


def test_pad_amounts_past_32_bits_are_refused_not_wrapped():
    # Wrapped to (1, 0), they would give the same output size and other values.
    x = rand(1, 1, 4, dev=DEV)
    for amounts in ((2**32 + 1, -2**32), (-2**32, 2**32 + 1)):
        with pytest.raises(RuntimeError, match="does not fit the device's 32-bit padding"):
            F.pad(x, amounts, mode="replicate")


# ---------------------------------------------------------------- group normalisation

def group_norm(shape, groups, weight=None):
    def case(d):
        w = None if weight is None else rand(weight, dev=d, seed=1)
        return torch.group_norm(rand(*shape, dev=d), groups, w)
    return case


# The framework's composite group norm needs var_mean, which the device does not register; the
# shape checks and empty inputs come before it.
GROUP_NORM = [
    ("empty plane", group_norm((2, 6, 0), 2), None),
    ("empty batch", group_norm((0, 6, 3), 2), None),
    ("rank 1", group_norm((4,), 2), "Dimension out of range"),
    ("rank 1 through native_group_norm",
     lambda d: torch.native_group_norm(rand(4, dev=d), None, None, 4, 1, 1, 2, 1e-5), None),
    ("channels not divisible", group_norm((2, 6, 3), 4), "divisible by num_groups"),
    ("no groups", group_norm((2, 6, 3), 0), "greater than 0"),
    ("weight of another size", group_norm((2, 6, 3), 2, weight=5), "number of channels"),
]


@pytest.mark.parametrize("name,case,match", GROUP_NORM, ids=[r[0] for r in GROUP_NORM])
def test_group_norm_shapes_as_on_cpu(name, case, match):
    compare_with_cpu(case, match)


# The CPU's 2-D and 3-D replication pads lay an out= of the right size in the input's memory
# format (the 1-D form keeps its strides): what a view of the storage then reads.
OUT_LAYOUTS = [
    ("pad2d_stepped_out", torch.ops.aten.replication_pad2d.out, (3, 2, 2, 2), [1, 0, -1, 0],
     lambda d: torch.full((6, 2, 1, 3), 7.0, device=d)[::2], False),
    ("pad2d_transposed_out", torch.ops.aten.replication_pad2d.out, (3, 2, 2, 2), [1, 1, 1, 1],
     lambda d: torch.full((3, 2, 4, 4), 7.0, device=d).transpose(2, 3), False),
    ("pad2d_channels_last_input", torch.ops.aten.replication_pad2d.out, (3, 2, 2, 2),
     [1, 1, 1, 1], lambda d: torch.full((6, 2, 4, 4), 7.0, device=d)[::2], True),
    ("pad2d_unbatched", torch.ops.aten.replication_pad2d.out, (2, 2, 2), [1, 1, 1, 1],
     lambda d: torch.full((4, 4, 4), 7.0, device=d)[::2], False),
    ("pad3d_stepped_out", torch.ops.aten.replication_pad3d.out, (3, 1, 2, 2, 2),
     [1, 1, 1, 1, 0, 0], lambda d: torch.full((6, 1, 2, 4, 4), 7.0, device=d)[::2], False),
    ("pad1d_keeps_strides", torch.ops.aten.replication_pad1d.out, (3, 2, 2), [1, 1],
     lambda d: torch.full((6, 2, 4), 7.0, device=d)[::2], False),
]


@pytest.mark.parametrize("name,op,shape,pad,make_out,channels_last", OUT_LAYOUTS,
                         ids=[r[0] for r in OUT_LAYOUTS])
def test_replication_pad_out_layout_as_cpu(name, op, shape, pad, make_out, channels_last):
    x = torch.randn(shape, generator=torch.Generator().manual_seed(1))
    if channels_last:
        x = x.contiguous(memory_format=torch.channels_last)
    results = []
    for dev in ("cpu", DEV):
        out = make_out(dev)
        res = op(x.to(dev), pad, out=out)
        assert res is out
        n = out.untyped_storage().nbytes() // 4
        results.append((out.stride(), out.cpu(), out.as_strided((n,), (1,), 0).cpu()))
    (cs, cv, cstore), (ds, dv, dstore) = results
    assert ds == cs
    assert torch.equal(dv, cv)
    assert torch.equal(dstore, cstore)
