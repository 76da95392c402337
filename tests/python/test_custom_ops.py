"""The custom operator library "nyx": its schemas, device kernels, the autograd of fast_gelu and
mira_dtype_cast and the functionalization of the "out" overloads, against references computed
here."""

import math

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV, TOL, expect

NYX = torch.ops.nyx

SCHEMAS = ["silu_and_mul", "paged_attention_v1", "fast_gelu", "fast_gelu_backward",
           "mira_broadcast", "mira_broadcast.out", "mira_dtype_cast",
           "mira_dtype_cast_backward", "mira_conv_transpose2d", "mira_conv2d", "mira_conv2d.out",
           "mira_gemm", "mira_gemm.out"]


def sample(*sizes, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.rand(sizes, generator=gen) * 8 - 4


def ref_fast_gelu(x):
    """The tanh form of GELU, computed in float on the host."""
    x = x.float()
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def ref_fast_gelu_grad(x):
    """d/dx of the tanh form of GELU, by autograd on the host."""
    x = x.float().clone().requires_grad_()
    ref_fast_gelu(x).sum().backward()
    return x.grad


def test_every_schema_defined_with_the_tag():
    for name in SCHEMAS:
        op_name, _, overload = name.partition(".")
        op = getattr(getattr(NYX, op_name), overload or "default")
        assert torch.Tag.pt2_compliant_tag in op.tags, name
    schema = NYX.paged_attention_v1.default._schema
    defaults = {a.name: a.default_value for a in schema.arguments if a.has_default_value()}
    assert defaults["kv_cache_dtype"] == "auto" and defaults["blocksparse_block_size"] == 64
    assert defaults["kv_scale"] == 1.0 and defaults["alibi_slopes"] is None


def test_every_schema_has_a_device_kernel():
    for name in SCHEMAS:
        assert torch._C._dispatch_has_kernel_for_dispatch_key("nyx::" + name, "PrivateUse1"), name


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("shape", [(1,), (7, 33), (2, 3, 5)])
def test_fast_gelu(dtype, shape):
    x = sample(*shape).to(dtype)
    expect(NYX.fast_gelu(x.to(DEV)), ref_fast_gelu(x).to(dtype))


def test_fast_gelu_non_contiguous_input():
    x = sample(6, 8)
    expect(NYX.fast_gelu(x.to(DEV).t()), ref_fast_gelu(x.t()))


def test_no_kernel_for_host_tensors():
    with pytest.raises(NotImplementedError, match="nyx::fast_gelu"):
        NYX.fast_gelu(torch.ones(3))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("shape", [(2, 4), (3, 5, 8), (6,), (0, 2)])
def test_silu_and_mul_gates_the_second_half(shape, dtype):
    x = sample(*shape).to(dtype) if shape != (0, 2) else torch.empty(shape, dtype=dtype)
    d = shape[-1] // 2
    want = (F.silu(x[..., :d].float()) * x[..., d:].float()).to(dtype)
    expect(NYX.silu_and_mul(x.to(DEV)), want)


def test_silu_and_mul_gradient_matches_the_host():
    x = sample(3, 8)
    grads = []
    for device in ("cpu", DEV):
        t = x.to(device).detach().requires_grad_()
        y = NYX.silu_and_mul(t) if device == DEV else F.silu(t[..., :4]) * t[..., 4:]
        assert y.grad_fn is not None
        y.sum().backward()
        grads.append(t.grad.cpu())
    torch.testing.assert_close(grads[1], grads[0], rtol=1e-5, atol=1e-6)


def test_silu_and_mul_refuses_odd_and_integer_inputs():
    with pytest.raises(RuntimeError, match="last dimension must be even"):
        NYX.silu_and_mul(torch.ones(2, 3, device=DEV))
    with pytest.raises(NotImplementedError):
        NYX.silu_and_mul(torch.ones(2, 4, dtype=torch.int64, device=DEV))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_fast_gelu_backward_is_the_derivative(dtype):
    x = sample(6, 7)
    grad = sample(6, 7, seed=3)
    got = NYX.fast_gelu_backward(grad.to(dtype).to(DEV), x.to(dtype).to(DEV))
    assert got.dtype == dtype
    expect(got, (grad.to(dtype).float() * ref_fast_gelu_grad(x.to(dtype))).to(dtype))


def silu_and_mul_64(x):
    """silu(x[..., :d]) * x[..., d:] in float64."""
    v, d = x.double(), x.shape[-1] // 2
    return F.silu(v[..., :d]) * v[..., d:]


def expect_rounded_once(got, want64, dtype):
    """`got` is the float64 value rounded once to dtype, to within its relative tolerance (down to
    the smallest subnormal: the common absolute tolerance would hide the tails)."""
    info = torch.finfo(dtype)
    torch.testing.assert_close(got.cpu(), want64.to(dtype), rtol=TOL[dtype][0],
                               atol=info.tiny * info.eps, equal_nan=True)


# (gate, up): infinite operands, and gates whose silu lies among half's subnormal numbers that a
# large factor brings back (silu rounded to half before the product is 10-40% off there).
SILU_AND_MUL_ROWS = [
    (torch.float32, math.inf, 2.0), (torch.float32, 1.5, -math.inf),
    (torch.float16, math.inf, -3.0), (torch.float16, 0.75, math.inf),
    (torch.float16, -18.0, 2000.0), (torch.float16, -16.5, -600.0), (torch.float16, 3.0, 0.25),
]


@pytest.mark.parametrize("dtype,gate,up", SILU_AND_MUL_ROWS)
def test_silu_and_mul_rounds_once(dtype, gate, up):
    x = torch.tensor([[gate, up], [up, gate]], dtype=dtype)
    got = NYX.silu_and_mul(x.reshape(1, 4).to(DEV))
    expect_rounded_once(got, silu_and_mul_64(x.reshape(1, 4)), dtype)


@pytest.mark.parametrize("gate,up", [(g, u) for dt, g, u in SILU_AND_MUL_ROWS
                                     if dt == torch.float16 and math.isfinite(g * u)])
def test_silu_and_mul_half_gradient_rounds_once(gate, up):
    x = torch.tensor([[gate, up]], dtype=torch.float16)
    t = x.to(DEV).requires_grad_()
    NYX.silu_and_mul(t).sum().backward()
    v = x.double().requires_grad_()
    silu_and_mul_64(v).sum().backward()
    expect_rounded_once(t.grad, v.grad, torch.float16)


# The negative tail, where 1 + tanh(u) cancels: down to values below half's normal numbers.
@pytest.mark.parametrize("dtype,xs", [
    (torch.float16, [-3.0, -4.0, -4.5, -5.0, -5.5, -6.0, -7.0, -9.0, 2.0, -0.0]),
    (torch.float32, [-3.0, -4.0, -5.0, -5.5, -6.0, -6.5, 1.0, math.inf, -math.inf]),
])
def test_fast_gelu_negative_tail(dtype, xs):
    x = torch.tensor(xs, dtype=dtype)
    got = NYX.fast_gelu(x.to(DEV))
    want = F.gelu(x.double(), approximate="tanh")
    expect_rounded_once(got, want, dtype)
    number = ~want.isnan()
    assert torch.equal(got.cpu().signbit()[number], want.to(dtype).signbit()[number])


@pytest.mark.parametrize("a_shape,b_shape,bias_shape", [
    ((3, 5), (5, 4), None), ((17, 33), (33, 9), (9,)), ((2, 4, 6), (6, 3), (4, 3)),
    ((1, 1), (1, 1), (1,)), ((3, 5), (5, 4), (2, 3, 4)), ((2, 1, 3, 5), (4, 5, 4), (4,)),
    ((2, 3, 5), (2, 5, 4), (3, 2, 1, 4))])
def test_mira_gemm(a_shape, b_shape, bias_shape):
    a, b = sample(*a_shape, seed=1), sample(*b_shape, seed=2)
    bias = None if bias_shape is None else sample(*bias_shape, seed=3)
    want = a @ b + (0 if bias is None else bias)
    got = NYX.mira_gemm(a.to(DEV), b.to(DEV), None if bias is None else bias.to(DEV))
    torch.testing.assert_close(got.cpu(), want, rtol=1e-4, atol=1e-4)
    out = torch.empty(0, device=DEV)
    returned = NYX.mira_gemm.out(a.to(DEV), b.to(DEV), None if bias is None else bias.to(DEV),
                                 out=out)
    assert returned is out
    torch.testing.assert_close(out.cpu(), want, rtol=1e-4, atol=1e-4)


# Values whose float product lies between integers: the out takes it cast toward zero, as copy_.
@pytest.mark.parametrize("dtype", [torch.int32, torch.int64, torch.int16, torch.uint8, torch.bool,
                                   torch.float16])
def test_mira_gemm_into_an_out_of_another_dtype(dtype):
    a = torch.tensor([[0.75, 2.5], [-1.5, 0.25], [100.3, 3.0]])
    b = torch.tensor([[1.0, -0.5, 0.0], [0.5, 1.0, 0.0]])
    if dtype == torch.uint8:
        a = a.abs()
        b = b.abs()
    want = (a.double() @ b.double()).float().to(dtype)
    out = torch.empty(0, dtype=dtype, device=DEV)
    assert NYX.mira_gemm.out(a.to(DEV), b.to(DEV), None, out=out) is out
    assert torch.equal(out.cpu(), want)


def test_mira_gemm_refusals():
    a, b = torch.ones(3, 4, device=DEV), torch.ones(5, 2, device=DEV)
    for requires_grad in (False, True):
        for x, y in ((a, b), (a[0], b), (a, b[0])):
            with pytest.raises(RuntimeError, match="mira_gemm fail, invalid tensor size"):
                NYX.mira_gemm(x.requires_grad_(requires_grad), y, None)
    with pytest.raises(RuntimeError, match="must match the size of tensor b"):
        NYX.mira_gemm(a, torch.ones(4, 2, device=DEV), torch.ones(3, device=DEV))
    # An operand at a storage offset is multiplied like any other.
    got = NYX.mira_gemm(torch.ones(10, 4, device=DEV)[1:4], torch.ones(4, 2, device=DEV), None)
    torch.testing.assert_close(got.cpu(), torch.full((3, 2), 4.0))


# Views the product reads in place (a transpose of a contiguous tensor) or through a copy (an
# expanded or sliced batch of one).
@pytest.mark.parametrize("view", [
    lambda t: t.transpose(-2, -1), lambda t: t.transpose(-2, -1).expand(4, 5, 3),
    lambda t: t.transpose(-2, -1)[None].expand(2, 4, 5, 3), lambda t: t.transpose(-2, -1)[::2]])
@pytest.mark.parametrize("operand", [0, 1])
def test_mira_gemm_of_views(view, operand):
    base, other = sample(4, 3, 5, seed=1), sample(3, 5, seed=2)
    pair = lambda v, o: (v, o) if operand == 0 else (o, v)  # noqa: E731
    want = torch.matmul(*pair(view(base), other))
    got = NYX.mira_gemm(*pair(view(base.to(DEV)), other.to(DEV)), None)
    torch.testing.assert_close(got.cpu(), want, rtol=1e-5, atol=1e-5)


# Operand and bias shapes: 2-D, batched, broadcast either way, of 4 dimensions, and biases that
# broadcast or widen the result.
GEMM_GRAD_ROWS = [
    ((3, 5), (5, 4), None), ((3, 5), (5, 4), (4,)), ((3, 5), (5, 4), (3, 1)), ((3, 5), (5, 4), ()),
    ((2, 3, 5), (2, 5, 4), (4,)), ((2, 3, 5), (5, 4), (3, 4)), ((3, 5), (2, 5, 4), None),
    ((2, 1, 3, 5), (4, 5, 4), (4,)), ((2, 1, 3, 5), (1, 4, 5, 4), None), ((3, 5), (5, 4), (2, 3, 4)),
    ((2, 3, 5), (1, 5, 4), (2, 1, 1, 4)),
]


@pytest.mark.parametrize("a_shape,b_shape,bias_shape", GEMM_GRAD_ROWS)
def test_mira_gemm_gradients_match_the_host(a_shape, b_shape, bias_shape):
    shapes = [a_shape, b_shape] + ([] if bias_shape is None else [bias_shape])
    xs = [sample(*shape, seed=k + 1).double() for k, shape in enumerate(shapes)]
    host = [x.clone().requires_grad_() for x in xs]
    dev = [x.float().to(DEV).requires_grad_() for x in xs]
    want = host[0] @ host[1] + (host[2] if len(host) == 3 else 0)
    got = NYX.mira_gemm(dev[0], dev[1], dev[2] if len(dev) == 3 else None)
    assert got.grad_fn.name() == "MiraGemmBackward0" and got.shape == want.shape
    # The recorded product is the device kernel's own.
    assert torch.equal(got.detach().cpu(), NYX.mira_gemm(*[d.detach() for d in dev[:2]],
                                                         dev[2].detach() if len(dev) == 3 else
                                                         None).cpu())
    seed = torch.linspace(-2, 2, want.numel(), dtype=torch.float64).reshape(want.shape)
    (want * seed).sum().backward()
    (got * seed.float().to(DEV)).sum().backward()
    for d, h in zip(dev, host):
        assert d.grad.shape == h.shape
        torch.testing.assert_close(d.grad.cpu().double(), h.grad, rtol=1e-5, atol=1e-5)


def test_mira_gemm_gradients_of_some_operands():
    a, b, bias = sample(2, 3, 5, seed=1), sample(5, 4, seed=2), sample(4, seed=3)
    for wanted in ((0,), (1,), (2,), (0, 2)):
        grads = []
        for device in (DEV, "cpu"):
            leaves = [t.to(device, copy=True).requires_grad_(k in wanted)
                      for k, t in enumerate((a, b, bias))]
            y = (NYX.mira_gemm(*leaves) if device == DEV
                 else leaves[0] @ leaves[1] + leaves[2])
            grads.append(torch.autograd.grad(y.pow(2).sum(), [leaves[k] for k in wanted]))
        for got, want in zip(*grads):
            torch.testing.assert_close(got.cpu(), want, rtol=1e-4, atol=1e-4)


# Each operand is saved for the other's gradient alone, as the host's product saves them: a change
# in place of a saved operand refuses the backward pass, one of an operand not saved does not.
@pytest.mark.parametrize("shapes", [((3, 5), (5, 4)), ((2, 3, 5), (5, 4))])
@pytest.mark.parametrize("grad_of,changed,refused", [
    ((0, 1), 0, True), ((0, 1), 1, True), ((0,), 0, False), ((0,), 1, True), ((1,), 1, False)])
def test_mira_gemm_refuses_an_operand_changed_in_place(shapes, grad_of, changed, refused):
    for device in ("cpu", DEV):
        # Non-leaf operands, which may change in place.
        a, b = [(sample(*shape, seed=k + 1).to(device).requires_grad_(k in grad_of) * 1)
                for k, shape in enumerate(shapes)]
        y = NYX.mira_gemm(a, b, None) if device == DEV else a @ b
        (a, b)[changed].mul_(2)
        if refused:
            with pytest.raises(RuntimeError, match="modified by an inplace operation"):
                y.sum().backward()
        else:
            y.sum().backward()


def test_fast_gelu_autograd():
    x = sample(4, 5).to(DEV).requires_grad_()
    y = NYX.fast_gelu(x)
    assert y.grad_fn.name() == "FastGeluBackward0"
    assert y.grad_fn.next_functions[0][0].name() == "torch::autograd::AccumulateGrad"
    expect(y.detach(), ref_fast_gelu(x.detach().cpu()))
    seed = sample(4, 5, seed=7)
    y.backward(seed.to(DEV))
    expect(x.grad, seed * ref_fast_gelu_grad(x.detach().cpu()))
    # Through an intermediate node the edge leads to that node's gradient function.
    z = NYX.fast_gelu(x * 2)
    assert z.grad_fn.next_functions[0][0].name() == "MulBackward0"


def test_fast_gelu_without_grad_recording():
    x = sample(3).to(DEV).requires_grad_()
    with torch.no_grad():
        y = NYX.fast_gelu(x)
    assert y.grad_fn is None and not y.requires_grad
    assert NYX.fast_gelu(x.detach()).grad_fn is None
    expect(y, ref_fast_gelu(x.detach().cpu()))


def test_fast_gelu_backward_edge_not_needed():
    # Only `a` needs a gradient: the node of the detached-input branch computes nothing.
    x = sample(3).to(DEV).requires_grad_()
    a = sample(3).to(DEV).requires_grad_()
    y = NYX.fast_gelu(x)
    (grad_a,) = torch.autograd.grad((y * a).sum(), [a])
    expect(grad_a, ref_fast_gelu(x.detach().cpu()))


# Operators whose result is differentiable on the host: the device records the same history.
# Each row: the call on a device or host tensor, the host reference, and the input shapes.
DIFFERENTIABLE_ROWS = {
    "fast_gelu_backward": (lambda g, x: NYX.fast_gelu_backward(g, x),
                           lambda g, x: torch.ops.aten.gelu_backward(g, x, approximate="tanh"),
                           [(3, 4), (3, 4)]),
    "mira_broadcast": (lambda x: NYX.mira_broadcast(x, [2, 3, 4]),
                       lambda x: x.expand(2, 3, 4).clone(), [(3, 1)]),
    "mira_dtype_cast_backward": (lambda g: NYX.mira_dtype_cast_backward(g, torch.float16),
                                 lambda g: g.to(torch.float16), [(3, 4)]),
}


@pytest.mark.parametrize("name", DIFFERENTIABLE_ROWS)
def test_custom_ops_differentiate_as_the_host(name):
    call, ref, shapes = DIFFERENTIABLE_ROWS[name]
    xs = [sample(*shape, seed=k + 1).double() for k, shape in enumerate(shapes)]
    grads = []
    for device, fn in ((DEV, call), ("cpu", ref)):
        leaves = [x.to(device).float().requires_grad_() for x in xs]
        y = fn(*leaves)
        assert y.grad_fn is not None
        seed = torch.linspace(-2, 2, y.numel()).reshape(y.shape).to(y.dtype)
        (y * seed.to(device)).sum().backward()
        grads.append([leaf.grad.cpu() for leaf in leaves])
    for got, want in zip(*grads):
        torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)


