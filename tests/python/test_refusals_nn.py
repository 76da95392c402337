"""Neural-network families against CPU: convolutions over channels_last and transposed operands,
norm gradients under every output mask and over empty batches, padding bounds, mixed dtypes, and
addmm with beta 0. Each family is a table of cases run on both devices."""

import itertools

import pytest
import torch
import torch.nn.functional as F

from op_checks import DEV
from test_contract import compare_with_cpu, rand

aten = torch.ops.aten

# ---- convolutions over any layout ----------------------------------------------------------


def layout(t, kind):
    """`t` with the same values stored another way: channels_last (for 3-D, channels innermost
    too), or the last two dimensions stored transposed."""
    if kind == "cl":
        if t.dim() == 4:
            return t.contiguous(memory_format=torch.channels_last)
        return t.transpose(1, 2).contiguous().transpose(1, 2)
    if kind == "t":
        return t.transpose(-1, -2).contiguous().transpose(-1, -2)
    return t


# name, functional, input sizes, weight sizes, keyword arguments, layouts of (input, weight,
# grad_output)
CONV_CASES = [
    ("conv2d cl input", F.conv2d, (2, 4, 7, 6), (6, 4, 3, 3), {}, ("cl", "", "")),
    ("conv2d cl weight", F.conv2d, (2, 4, 7, 6), (6, 4, 3, 3), {}, ("", "cl", "")),
    ("conv2d transposed weight", F.conv2d, (2, 4, 7, 6), (6, 4, 3, 2), {}, ("", "t", "")),
    ("conv2d transposed grad", F.conv2d, (2, 4, 7, 6), (6, 4, 3, 3), {}, ("", "", "t")),
    ("conv2d all cl, padded, strided", F.conv2d, (2, 4, 7, 6), (6, 4, 3, 3),
     {"stride": 2, "padding": 1}, ("cl", "cl", "cl")),
    ("conv2d groups 2 cl", F.conv2d, (2, 4, 7, 6), (6, 2, 3, 3), {"groups": 2},
     ("cl", "cl", "t")),
    ("depthwise cl input", F.conv2d, (2, 4, 7, 6), (4, 1, 3, 3), {"groups": 4}, ("cl", "", "")),
    ("depthwise transposed everything", F.conv2d, (2, 4, 7, 6), (8, 1, 2, 3), {"groups": 4},
     ("t", "t", "t")),
    ("conv1d transposed", F.conv1d, (2, 4, 9), (6, 4, 3), {}, ("t", "t", "t")),
    ("conv1d groups 2", F.conv1d, (2, 4, 9), (6, 2, 3), {"groups": 2, "padding": 1},
     ("cl", "t", "t")),
    ("conv_transpose2d cl input", F.conv_transpose2d, (2, 4, 5, 6), (4, 3, 3, 3), {},
     ("cl", "", "")),
    ("conv_transpose2d cl weight", F.conv_transpose2d, (2, 4, 5, 6), (4, 3, 3, 3), {},
     ("", "cl", "")),
    ("conv_transpose2d transposed, strided", F.conv_transpose2d, (2, 4, 5, 6), (4, 3, 3, 2),
     {"stride": 2, "output_padding": 1}, ("t", "t", "t")),
    ("conv_transpose2d groups 2", F.conv_transpose2d, (2, 4, 5, 6), (4, 3, 3, 3),
     {"groups": 2}, ("cl", "cl", "t")),
]


@pytest.mark.parametrize("name,conv,x_size,w_size,kwargs,layouts", CONV_CASES,
                         ids=[r[0] for r in CONV_CASES])
def test_convolution_layouts(name, conv, x_size, w_size, kwargs, layouts):
    def case(d):
        x = layout(rand(*x_size, dev=d), layouts[0]).requires_grad_()
        w = layout(rand(*w_size, dev=d, seed=1), layouts[1]).requires_grad_()
        b = rand(w_size[1] * kwargs.get("groups", 1) if conv is F.conv_transpose2d else w_size[0],
                 dev=d, seed=2).requires_grad_()
        y = conv(x, w, b, **kwargs)
        g = layout(rand(*y.shape, dev=d, seed=3), layouts[2])
        return (y.detach(),) + torch.autograd.grad(y, (x, w, b), g)
    compare_with_cpu(case)


