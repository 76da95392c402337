"""The custom operator library "nyx": its schemas, device kernels, the autograd of fast_gelu and
the functionalization of mira_gemm.out, against references computed here."""

import math

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV, expect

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


def test_schema_without_body_has_no_kernel():
    x = torch.ones(2, 3, device=DEV)
    with pytest.raises(NotImplementedError, match="nyx::mira_broadcast"):
        NYX.mira_broadcast(x, [4, 2, 3])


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


def test_placeholders():
    x = torch.ones(2, 4, device=DEV)
    assert NYX.silu_and_mul(x) is None  # an undefined tensor reaches Python as None


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_fast_gelu_backward_is_the_derivative(dtype):
    x = sample(6, 7)
    grad = sample(6, 7, seed=3)
    got = NYX.fast_gelu_backward(grad.to(dtype).to(DEV), x.to(dtype).to(DEV))
    assert got.dtype == dtype
    expect(got, (grad.to(dtype).float() * ref_fast_gelu_grad(x.to(dtype))).to(dtype))


@pytest.mark.parametrize("a_shape,b_shape,bias_shape", [
    ((3, 5), (5, 4), None), ((17, 33), (33, 9), (9,)), ((2, 4, 6), (6, 3), (4, 3)),
    ((1, 1), (1, 1), (1,))])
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


def test_mira_gemm_refusals():
    a, b = torch.ones(3, 4, device=DEV), torch.ones(5, 2, device=DEV)
    with pytest.raises(RuntimeError, match="mira_gemm fail, invalid tensor size"):
        NYX.mira_gemm(a, b, None)
    # An operand at a storage offset is multiplied like any other.
    got = NYX.mira_gemm(torch.ones(10, 4, device=DEV)[1:4], torch.ones(4, 2, device=DEV), None)
    torch.testing.assert_close(got.cpu(), torch.full((3, 2), 4.0))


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