def test_fast_gelu_backward_refuses_an_operand_changed_in_place():
    for device in ("cpu", DEV):
        g, x = sample(3, 4).to(device).requires_grad_(), sample(3, 4, seed=2).to(device)
        x = x.requires_grad_() * 1
        y = NYX.fast_gelu_backward(g, x) if device == DEV else torch.ops.aten.gelu_backward(
            g, x, approximate="tanh")
        x.mul_(2)
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            y.sum().backward()


CONV_T_DEFAULTS = dict(padding=[0, 0], output_padding=[0, 1], stride=[1, 2], dilation=[1, 1],
                       groups=1)
# Transposed convolutions the host refuses in float64, the operator's meaning: input, weight and
# bias shapes and the arguments that differ from CONV_T_DEFAULTS. The framework's own float
# kernels take some of them (an output extent of 0 among them).
CONV_T_REFUSED = {
    "extent 0, grouped": ((2, 6, 1, 3), (6, 1, 2, 3), None,
                          dict(padding=[1, 0], output_padding=[0, 1], stride=[2, 2], groups=2)),
    "extent 0": ((1, 2, 1, 3), (2, 1, 1, 1), None, dict(padding=[1, 0], stride=[2, 1],
                                                         output_padding=[1, 0])),
    "negative extent": ((1, 2, 3, 3), (2, 1, 3, 3), (1,), dict(padding=[5, 5], stride=[3, 3])),
    "output padding reaching stride and dilation": ((1, 2, 3, 3), (2, 1, 3, 3), None,
                                                    dict(output_padding=[2, 1])),
    "zero dilation": ((1, 2, 3, 3), (2, 1, 3, 3), None, dict(dilation=[0, 1])),
    "negative dilation": ((1, 2, 3, 3), (2, 1, 3, 3), None, dict(dilation=[1, -1])),
    "negative padding": ((1, 2, 3, 3), (2, 1, 3, 3), None, dict(padding=[-1, 0])),
    "negative output padding": ((1, 2, 3, 3), (2, 1, 3, 3), None, dict(output_padding=[-1, 0])),
    "zero stride": ((1, 2, 3, 3), (2, 1, 3, 3), None, dict(stride=[0, 2])),
    "zero groups": ((1, 2, 3, 3), (2, 1, 3, 3), None, dict(groups=0)),
    "weight not divisible by groups": ((1, 3, 3, 3), (3, 1, 3, 3), None, dict(groups=2)),
    "input channels": ((1, 4, 3, 3), (2, 1, 3, 3), None, {}),
    "bias size": ((1, 2, 3, 3), (2, 1, 3, 3), (3,), {}),
    "empty batch, extent 0": ((0, 2, 1, 1), (2, 1, 1, 1), None, dict(padding=[1, 0])),
    "empty rows": ((1, 2, 0, 3), (2, 1, 1, 1), None, {}),
    # Two faults: the host's first.
    "zero dilation and extent 0": ((1, 2, 1, 3), (2, 1, 1, 1), None,
                                   dict(padding=[1, 0], dilation=[0, 1])),
    "bias size and extent 0": ((1, 2, 1, 3), (2, 1, 1, 1), (2,), dict(padding=[1, 0])),
}