def test_model_to_channels_last_trains():
    def case(d):
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.Conv2d(4, 4, 3, groups=2),
                                    torch.nn.ConvTranspose2d(4, 2, 2, stride=2))
        model = model.to(d).to(memory_format=torch.channels_last)
        x = rand(2, 3, 8, 8, dev=d).contiguous(memory_format=torch.channels_last)
        y = model(x)
        y.square().sum().backward()
        return (y.detach(),) + tuple(p.grad for p in model.parameters())
    compare_with_cpu(case)


@pytest.mark.parametrize("w_kind,x_kind,groups", [("cl", "", 1), ("t", "", 1), ("", "cl", 2),
                                                  ("cl", "cl", 4)])
def test_library_conv2d_layouts(w_kind, x_kind, groups):
    x, w, b = rand(2, 4, 7, 6), rand(8, 4 // groups, 3, 2, seed=1), rand(8, seed=2)
    want = F.conv2d(x, w, b, groups=groups)
    args = (layout(x.to(DEV), x_kind), layout(w.to(DEV), w_kind), b.to(DEV), [1, 1], [0, 0],
            [1, 1], groups)
    torch.testing.assert_close(torch.ops.nyx.mira_conv2d(*args).cpu(), want)
    out = torch.empty(2, 5, 5, 8, device=DEV).transpose(1, 3)
    torch.ops.nyx.mira_conv2d.out(*args, out=out)
    torch.testing.assert_close(out.cpu(), want)


@pytest.mark.parametrize("w_kind,x_kind,groups", [("cl", "", 1), ("t", "t", 1), ("cl", "cl", 2)])
def test_library_conv_transpose2d_layouts(w_kind, x_kind, groups):
    x, w, b = rand(2, 4, 5, 6), rand(4, 3, 3, 2, seed=1), rand(3 * groups, seed=2)
    want = F.conv_transpose2d(x, w, b, stride=2, padding=1, output_padding=1, groups=groups)
    got = torch.ops.nyx.mira_conv_transpose2d(layout(x.to(DEV), x_kind),
                                              layout(w.to(DEV), w_kind), b.to(DEV), [1, 1],
                                              [1, 1], [2, 2], [1, 1], groups)
    torch.testing.assert_close(got.cpu(), want)


# ---- norm gradients under every mask -------------------------------------------------------

MASKS = [m for m in itertools.product([False, True], repeat=3) if any(m)]


def norm_grads(d, norm, x_size, mask, seed=0):
    """The gradients of a weighted sum of `norm(x, w, b)` with respect to the operands that
    `mask` makes require grad; well-conditioned data."""
    x = (rand(*x_size, dev=d, seed=seed) * 2 + 1).requires_grad_(mask[0])
    c = x_size[-1] if norm is layer_norm else x_size[1]
    w = (rand(c, dev=d, seed=seed + 1) * 0.5 + 1).requires_grad_(mask[1])
    b = rand(c, dev=d, seed=seed + 2).requires_grad_(mask[2])
    y = norm(x, w, b)
    inputs = [t for t, wanted in zip((x, w, b), mask) if wanted]
    return torch.autograd.grad((y * rand(*y.shape, dev=d, seed=seed + 3)).sum(), inputs)


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b)


def batch_norm_train(x, w, b):
    c = x.shape[1]
    return F.batch_norm(x, torch.zeros(c, device=x.device), torch.ones(c, device=x.device), w, b,
                        training=True)


def batch_norm_eval(x, w, b):
    c = x.shape[1]
    mean = torch.linspace(-0.5, 0.5, c).to(x.device)
    var = torch.linspace(0.5, 2.0, c).to(x.device)
    return F.batch_norm(x, mean, var, w, b, training=False)


NORMS = {"layer_norm": layer_norm, "batch_norm train": batch_norm_train,
         "batch_norm eval": batch_norm_eval}


@pytest.mark.parametrize("mask", MASKS, ids=str)
@pytest.mark.parametrize("norm,x_size", [("layer_norm", (3, 5, 8)), ("batch_norm train", (4, 3, 5)),
                                         ("batch_norm eval", (4, 3, 5))])
def test_norm_backward_masks(norm, x_size, mask):
    compare_with_cpu(lambda d: norm_grads(d, NORMS[norm], x_size, mask))


def test_layer_norm_weight_gradient_of_raw_input():
    def case(d):
        w = torch.ones(4, device=d, requires_grad=True)
        x = torch.arange(8.0, device=d).reshape(2, 4)
        return torch.autograd.grad(F.layer_norm(x, (4,), w).sum(), w)
    compare_with_cpu(case)


