"""max_pool2d_with_indices, im2col and col2im against CPU: window parameters, 3-D and 4-D inputs,
out forms, and the checks."""

import contextlib
import math

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV, expect

aten = torch.ops.aten


def sample(*sizes, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.randn(sizes, generator=gen).to(dtype)


# ---------------------------------------------------------------- max pooling

POOL_CASES = [  # shape, kernel, stride, padding, dilation, ceil_mode
    ((1, 3, 4, 5), [2], [], [0], [1], False),
    ((1, 3, 4, 5), [2], [], [0], [1], True),
    ((2, 2, 9, 7), [3, 2], [2, 1], [1, 1], [1, 1], False),
    ((2, 2, 9, 7), [3], [2], [1], [2], True),
    ((3, 8, 8), [2, 2], [2, 2], [0, 0], [1, 1], False),
    ((1, 1, 200, 150), [5, 3], [3, 4], [2, 1], [1, 1], True),
]


@pytest.mark.parametrize("shape,kernel,stride,padding,dilation,ceil", POOL_CASES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_max_pool2d_matches_cpu(shape, kernel, stride, padding, dilation, ceil, dtype):
    x = sample(*shape, dtype=dtype)
    values, indices = aten.max_pool2d_with_indices(x.to(DEV), kernel, stride, padding, dilation,
                                                   ceil)
    want_v, want_i = aten.max_pool2d_with_indices(x.float(), kernel, stride, padding, dilation,
                                                  ceil)
    expect(values, want_v.to(dtype))
    assert indices.dtype == torch.int64
    assert torch.equal(indices.cpu(), want_i)


def test_max_pool2d_out_and_strided_input():
    x = sample(2, 3, 6, 8)
    want_v, want_i = aten.max_pool2d_with_indices(x.transpose(2, 3), [2], [2], [1], [1], False)
    out = torch.empty(0, device=DEV)
    idx = torch.empty(0, dtype=torch.long, device=DEV)
    res = aten.max_pool2d_with_indices.out(x.to(DEV).transpose(2, 3), [2], [2], [1], [1], False,
                                           out=out, indices=idx)
    assert res[0] is out and res[1] is idx
    expect(out, want_v)
    expect(idx, want_i)
    # A 3-D input leaves 3-D outputs in the tensors the caller passed.
    x3 = sample(3, 4, 5)
    want_v, want_i = aten.max_pool2d_with_indices(x3, [2], [], [0], [1], False)
    aten.max_pool2d_with_indices.out(x3.to(DEV), [2], [], [0], [1], False, out=out, indices=idx)
    assert out.shape == (3, 2, 2)
    expect(out, want_v)
    expect(idx, want_i)


@pytest.mark.parametrize("args,message", [
    (([2, 2, 2], [], [0], [1]), "max_pool2d: kernel_size must either be a single int, or a tuple "
                                "of two ints"),
    (([2], [1, 1, 1], [0], [1]), "max_pool2d: stride must either be omitted, a single int, or a "
                                 "tuple of two ints"),
    (([2], [], [], [1]), "max_pool2d: padding must be either be a single int, or a tuple of two "
                         "ints"),
    (([2], [], [0], [1, 1, 1]), "max_pool2d: dilation must be either a single int, or a tuple of "
                                "two ints"),
    (([2], [], [2], [1]), "pad should be at most half of effective kernel size"),
    (([2], [0], [0], [1]), "stride should not be zero"),
    (([7], [], [0], [1]), "Output size is too small"),
    (([2 ** 32 + 2], [], [0], [1]), "without overflow|integer out of range"),
])
def test_max_pool2d_checks(args, message):
    x = sample(1, 3, 4, 5).to(DEV)
    with pytest.raises(RuntimeError, match=message):
        aten.max_pool2d_with_indices(x, *args, False)


def test_max_pool2d_refuses_input_rank_and_takes_large_planes():
    with pytest.raises(RuntimeError, match=r"non-empty 3D or 4D \(batch mode\) tensor expected "
                                           r"for input"):
        aten.max_pool2d_with_indices(sample(1, 1, 1, 4, 4).to(DEV), [2], [], [0], [1], False)
    # A plane of 200 x 200 positions, beyond int16: the int64 indices hold them.
    x = sample(1, 1, 200, 200)
    out = torch.empty(0, device=DEV)
    idx = torch.empty(0, dtype=torch.long, device=DEV)
    aten.max_pool2d_with_indices.out(x.to(DEV), [2], [], [0], [1], False, out=out, indices=idx)
    expect(idx, aten.max_pool2d_with_indices(x, [2], [], [0], [1], False)[1])


# ---------------------------------------------------------------- im2col and col2im

FOLD_CASES = [  # image shape, kernel, dilation, padding, stride
    ((1, 2, 4, 4), [2, 2], [1, 1], [0, 0], [2, 2]),
    ((2, 4, 4), [2, 2], [1, 1], [0, 0], [2, 2]),
    ((2, 3, 7, 6), [3], [1], [1], [1]),
    ((1, 2, 9, 8), [3, 2], [2, 1], [1, 2], [2, 3]),
    ((0, 2, 5, 5), [2, 2], [1, 1], [0, 0], [1, 1]),
]


@pytest.mark.parametrize("shape,kernel,dilation,padding,stride", FOLD_CASES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_im2col_col2im_match_cpu(shape, kernel, dilation, padding, stride, dtype):
    x = sample(*shape, dtype=dtype)
    # A single value stands for both height and width on the device; the CPU wants pairs.
    pairs = [p * 2 if len(p) == 1 else p for p in (kernel, dilation, padding, stride)]
    cols = aten.im2col(x.to(DEV), kernel, dilation, padding, stride)
    want = aten.im2col(x.float(), *pairs)
    expect(cols, want.to(dtype))
    folded = aten.col2im(cols, shape[-2:], *pairs)
    expect(folded, aten.col2im(want, shape[-2:], *pairs).to(dtype))


def test_im2col_col2im_out_forms():
    x = sample(2, 4, 4)
    out = torch.empty(0, device=DEV)
    res = aten.im2col.out(x.to(DEV), [2, 2], [1, 1], [0, 0], [2, 2], out=out)
    assert res is out and out.shape == (8, 4)
    expect(out, aten.im2col(x, [2, 2], [1, 1], [0, 0], [2, 2]))
    back = torch.empty(0, device=DEV)
    aten.col2im.out(out, [4, 4], [2, 2], [1, 1], [0, 0], [2, 2], out=back)
    assert back.shape == (2, 4, 4)
    expect(back, x)
    with pytest.raises(RuntimeError, match="Excepted dtype"):
        aten.im2col.out(x.to(DEV), [2, 2], [1, 1], [0, 0], [2, 2],
                        out=torch.empty(0, device=DEV, dtype=torch.float16))


# Rows long enough for whole vectors and their remainders, at strides 1, 2 and 3; "same" padding
# (window rows as wide as the image's); padding wider than the window reaches, whole columns and
# rows of it; a one-row image; narrow unpadded windows; 3-D input; and views that are not
# contiguous.
UNFOLD_CASES = [  # image shape, kernel, dilation, padding, stride, view
    ((2, 3, 9, 37), (3, 3), (1, 1), (1, 1), (1, 1), None),
    ((2, 3, 9, 37), (3, 3), (1, 1), (0, 0), (1, 1), None),
    ((1, 2, 12, 45), (3, 3), (1, 1), (1, 1), (2, 2), None),
    ((1, 2, 12, 44), (7, 7), (1, 1), (3, 3), (2, 2), None),
    ((1, 2, 11, 40), (5, 3), (2, 1), (4, 1), (1, 3), None),
    ((2, 2, 10, 19), (5, 3), (1, 1), (2, 1), (1, 1), None),
    ((2, 2, 8, 8), (3, 3), (2, 2), (2, 2), (1, 1), None),
    ((1, 2, 2, 3), (3, 3), (1, 1), (4, 5), (1, 1), None),
    ((1, 2, 3, 3), (1, 1), (1, 1), (2, 2), (2, 1), None),
    ((2, 2, 1, 17), (1, 3), (1, 1), (0, 1), (1, 1), None),
    ((3, 2, 7, 7), (3, 3), (2, 1), (0, 0), (1, 2), None),
    ((3, 6, 26), (3, 3), (1, 1), (1, 1), (1, 1), None),
    ((2, 3, 9, 20), (3, 3), (1, 1), (1, 1), (1, 1), "transposed"),
    ((2, 3, 9, 20), (3, 3), (1, 1), (1, 1), (2, 2), "channels_last"),
    ((2, 3, 9, 20), (1, 1), (1, 1), (0, 0), (1, 1), "sliced"),
]


@pytest.mark.parametrize("shape,kernel,dilation,padding,stride,view", UNFOLD_CASES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_unfold_copies_bit_for_bit(shape, kernel, dilation, padding, stride, view, dtype):
    # Signed zeros and, in a dense image, signaling NaNs with payloads among the values: the
    # columns hold the image's bits, which no round trip through another floating type would keep.
    bits, snan = {torch.float32: (torch.int32, 0x7F800001),
                  torch.float64: (torch.int64, 0x7FF0000000000001),
                  torch.float16: (torch.int16, 0x7C01)}[dtype]
    x = sample(*shape, dtype=dtype)
    if view is None:
        payloads = x.view(-1).view(bits)[::7]
        payloads.copy_(snan + torch.arange(payloads.numel()) % 300)
    x.view(-1)[3::11] = -0.0
    if view == "transposed":
        x = x.transpose(-1, -2).contiguous().transpose(-1, -2)
    elif view == "channels_last":
        x = x.contiguous(memory_format=torch.channels_last)
    elif view == "sliced":
        x = torch.cat([x, x], dim=-1)[..., 1::2]
    got = torch.nn.functional.unfold(x.to(DEV), kernel, dilation, padding, stride).cpu()
    want = torch.nn.functional.unfold(x, kernel, dilation, padding, stride)
    assert got.shape == want.shape
    assert torch.equal(got.view(bits), want.view(bits))


@pytest.mark.parametrize("call,message", [
    (lambda x: aten.im2col(x[0, 0], [2], [1], [0], [1]),
     r"Expected 3D or 4D \(batch mode\) tensor with possibly 0 batch size and other non-zero "
     r"dimensions for input, but got: \[4, 4\]"),
    (lambda x: aten.im2col(x, [2, 2, 2], [1], [0], [1]),
     "im2col: kernel_size must either be a single int, or a tuple of two ints"),
    (lambda x: aten.im2col(x, [2], [1, 1, 1], [0], [1]),
     "im2col: dilation must either be omitted, a single int, or a tuple of two ints"),
    (lambda x: aten.im2col(x, [9], [1], [0], [1]), "must be at least one"),
    (lambda x: aten.im2col(x, [2], [1], [0], [0]), "stride should be greater than zero"),
    (lambda x: aten.col2im(x.reshape(1, 8, 4), [4, 4], [3, 0], [1, 1], [0, 0], [2, 2]),
     "col2im expected kernel_size valid, but input kernel_size has value 30"),
    (lambda x: aten.col2im(x.reshape(1, 8, 4), [4], [2, 2], [1, 1], [0, 0], [2, 2]),
     "col2im expected input_size greater than or equal to 2D, but input input_size has sizes 1"),
    # Columns that do not hold the blocks the window implies are refused before the device.
    (lambda x: aten.col2im(x.reshape(1, 8, 4), [6, 6], [2, 2], [1, 1], [0, 0], [2, 2]),
     "Given output_size"),
    (lambda x: aten.col2im(x.reshape(1, 4, 8), [4, 8], [3, 3], [1, 1], [0, 0], [1, 1]),
     "divisible"),
])
def test_im2col_col2im_checks(call, message):
    x = sample(1, 2, 4, 4).to(DEV)
    with pytest.raises(RuntimeError, match=message):
        call(x)


# ---------------------------------------------------------------- convolution

F = torch.nn.functional

CONV_CASES = [  # input, weight, stride, padding, dilation, groups, bias
    ((2, 3, 7, 6), (4, 3, 3, 3), (1, 1), (1, 1), (1, 1), 1, True),
    ((2, 3, 7, 6), (4, 3, 3, 3), (1, 1), (1, 1), (1, 1), 1, False),
    ((1, 4, 5, 5), (6, 4, 1, 1), (1, 1), (0, 0), (1, 1), 1, True),
    ((1, 2, 5, 9), (3, 2, 3, 2), (2, 3), (1, 0), (2, 1), 1, True),
    ((2, 4, 6, 6), (4, 1, 3, 3), (1, 1), (1, 1), (1, 1), 4, True),
    ((3, 4, 6, 5), (6, 2, 2, 3), (2, 1), (0, 1), (1, 1), 2, True),
    ((3, 4, 6, 5), (6, 2, 2, 3), (1, 1), (1, 1), (1, 1), 2, False),
    # maps of a few positions, which multiply all images' columns at once
    ((4, 3, 5, 5), (6, 3, 3, 3), (1, 1), (0, 0), (1, 1), 1, True),
    ((3, 4, 4, 4), (6, 2, 3, 3), (2, 2), (1, 1), (1, 1), 2, True),
    ((5, 2, 1, 1), (3, 2, 1, 1), (1, 1), (0, 0), (1, 1), 1, True),
    # ... and of enough output channels that the product runs them transposed, every image's
    # positions one run of rows
    ((3, 5, 7, 7), (40, 5, 3, 3), (1, 1), (1, 1), (1, 1), 1, True),
    ((4, 4, 5, 5), (64, 4, 3, 3), (1, 1), (0, 0), (1, 1), 1, False),
]


@pytest.mark.parametrize("ishape,wshape,stride,padding,dilation,groups,bias", CONV_CASES)
def test_conv2d_matches_cpu(ishape, wshape, stride, padding, dilation, groups, bias):
    x, w = sample(*ishape), sample(*wshape, seed=1)
    b = sample(wshape[0], seed=2) if bias else None
    want = F.conv2d(x, w, b, stride, padding, dilation, groups)
    got = F.conv2d(x.to(DEV), w.to(DEV), None if b is None else b.to(DEV), stride, padding,
                   dilation, groups)
    torch.testing.assert_close(got.cpu(), want, rtol=1e-4, atol=1e-4)


def test_conv2d_of_images_run_as_one_product_propagates_nan_and_inf():
    x, w, b = sample(3, 5, 7, 7), sample(40, 5, 3, 3, seed=1), sample(40, seed=2)
    x[0, 1, 3, 3], x[1, 2, 0, 0], x[2, 0, 6, 6] = math.inf, math.nan, -math.inf
    want = F.conv2d(x, w, b, 1, 1)
    got = F.conv2d(x.to(DEV), w.to(DEV), b.to(DEV), 1, 1).cpu()
    assert not want.isfinite().all()
    torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4, equal_nan=True)


TRANSPOSED_CASES = [  # input, weight, stride, padding, output_padding, dilation, groups, bias
    ((1, 2, 4, 4), (2, 3, 3, 3), (2, 2), (1, 1), (1, 1), (1, 1), 1, True),
    # a transposed weight of many rows against every image's few positions, as one product
    ((3, 4, 5, 5), (4, 6, 3, 3), (1, 1), (1, 1), (0, 0), (1, 1), 1, True),
    ((2, 3, 5, 4), (3, 2, 2, 3), (1, 2), (0, 1), (0, 1), (1, 1), 1, False),
    ((2, 4, 3, 3), (4, 3, 3, 3), (2, 2), (1, 1), (0, 0), (1, 1), 2, True),
    ((1, 2, 4, 5), (2, 2, 3, 2), (1, 1), (1, 0), (0, 0), (2, 1), 1, True),
]


@pytest.mark.parametrize("ishape,wshape,stride,padding,opad,dilation,groups,bias",
                         TRANSPOSED_CASES)
def test_conv_transpose2d_matches_cpu(ishape, wshape, stride, padding, opad, dilation, groups,
                                      bias):
    x, w = sample(*ishape), sample(*wshape, seed=1)
    b = sample(wshape[1] * groups, seed=2) if bias else None
    want = F.conv_transpose2d(x, w, b, stride, padding, opad, groups, dilation)
    got = F.conv_transpose2d(x.to(DEV), w.to(DEV), None if b is None else b.to(DEV), stride,
                             padding, opad, groups, dilation)
    torch.testing.assert_close(got.cpu(), want, rtol=1e-4, atol=1e-4)


def test_conv2d_out_and_checks():
    x, w, b = sample(2, 3, 5, 5).to(DEV), sample(4, 3, 3, 3, seed=1).to(DEV), sample(4).to(DEV)
    conv2d = torch.ops.nyx.mira_conv2d
    out = torch.empty(2, 4, 3, 3, device=DEV)
    assert conv2d.out(x, w, b, [1, 1], [0, 0], [1, 1], 1, out=out) is out
    torch.testing.assert_close(out.cpu(), F.conv2d(x.cpu(), w.cpu(), b.cpu()), rtol=1e-4,
                               atol=1e-4)
    with pytest.raises(RuntimeError, match="mira_conv2d_out expects out of sizes"):
        conv2d.out(x, w, b, [1, 1], [0, 0], [1, 1], 1, out=torch.empty(2, 4, 3, device=DEV))
    cases = [
        (lambda: conv2d(x, w, b, [1, 1], [0, 0], [1, 1], 0), "Not support groups <= 0, got 0"),
        (lambda: conv2d(x, sample(4, 3, 3, 0).to(DEV), b, [1, 1], [0, 0], [1, 1], 1),
         "4th dim of weight cannot be 0"),
        (lambda: conv2d(x, w, b, [0, 1], [0, 0], [1, 1], 1), "Stride cannot contain 0"),
        (lambda: conv2d(x[:, :, :2], w, b, [1, 1], [0, 0], [1, 1], 1),
         "Ho has to be positive, but got 0"),
        (lambda: conv2d(x, w, b, [1, 1], [-1, 0], [1, 1], 1),
         "padding should be non-negative, but got pad_height: -1 pad_width: 0"),
        (lambda: conv2d(x[:, :, :4, :4], sample(4, 3, 5, 5).to(DEV), b, [1, 1], [1, -1], [1, 1],
                        1), "Wo has to be positive, but got -2"),
        (lambda: conv2d(x, w, b, [1, 1], [0, 0], [1, 1], 2),
         "input channel must be dividable by group, got 3 and 2"),
        (lambda: aten.convolution_overrideable(x[0], w, b, [1, 1], [0, 0], [1, 1], False, [0, 0],
                                               1), "Unsupport convolution dim 3"),
        (lambda: aten.convolution_overrideable(x.unsqueeze(0), w, b, [1, 1], [0, 0], [1, 1],
                                               False, [0, 0], 1), "Unsupport convolution 3d"),
        (lambda: torch.ops.nyx.mira_conv_transpose2d(x, w, b, [1, 1], [1], [2, 2], [1, 1], 1),
         "output padding length should be equal to 2, but got the padding length is 1"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match=message):
            call()


# ---------------------------------------------------------------- convolutions in runs of images

# input, weight, stride, padding, dilation, groups, transposed, output_padding
RUN_CASES = {
    "small map": ((6, 8, 4, 4), (16, 8, 3, 3), 1, 1, 1, 1, False, 0),
    "strided to a small map": ((5, 6, 8, 8), (12, 6, 3, 3), 2, 1, 1, 1, False, 0),
    "map of many positions": ((5, 3, 9, 9), (5, 3, 3, 3), 1, 1, 1, 1, False, 0),
    "depthwise": ((5, 6, 7, 7), (6, 1, 3, 3), 1, 1, 1, 6, False, 0),
    "depthwise 5x5 strided": ((5, 4, 9, 9), (4, 1, 5, 5), 2, 2, 1, 4, False, 0),
    "depthwise of many positions": ((3, 4, 10, 10), (4, 1, 3, 3), 1, 1, 1, 4, False, 0),
    "groups of two channels": ((5, 8, 6, 6), (12, 2, 3, 3), 1, 1, 1, 4, False, 0),
    "groups, dilated": ((5, 4, 7, 7), (6, 2, 3, 3), 1, 2, 2, 2, False, 0),
    # more products per image than positions: the weight's gradient over columns side by side
    "groups of many outputs": ((6, 8, 4, 4), (16, 4, 3, 3), 1, 1, 1, 2, False, 0),
    # depthwise layers of two outputs a channel, an oblong window, padding as far as a dilated
    # window reaches, and padding past its reach
    "depthwise of two outputs a channel": ((5, 6, 7, 7), (12, 1, 3, 3), 1, 1, 1, 6, False, 0),
    "depthwise oblong window": ((4, 4, 8, 9), (4, 1, 3, 5), 1, 1, 1, 4, False, 0),
    "depthwise dilated": ((4, 4, 9, 9), (4, 1, 3, 3), 1, 4, 2, 4, False, 0),
    "depthwise padded past the window": ((4, 4, 6, 6), (4, 1, 3, 3), 1, 3, 1, 4, False, 0),
    "transposed groups": ((5, 6, 3, 3), (6, 2, 3, 3), 2, 1, 1, 3, True, 1),
    # output padding of the stride: windows past the input's positions
    "transposed past the positions": ((5, 4, 3, 3), (4, 3, 2, 2), 1, 0, 2, 1, True, 1),
}


@contextlib.contextmanager
def columns_budget(bytes):
    lumo._C._set_conv_columns_budget_for_testing(bytes)
    try:
        yield
    finally:
        lumo._C._set_conv_columns_budget_for_testing(0)


def convolution_and_gradients(case, device, dtype):
    ishape, wshape, stride, padding, dilation, groups, transposed, opad = case
    x = sample(*ishape, dtype=dtype).to(device).requires_grad_()
    w = sample(*wshape, dtype=dtype, seed=1).to(device).requires_grad_()
    channels = wshape[1] * groups if transposed else wshape[0]
    b = sample(channels, dtype=dtype, seed=2).to(device).requires_grad_()
    if transposed:
        y = F.conv_transpose2d(x, w, b, stride, padding, opad, groups, dilation)
    else:
        y = F.conv2d(x, w, b, stride, padding, dilation, groups)
    y.backward(sample(*y.shape, dtype=dtype, seed=3).to(device))
    return [t.detach().cpu() for t in (y, x.grad, w.grad, b.grad)]


# Budgets as (images, bytes short) of the columns of that many images (of the largest
# unfolding, the one with the most windows): all at once, one image a run, runs that fit the
# budget exactly, and a byte short of it (the runs one image shorter, the last one partial); below
# one image, its channels a slice at a time: half of them, and each alone (a budget of a byte).
BUDGETS = {"default": None, "1 image": (1, 0), "2 images": (2, 0), "2 images less 1B": (2, 1),
           "3 images": (3, 0), "3 images less 1B": (3, 1), "half an image": (0.5, 0),
           "1 byte": (0, -1)}
@pytest.mark.parametrize("budget", BUDGETS.values(), ids=BUDGETS.keys())
@pytest.mark.parametrize("name", RUN_CASES)
def test_convolution_and_gradients_in_runs_of_images_match_cpu(name, budget):
    case = RUN_CASES[name]
    ishape, wshape, _, _, _, groups, transposed, _ = case
    want = convolution_and_gradients(case, "cpu", torch.float64)
    # The unfolded tensor: the input, or a transposed convolution's output (its gradient).
    unfolded, positions = (want[0].shape, ishape) if transposed else (ishape, want[0].shape)
    per_image = unfolded[1] * wshape[2] * wshape[3] * positions[2] * positions[3] * 8
    with columns_budget(0 if budget is None else int(budget[0] * per_image) - budget[1]):
        got = convolution_and_gradients(case, DEV, torch.float64)
    for g, w, what in zip(got, want, ("output", "input grad", "weight grad", "bias grad")):
        torch.testing.assert_close(g, w, rtol=1e-10, atol=1e-10, msg=lambda m: f"{what}: {m}")


@pytest.mark.parametrize("name", ["small map", "depthwise", "groups of two channels"])
def test_float_convolution_and_gradients_in_runs_match_cpu(name):
    case = RUN_CASES[name]
    want = convolution_and_gradients(case, "cpu", torch.float32)
    with columns_budget(2 * 4 * case[0][1] * 9 * 16):
        got = convolution_and_gradients(case, DEV, torch.float32)
    for g, w in zip(got, want):
        torch.testing.assert_close(g, w, rtol=1e-4, atol=1e-4)


# Columns of 2.2 and 2.4 GB: of 20 images of 64 channels at 224x224 (245 MiB), and of one image
# of 64 channels at 1024x1024 (256 MiB).
@pytest.mark.parametrize("shape", [(20, 64, 224, 224), (1, 64, 1024, 1024)], ids=str)
def test_convolution_whose_columns_pass_32_bits_runs(shape):
    x = sample(*shape)
    w, b = sample(8, 64, 3, 3, seed=1) / 24, sample(8, seed=2)
    want = F.conv2d(x, w, b, 1, 1)
    got = F.conv2d(x.to(DEV), w.to(DEV), b.to(DEV), 1, 1).cpu()
    torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)