def conv_t_operands(name, table):
    xs, ws, bs, kw = table[name]
    x, w = sample(*xs, seed=1).double(), sample(*ws, seed=2).double()
    return x, w, None if bs is None else sample(*bs, seed=3).double(), {**CONV_T_DEFAULTS, **kw}


def host_conv_t(x, w, b, a):
    return F.conv_transpose2d(x, w, b, a["stride"], a["padding"], a["output_padding"],
                              a["groups"], a["dilation"])


def device_conv_t(x, w, b, a, requires_grad):
    x, w = (t.float().to(DEV).requires_grad_(requires_grad) for t in (x, w))
    return NYX.mira_conv_transpose2d(x, w, None if b is None else b.float().to(DEV),
                                     a["padding"], a["output_padding"], a["stride"],
                                     a["dilation"], a["groups"])


@pytest.mark.parametrize("requires_grad", [False, True])
@pytest.mark.parametrize("name", CONV_T_REFUSED)
def test_mira_conv_transpose2d_refuses_what_the_host_refuses(name, requires_grad):
    x, w, b, args = conv_t_operands(name, CONV_T_REFUSED)
    with pytest.raises(RuntimeError) as host:
        host_conv_t(x, w, b, args)
    with pytest.raises(RuntimeError) as device:
        device_conv_t(x, w, b, args, requires_grad)
    assert str(device.value).splitlines()[0] == str(host.value).splitlines()[0]