@pytest.mark.parametrize("mask", MASKS, ids=str)
@pytest.mark.parametrize("norm,x_size", [("layer_norm", (0, 4)), ("layer_norm", (2, 0, 4)),
                                         ("batch_norm eval", (0, 3, 5))])
def test_norm_backward_empty_batch(norm, x_size, mask):
    compare_with_cpu(lambda d: norm_grads(d, NORMS[norm], x_size, mask))


@pytest.mark.parametrize("mask", MASKS, ids=str)
@pytest.mark.parametrize("train", [True, False])
def test_batch_norm_backward_of_empty_input(train, mask):
    # The CPU's operator crashes when called directly on an empty input; sums over no elements
    # are zeros.
    x = torch.ones(0, 3, 4, device=DEV)
    w = rand(3, dev=DEV)
    mean, invstd = rand(3, dev=DEV, seed=1), rand(3, dev=DEV, seed=2).abs() + 1
    got = aten.native_batch_norm_backward(x, x, w, mean, invstd, mean, invstd, train,
                                                    1e-5, list(mask))
    want = (torch.empty(0, 3, 4), torch.zeros(3), torch.zeros(3))
    for g, w_, wanted in zip(got, want, mask):
        if wanted:
            torch.testing.assert_close(g.cpu(), w_, rtol=0, atol=0)
        else:
            assert g is None


def test_batch_norm_refuses_training_on_empty_input():
    compare_with_cpu(lambda d: F.batch_norm(torch.ones(0, 3, 4, device=d), None, None,
                                            training=True))
    compare_with_cpu(lambda d: aten.native_batch_norm(
        torch.ones(0, 3, device=d), None, None, None, None, True, 0.1, 1e-5))


# ---- padding bounds ------------------------------------------------------------------------

PAD_CASES = [
    # constant: crops start first, then end, each no further than what is left
    ("constant crop past the start", (2, 3, 5), (-6, 1), "constant"),
    ("constant crop past the end", (2, 3, 5), (3, -8), "constant"),
    ("constant crops meeting past", (2, 3, 5), (-3, -3), "constant"),
    ("constant start crop undone by padding", (2, 3, 5), (-6, 7), "constant"),
    ("constant crop to nothing", (2, 3, 5), (-5, 0), "constant"),
    ("constant crop to nothing then pad", (2, 3, 5), (-5, 2), "constant"),
    ("constant crop both sides to nothing", (2, 3, 5), (-3, -2), "constant"),
    ("constant crop of a leading dimension", (2, 3, 5), (0, 0, -4, 1), "constant"),
    ("constant crop and pad", (2, 3, 5), (-2, 3, 1, -1), "constant"),
    # circular
    ("circular crop past a side", (2, 3, 5), (3, -8), "circular"),
    ("circular crop past a side, other pad", (2, 3, 5), (2, -7), "circular"),
    ("circular wrapping twice", (2, 3, 5), (6, 0), "circular"),
    ("circular crop to nothing", (2, 3, 5), (-3, -2), "circular"),
    # replicate: one padded extent must stay positive, none may be negative
    ("replicate width to 0", (1, 2, 3, 4), (-2, -2, 0, 0), "replicate"),
    ("replicate height to 0", (1, 2, 3, 4), (0, 0, -2, -1), "replicate"),
    ("replicate both to 0", (1, 2, 3, 4), (-2, -2, -2, -1), "replicate"),
    ("replicate width negative", (1, 2, 3, 4), (-3, -2, 0, 0), "replicate"),
    ("replicate 1-D to 0", (2, 3, 4), (-2, -2), "replicate"),
    ("replicate 1-D unbatched to 0", (3, 4), (-2, -2), "replicate"),
    ("replicate 3-D width to 0", (1, 1, 2, 3, 4), (-2, -2, 0, 0, 0, 0), "replicate"),
    ("replicate 3-D depth to 0", (1, 1, 2, 3, 4), (0, 0, 0, 0, -1, -1), "replicate"),
    ("replicate 3-D two to 0", (1, 1, 2, 3, 4), (0, 0, -3, 0, -1, -1), "replicate"),
    ("replicate 3-D all to 0", (1, 1, 2, 3, 4), (-4, 0, -3, 0, -2, 0), "replicate"),
    ("replicate empty batch width to 0", (0, 2, 3, 4), (-4, 0, 0, 0), "replicate"),
    ("replicate empty batch 1-D to 0", (0, 3, 4), (-4, 0), "replicate"),
]