# Edges the host takes: an empty batch, an output extent of exactly 1, output padding past the
# stride within the dilation.
CONV_T_TAKEN = {
    "empty batch": ((0, 2, 3, 3), (2, 1, 3, 3), (1,), {}),
    "extent 1": ((1, 2, 3, 3), (2, 1, 3, 3), (1,), dict(padding=[4, 0], stride=[3, 1],
                                                         output_padding=[0, 0])),
    "output padding within the dilation": ((1, 2, 3, 3), (2, 1, 3, 3), None,
                                           dict(output_padding=[1, 1], stride=[1, 1],
                                                dilation=[2, 2])),
}


@pytest.mark.parametrize("requires_grad", [False, True])
@pytest.mark.parametrize("name", CONV_T_TAKEN)
def test_mira_conv_transpose2d_takes_what_the_host_takes(name, requires_grad):
    x, w, b, args = conv_t_operands(name, CONV_T_TAKEN)
    got = device_conv_t(x, w, b, args, requires_grad)
    torch.testing.assert_close(got.detach().cpu().double(), host_conv_t(x, w, b, args),
                               rtol=1e-5, atol=1e-5)


def gemm_into_out(a, b, bias, out):
    NYX.mira_gemm.out(a, b, bias, out=out)
    return out


@pytest.mark.parametrize("with_bias", [False, True])
def test_functionalize_mira_gemm_out(with_bias):
    a, b, bias = sample(3, 5, seed=1), sample(5, 4, seed=2), sample(4, seed=3)
    want = a @ b + (bias if with_bias else 0)
    out = torch.zeros(3, 4, device=DEV)
    got = torch.func.functionalize(gemm_into_out)(
        a.to(DEV), b.to(DEV), bias.to(DEV) if with_bias else None, out)
    torch.testing.assert_close(got.cpu(), want, rtol=1e-4, atol=1e-4)
    # The mutation of the functional out is written back to the caller's tensor.
    torch.testing.assert_close(out.cpu(), want, rtol=1e-4, atol=1e-4)


def test_functionalization_kernel_paths():
    a, b = sample(2, 3, seed=1), sample(3, 2, seed=2)
    want = a @ b
    a_f = torch._to_functional_tensor(a.to(DEV))
    out_f = torch._to_functional_tensor(torch.zeros(2, 2, device=DEV))
    plain_out = torch.zeros(2, 2, device=DEV)
    torch._enable_functionalization(reapply_views=True)
    try:
        returned = NYX.mira_gemm.out(a_f, b.to(DEV), None, out=out_f)
        assert returned is out_f
        torch._sync(out_f)
        with pytest.raises(RuntimeError, match="mutating a non-functional tensor with a "
                                               "functional tensor is not allowed."):
            NYX.mira_gemm.out(a_f, b.to(DEV), None, out=plain_out)
    finally:
        torch._disable_functionalization()
    torch.testing.assert_close(torch._from_functional_tensor(out_f).cpu(), want, rtol=1e-4,
                               atol=1e-4)
    assert plain_out.abs().sum().item() == 0


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32, torch.int64])
@pytest.mark.parametrize("shape,size", [
    ((1, 3), (4, 3)), ((), (4, 3)), ((5, 1, 3), (2, 5, 4, 3)), ((7,), (7,)), ((1, 1), (3, 0)),
    ((1, 300), (5, 300)),
])
def test_mira_broadcast(dtype, shape, size):
    x = sample(*shape, seed=4).to(dtype)
    got = NYX.mira_broadcast(x.to(DEV), size)
    expect(got, x.expand(size).contiguous())