@pytest.mark.parametrize("name,size,pad,mode", PAD_CASES, ids=[r[0] for r in PAD_CASES])
def test_pad_bounds(name, size, pad, mode):
    compare_with_cpu(lambda d: F.pad(rand(*size, dev=d), pad, mode=mode))


# The operator itself, below the functional form's own checks.
CONSTANT_PAD_CASES = [
    ("odd length", (2, 3, 5), [1, 2, 3]),
    ("longer than the dimensions", (2, 3, 5), [1] * 8),
    ("crop a middle dimension to nothing", (2, 3, 5), [0, 0, -3, 0]),
    ("crop a middle dimension past, then pad", (2, 3, 5), [0, 0, -4, 1]),
    ("crop the first dimension to nothing", (2, 3, 5), [0, 0, 0, 0, -2, 0]),
    ("crops only", (2, 3, 5), [-1, -1, -1, -1, 0, 0]),
    ("pad an empty dimension", (2, 0, 5), [0, 0, 1, 0]),
    ("crop an empty dimension", (2, 3, 0), [-1, 0]),
    ("crop an empty dimension, then pad", (2, 3, 0), [-1, 1]),
]


@pytest.mark.parametrize("name,size,pad", CONSTANT_PAD_CASES,
                         ids=[r[0] for r in CONSTANT_PAD_CASES])
def test_constant_pad_nd_shapes(name, size, pad):
    compare_with_cpu(lambda d: torch.constant_pad_nd(rand(*size, dev=d), pad, 2.5))


# ---- mixed dtypes --------------------------------------------------------------------------

H, F32, F64 = torch.float16, torch.float32, torch.float64


def ln(x_dtype, w_dtype, b_dtype):
    def case(d):
        x = rand(2, 6, dev=d).to(x_dtype)
        w = None if w_dtype is None else rand(6, dev=d, seed=1).to(w_dtype)
        b = None if b_dtype is None else rand(6, dev=d, seed=2).to(b_dtype)
        return F.layer_norm(x, (6,), w, b).float()
    return case


def bn(x_dtype, stats_dtype, w_dtype, training):
    def case(d):
        x = rand(4, 3, dev=d).to(x_dtype)
        mean = torch.zeros(3, device=d, dtype=stats_dtype)
        var = torch.ones(3, device=d, dtype=stats_dtype)
        w = None if w_dtype is None else torch.ones(3, device=d, dtype=w_dtype)
        return F.batch_norm(x, mean, var, w, None, training=training).float()
    return case


def conv(fn, x_dtype, w_dtype, b_dtype=None):
    def case(d):
        x = rand(1, 4, 5, 5, dev=d).to(x_dtype)
        w = rand(4, 4, 3, 3, dev=d, seed=1).to(w_dtype)
        b = None if b_dtype is None else rand(4, dev=d, seed=2).to(b_dtype)
        return fn(x, w, b).float()
    return case


def softmax_backward(fn, grad_dtype, input_dtype):
    def case(d):
        out = torch.softmax(rand(2, 5, dev=d), -1).to(grad_dtype)
        return fn(rand(2, 5, dev=d, seed=1).to(grad_dtype), out, -1, input_dtype)
    return case


MIXED_CASES = [
    ("layer_norm float input, half weight", ln(F32, H, None)),
    ("layer_norm float input, double bias", ln(F32, F32, F64)),
    ("layer_norm half input, half weight, float bias", ln(H, H, F32)),
    ("layer_norm half input, float weight and bias", ln(H, F32, F32)),
    ("layer_norm double input, float weight", ln(F64, F32, None)),
    ("batch_norm float input, half statistics", bn(F32, H, None, False)),
    ("batch_norm float input, half statistics, training", bn(F32, H, None, True)),
    ("batch_norm float input, half weight", bn(F32, F32, H, False)),
    ("batch_norm double input, float statistics", bn(F64, F32, None, False)),
    ("batch_norm half input, float statistics", bn(H, F32, None, False)),
    ("batch_norm half input, float statistics, half weight", bn(H, F32, H, False)),
    ("conv2d float input, half weight", conv(F.conv2d, F32, H)),
    ("conv2d float input, double weight", conv(F.conv2d, F32, F64)),
    ("conv2d half input, float weight", conv(F.conv2d, H, F32)),
    ("conv2d float input, half bias", conv(F.conv2d, F32, F32, H)),
    ("conv_transpose2d float input, half weight", conv(F.conv_transpose2d, F32, H)),
    ("conv_transpose2d double input, float weight", conv(F.conv_transpose2d, F64, F32)),
    ("conv1d float input, half weight",
     lambda d: F.conv1d(rand(1, 3, 5, dev=d), rand(2, 3, 3, dev=d, dtype=H))),
    ("_softmax half to float", lambda d: aten._softmax(rand(2, 3, dev=d).half(), -1, True)),
    ("_log_softmax half to float",
     lambda d: aten._log_softmax(rand(2, 3, dev=d).half(), -1, True)),
    ("_softmax float with half to float", lambda d: aten._softmax(rand(2, 3, dev=d), -1, True)),
    ("_softmax_backward_data half grad, float input",
     softmax_backward(aten._softmax_backward_data, H, F32)),
    ("_log_softmax_backward_data half grad, float input",
     softmax_backward(aten._log_softmax_backward_data, H, F32)),
    ("_softmax_backward_data float grad, double input",
     softmax_backward(aten._softmax_backward_data, F32, F64)),
    ("_softmax_backward_data float grad, half input",
     softmax_backward(aten._softmax_backward_data, F32, H)),
    ("_log_softmax_backward_data float grad, half input",
     softmax_backward(aten._log_softmax_backward_data, F32, H)),
    # Over no elements the framework's kernel reads nothing: a half result of a float gradient
    # and an output of another dtype pass.
    ("_log_softmax_backward_data empty float grad, half input",
     lambda d: aten._log_softmax_backward_data(torch.ones(5, 0, device=d),
                                               torch.ones(5, 0, device=d), -2, H)),
    ("_softmax_backward_data empty float grad, half input",
     lambda d: aten._softmax_backward_data(torch.ones(0, device=d), torch.ones(0, device=d), 0, H)),
    ("_softmax_backward_data empty float grad, double output", lambda d: aten
     ._softmax_backward_data(torch.ones(0, 3, device=d), torch.ones(0, 3, dtype=F64, device=d),
                             1, F32)),
    ("_log_softmax_backward_data empty int64 grad", lambda d: aten._log_softmax_backward_data(
        torch.ones(2, 0, dtype=torch.long, device=d), torch.ones(2, 0, dtype=torch.long, device=d),
        0, H)),
    ("_log_softmax_backward_data.out empty float grad, half input, half out",
     lambda d: aten._log_softmax_backward_data.out(
         torch.ones(0, 3, device=d), torch.ones(0, 3, device=d), 0, H,
         out=torch.empty(0, dtype=H, device=d))),
    ("_log_softmax_backward_data.out empty float grad, half input, float out",
     lambda d: aten._log_softmax_backward_data.out(
         torch.ones(0, 3, device=d), torch.ones(0, 3, device=d), 0, H,
         out=torch.empty(0, device=d))),
    ("_softmax_backward_data float grad, double output",
     lambda d: aten._softmax_backward_data(rand(2, 3, dev=d), rand(2, 3, dev=d).double(), 1, F32)),
    ("_log_softmax_backward_data float grad and double output, half input",
     lambda d: aten._log_softmax_backward_data(rand(2, 3, dev=d), rand(2, 3, dev=d).double(), 1,
                                               H)),
    ("_log_softmax_backward_data bool grad", lambda d: aten._log_softmax_backward_data(
        torch.ones(2, 3, dtype=torch.bool, device=d), rand(2, 3, dev=d), 1, H)),
    ("_softmax_backward_data.out of the input dtype", lambda d: aten._softmax_backward_data.out(
        rand(2, 3, dev=d).half(), rand(2, 3, dev=d).half(), -1, F32,
        grad_input=torch.empty(2, 3, device=d))),
    ("addmm int64 beta 0.5 without products", lambda d: torch.addmm(
        torch.ones(2, 2, dtype=torch.long, device=d), torch.ones(2, 0, dtype=torch.long, device=d),
        torch.ones(0, 2, dtype=torch.long, device=d), beta=0.5)),
    ("addmm int64 beta 0.5", lambda d: torch.addmm(
        torch.ones(2, 2, dtype=torch.long, device=d), torch.ones(2, 3, dtype=torch.long, device=d),
        torch.ones(3, 2, dtype=torch.long, device=d), beta=0.5)),
    ("addmm int64 beta 3 without products", lambda d: torch.addmm(
        torch.ones(2, 2, dtype=torch.long, device=d), torch.ones(2, 0, dtype=torch.long, device=d),
        torch.ones(0, 2, dtype=torch.long, device=d), beta=3)),
]