def test_mira_broadcast_views_out_and_refusal():
    x = sample(3, 1, seed=5)
    expect(NYX.mira_broadcast(x.to(DEV).t(), [4, 3]), x.t().expand(4, 3).contiguous())
    # The out form writes self broadcast to out's own shape, whatever size says.
    out = torch.zeros(2, 3, device=DEV)
    assert NYX.mira_broadcast.out(x.t().to(DEV), [4, 3], out=out) is out
    expect(out, x.t().expand(2, 3).contiguous())
    with pytest.raises(RuntimeError):
        NYX.mira_broadcast(sample(2, 3).to(DEV), [4, 3])
    assert out.shape == (2, 3)


# The out form checks that self broadcasts to out's shape before anything else, an empty out too.
@pytest.mark.parametrize("shape,out_shape", [
    ((2, 3), (0,)), ((2, 3), (0, 3)), ((3,), (2, 0)), ((2, 1, 3), (1, 3)), ((1, 3), (0, 3)),
    ((), (0, 2)), ((2, 3), (4, 2, 3)),
])
def test_mira_broadcast_out_checks_the_shape_first(shape, out_shape):
    x = sample(*shape, seed=6)
    out = torch.zeros(out_shape, device=DEV)
    try:
        want = x.expand(out_shape).contiguous()
    except RuntimeError:
        with pytest.raises(RuntimeError, match="does not broadcast"):
            NYX.mira_broadcast.out(x.to(DEV), list(out_shape), out=out)
        return
    NYX.mira_broadcast.out(x.to(DEV), list(out_shape), out=out)
    expect(out, want)


@pytest.mark.parametrize("src,dst", [
    (torch.float32, torch.float16), (torch.float16, torch.float32), (torch.float32, torch.int32),
    (torch.int64, torch.float32), (torch.int32, torch.int64), (torch.float32, torch.float32),
])
def test_mira_dtype_cast(src, dst):
    x = sample(7, 33, seed=6).to(src)
    d = x.to(DEV)
    got = NYX.mira_dtype_cast(d, dst)
    expect(got, x.to(dst))
    # A new tensor even when the dtype already matches.
    assert got.data_ptr() != d.data_ptr()
    expect(NYX.mira_dtype_cast(d.t(), dst), x.t().to(dst))


@pytest.mark.parametrize("src,dst", [(torch.float16, torch.float32), (torch.float32, torch.float16),
                                     (torch.float32, torch.float32)])