@pytest.mark.parametrize("name,case", MIXED_CASES, ids=[r[0] for r in MIXED_CASES])
def test_mixed_dtypes(name, case):
    compare_with_cpu(case)


# ---- addmm with beta 0 ---------------------------------------------------------------------


def poisoned(value, *sizes, d):
    return torch.full(sizes, value).to(d)


ADDMM_CASES = [
    ("nan input", lambda d: torch.addmm(poisoned(float("nan"), 2, 2, d=d), rand(2, 3, dev=d),
                                        rand(3, 2, dev=d, seed=1), beta=0)),
    ("inf input, alpha 2", lambda d: torch.addmm(poisoned(float("inf"), 2, 2, d=d),
                                                 rand(2, 3, dev=d), rand(3, 2, dev=d, seed=1),
                                                 beta=0, alpha=2)),
    ("broadcast nan row", lambda d: torch.addmm(poisoned(float("nan"), 2, d=d), rand(3, 3, dev=d),
                                                rand(3, 2, dev=d, seed=1), beta=0)),
    ("broadcast nan scalar", lambda d: torch.addmm(poisoned(float("nan"), d=d), rand(3, 3, dev=d),
                                                   rand(3, 2, dev=d, seed=1), beta=0.0)),
    ("transposed operands", lambda d: torch.addmm(poisoned(float("-inf"), 2, 2, d=d),
                                                  rand(3, 2, dev=d).t(),
                                                  rand(2, 3, dev=d, seed=1).t(), beta=0)),
    ("no products", lambda d: torch.addmm(poisoned(float("nan"), 2, 2, d=d), rand(2, 0, dev=d),
                                          rand(0, 2, dev=d), beta=0)),
    ("out", lambda d: torch.addmm(poisoned(float("nan"), 2, 2, d=d), rand(2, 3, dev=d),
                                  rand(3, 2, dev=d, seed=1), beta=0,
                                  out=poisoned(float("nan"), 2, 2, d=d))),
    ("out transposed", lambda d: torch.addmm(poisoned(float("nan"), 2, 1, d=d), rand(2, 3, dev=d),
                                             rand(3, 2, dev=d, seed=1), beta=0,
                                             out=poisoned(float("nan"), 2, 2, d=d).t())),
    ("in place", lambda d: poisoned(float("nan"), 2, 2, d=d).addmm_(
        rand(2, 3, dev=d), rand(3, 2, dev=d, seed=1), beta=0)),
    ("in place transposed", lambda d: poisoned(float("inf"), 2, 2, d=d).t().addmm_(
        rand(2, 3, dev=d), rand(3, 2, dev=d, seed=1), beta=0)),
    ("nonzero beta still reads", lambda d: torch.addmm(poisoned(float("nan"), 2, 2, d=d),
                                                       rand(2, 3, dev=d),
                                                       rand(3, 2, dev=d, seed=1), beta=1e-30)),
    ("int64 alpha 3", lambda d: torch.addmm(torch.full((2, 2), 2**40).to(d),
                                            torch.arange(6).reshape(2, 3).to(d),
                                            torch.arange(6).reshape(3, 2).to(d), beta=0, alpha=3)),
    ("int64", lambda d: torch.addmm(torch.full((2, 2), 2**40).to(d),
                                    torch.arange(6).reshape(2, 3).to(d),
                                    torch.arange(6).reshape(3, 2).to(d), beta=0)),
    ("shapes that cannot be multiplied", lambda d: torch.addmm(rand(2, 2, dev=d),
                                                               rand(2, 3, dev=d),
                                                               rand(2, 2, dev=d), beta=0)),
    ("mat2 not a matrix", lambda d: torch.addmm(rand(2, 2, dev=d), rand(2, 3, dev=d),
                                                rand(3, dev=d))),
    ("mm shapes that cannot be multiplied", lambda d: torch.mm(rand(2, 3, dev=d),
                                                               rand(2, 2, dev=d))),
]


@pytest.mark.parametrize("name,case", ADDMM_CASES, ids=[r[0] for r in ADDMM_CASES])
def test_addmm_beta_zero(name, case):
    compare_with_cpu(case)