def test_mira_dtype_cast_gradient(src, dst):
    x = sample(4, 5, seed=7).to(src)
    g = sample(4, 5, seed=8).to(dst)
    d = x.to(DEV).requires_grad_()
    y = NYX.mira_dtype_cast(d, dst)
    assert y.grad_fn.name() == "MiraDtypeCastBackward0"
    y.backward(g.to(DEV))
    h = x.clone().requires_grad_()
    h.to(dst).backward(g)
    expect(d.grad, h.grad)
    # Through another node, and none for a cast to an integer dtype (as `to` on the CPU).
    z = NYX.mira_dtype_cast(d * 2, dst)
    assert z.grad_fn.next_functions[0][0].name() == "MulBackward0"
    assert NYX.mira_dtype_cast(d, torch.int32).grad_fn is None


def test_mira_dtype_cast_backward():
    g = sample(3, 4, seed=9).half()
    d = g.to(DEV)
    expect(NYX.mira_dtype_cast_backward(d, torch.float32), g.float())
    assert d.requires_grad
    with pytest.raises(RuntimeError, match="floating point"):
        NYX.mira_dtype_cast_backward(torch.ones(3, dtype=torch.int32, device=DEV), torch.float32)


def ref_paged_attention(q, k_cache, v_cache, tables, lens, scale, num_kv_heads):
    """Attention of each query row over its sequence's gathered cache blocks, in float64."""
    q, k_cache, v_cache = q.double(), k_cache.double(), v_cache.double()
    seqs, heads, head_size = q.shape
    block_size = k_cache.shape[3]
    group = heads // num_kv_heads
    out = torch.empty(seqs, heads, head_size, dtype=torch.float64)
    for s in range(seqs):
        length = int(lens[s])
        blocks = tables[s, :(length + block_size - 1) // block_size].long()
        # [kv heads, tokens, head_size], the sequence's tokens in order.
        keys = k_cache[blocks].permute(1, 0, 3, 2).reshape(num_kv_heads, -1, head_size)
        values = v_cache[blocks].permute(1, 0, 2, 3).reshape(num_kv_heads, -1, head_size)
        keys, values = keys[:, :length], values[:, :length]
        for h in range(heads):
            p = torch.softmax(scale * keys[h // group] @ q[s, h], dim=0)
            out[s, h] = p @ values[h // group]
    return out


def paged_problem(dtype, heads, num_kv_heads, head_size=8, blocks=8, block_size=16):
    """Lengths 1, 37 and 6: one block, three (the last partial) and one. Cache rows that no
    sequence uses hold NaN, so any read of them shows in the result."""
    tables = torch.tensor([[5, 0, 0], [2, 7, 0], [3, 0, 0]], dtype=torch.int32)
    lens = torch.tensor([1, 37, 6], dtype=torch.int32)
    q = sample(3, heads, head_size, seed=11).to(dtype)
    k_cache = sample(blocks, num_kv_heads, head_size, block_size, seed=12).to(dtype)
    v_cache = sample(blocks, num_kv_heads, block_size, head_size, seed=13).to(dtype)
    used = torch.zeros(blocks, block_size, dtype=torch.bool)
    for s in range(3):
        for t in range(int(lens[s])):
            used[tables[s, t // block_size], t % block_size] = True
    v_cache.masked_fill_(~used[:, None, :, None], float("nan"))
    k_cache.masked_fill_(~used[:, None, None, :], float("nan"))
    return q, k_cache, v_cache, tables, lens


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("heads,num_kv_heads", [(2, 2), (4, 2), (3, 1)])
def test_paged_attention_v1(dtype, heads, num_kv_heads):
    q, k_cache, v_cache, tables, lens = paged_problem(dtype, heads, num_kv_heads)
    want = ref_paged_attention(q, k_cache, v_cache, tables, lens, 0.125, num_kv_heads)
    # The nine leading arguments; the schema supplies the rest.
    got = NYX.paged_attention_v1(q.to(DEV), k_cache.to(DEV), v_cache.to(DEV), num_kv_heads, 0.125,
                                 tables.to(DEV), lens.to(DEV), 16, 48)
    assert got.dtype == dtype and got.shape == q.shape
    tol = 1e-5 if dtype == torch.float32 else 1e-2
    torch.testing.assert_close(got.cpu().double(), want, rtol=tol, atol=tol)


def test_paged_attention_v1_refusals():
    q, k_cache, v_cache, tables, lens = [t.to(DEV) for t in paged_problem(torch.float32, 2, 2)]
    # No sequences: an empty result and no device work.
    empty = NYX.paged_attention_v1(q[:0], k_cache, v_cache, 2, 0.125, tables[:0], lens[:0], 16, 48)
    assert empty.shape == (0, 2, 8) and empty.device.type == DEV

    def call(q=q, tables=tables, lens=lens, max_seq_len=48, **kwargs):
        return NYX.paged_attention_v1(q, k_cache, v_cache, 2, 0.125, tables, lens, 16,
                                      max_seq_len, **kwargs)

    # Table entries and lengths that would lead outside the caches are refused before the launch.
    bad_entry = tables.clone()
    bad_entry[1, 1] = 8
    negative = tables.clone()
    negative[2, 0] = -1
    cases = [
        (dict(tables=bad_entry), "sequence 1 names cache block 8 of 8"),
        (dict(tables=negative), "sequence 2 names cache block -1 of 8"),
        (dict(max_seq_len=32), "sequence 1 has length 37, outside 1 to 32"),
        (dict(lens=torch.tensor([1, 49, 6], dtype=torch.int32, device=DEV)), "has length 49"),
        (dict(lens=torch.tensor([1, 0, 6], dtype=torch.int32, device=DEV)), "has length 0"),
        (dict(tables=tables[:, :2]), "has length 37, outside 1 to 32"),
        (dict(tables=tables.long()), "block_tables must be int32"),
        (dict(lens=lens[:2]), "seq_lens must be int32"),
        (dict(q=q[:, :, :4]), "key_cache must be"),
        (dict(alibi_slopes=torch.ones(2, device=DEV)), "ALiBi"),
        (dict(kv_cache_dtype="fp8"), "kv_cache_dtype"),
        (dict(blocksparse_vert_stride=2), "block-sparse"),
        (dict(q=q.cpu()), "same device"),
    ]
    for kwargs, message in cases:
        with pytest.raises(RuntimeError, match=message):
            call(**kwargs)
    # Unused table entries are never read: any value there is harmless.
    loose = tables.clone()
    loose[0, 1:] = 1000
    expect(call(tables=loose), call().cpu())


def conv2d_into_out(x, w, bias, out):
    NYX.mira_conv2d.out(x, w, bias, [1, 1], [1, 1], [1, 1], 1, out=out)
    return out


def broadcast_into_out(x, out):
    NYX.mira_broadcast.out(x, [4, 3], out=out)
    return out


@pytest.mark.parametrize("with_bias", [False, True])
def test_functionalize_mira_conv2d_out(with_bias):
    x, w, bias = sample(1, 2, 5, 5, seed=1), sample(3, 2, 3, 3, seed=2), sample(3, seed=3)
    want = torch.nn.functional.conv2d(x, w, bias if with_bias else None, padding=1)
    out = torch.zeros(1, 3, 5, 5, device=DEV)
    got = torch.func.functionalize(conv2d_into_out)(
        x.to(DEV), w.to(DEV), bias.to(DEV) if with_bias else None, out)
    torch.testing.assert_close(got.cpu(), want, rtol=1e-4, atol=1e-4)
    torch.testing.assert_close(out.cpu(), want, rtol=1e-4, atol=1e-4)
    # Plain tensors throughout: the out form runs and returns the caller's out.
    plain = torch.zeros(1, 3, 5, 5, device=DEV)
    assert conv2d_into_out(x.to(DEV), w.to(DEV), None, plain) is plain
    torch.testing.assert_close(plain.cpu(), torch.nn.functional.conv2d(x, w, padding=1),
                               rtol=1e-4, atol=1e-4)


def test_functionalize_mira_broadcast_out():
    x = sample(1, 3, seed=4)
    out = torch.zeros(4, 3, device=DEV)
    got = torch.func.functionalize(broadcast_into_out)(x.to(DEV), out)
    expect(got, x.expand(4, 3).contiguous())
    expect(out, x.expand(4, 3).contiguous())
    x_f = torch._to_functional_tensor(x.to(DEV))
    plain_out = torch.zeros(4, 3, device=DEV)
    torch._enable_functionalization(reapply_views=True)
    try:
        with pytest.raises(RuntimeError, match="mutating a non-functional tensor with a "
                                               "functional tensor is not allowed."):
            NYX.mira_broadcast.out(x_f, [4, 3], out=plain_out)
    finally:
        torch._disable_functionalization()
    assert plain_out.abs().sum().item() == 0


def test_operands_on_two_devices_are_refused_before_device_work(two_devices):
    out = two_devices(
        """
        nyx = torch.ops.nyx
        a = torch.zeros(4, 3, device="nyx:0")
        other = torch.ones(2, 3, device="nyx:1")
        index = torch.tensor([0, 1], device="nyx:1")
        q = torch.ones(1, 2, 8, device="nyx:0")
        k = torch.ones(1, 2, 8, 16, device="nyx:1")
        v = torch.ones(1, 2, 16, 8, device="nyx:0")
        tables = torch.zeros(1, 1, dtype=torch.int32, device="nyx:0")
        lens = torch.ones(1, dtype=torch.int32, device="nyx:0")
        calls = [
            lambda: a.index_copy(0, index, other),
            lambda: a.index_copy_(0, torch.tensor([0, 1], device="nyx:0"), other),
            lambda: nyx.mira_broadcast.out(other, [4, 3], out=a),
            lambda: nyx.paged_attention_v1(q, k, v, 2, 1.0, tables, lens, 16, 16),
        ]
        for call in calls:
            try:
                call()
            except RuntimeError as error:
                assert "Expected all tensors to be on the same device" in str(error), error
            else:
                raise AssertionError("operands on two devices were not refused")
        assert a.abs().sum().item() == 0
        print("ok")
        """
    )
    assert "ok" in out
