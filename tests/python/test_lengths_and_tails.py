"""Element-wise operators over lengths at their kernels' edges, against torch on the CPU: every
leftover of a four-wide vector, a length of one, primes, and the CPU work-group sizes plus and
minus one. Results go into views of larger tensors whose margins must stay untouched: a tail
that is not guarded writes past its tensor."""

import pytest
import torch

DEV = "nyx"
MARGIN = 4099  # past the largest work-group of four-wide items
SENTINEL = 1234.5


def lengths():
    """Element counts: each leftover of four around the item counts where group sizes change."""
    counts = {1, 2, 3, 5, 97, 1031}
    for items in (63, 64, 65, 1023, 1024, 1025, 16383, 16384, 16385):
        counts.update(items * 4 + leftover for leftover in range(4))
    return sorted(counts)


LENGTHS = lengths()


def values(n, seed, low=-4.0, high=4.0):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(n, generator=g, dtype=torch.float32) * (high - low) + low


def run_into_view(fn, inputs, shape):
    """fn(*device inputs, view) with the view inside a larger tensor; returns the view's
    result on the CPU after checking the margins."""
    n = 1
    for s in shape:
        n *= s
    big = torch.full((n + 2 * MARGIN,), SENTINEL, device=DEV)
    view = big[MARGIN:MARGIN + n].view(shape)
    fn(*[t.to(DEV) for t in inputs], view)
    host = big.cpu()
    assert torch.all(host[:MARGIN] == SENTINEL), "written before the tensor"
    assert torch.all(host[MARGIN + n:] == SENTINEL), "written past the tensor"
    return host[MARGIN:MARGIN + n].view(shape)


# One input, written into `out`; (function, input range). Operators the device has no out= form
# of copy their result into it, so that only their values are checked.
FLAT = {
    "exp": (lambda x, out: torch.exp(x, out=out), (-4.0, 4.0)),
    "sqrt": (lambda x, out: torch.sqrt(x, out=out), (0.0, 9.0)),
    "relu": (lambda x, out: out.copy_(torch.relu(x)), (-4.0, 4.0)),
    "sigmoid": (lambda x, out: torch.sigmoid(x, out=out), (-8.0, 8.0)),
    "gelu": (lambda x, out: torch._C._nn.gelu(x, out=out), (-4.0, 4.0)),
    "silu": (lambda x, out: torch._C._nn.silu(x, out=out), (-4.0, 4.0)),
    "hardtanh": (lambda x, out: torch._C._nn.hardtanh(x, -0.5, 2.0, out=out), (-4.0, 4.0)),
    "elu": (lambda x, out: torch._C._nn.elu(x, 0.7, out=out), (-4.0, 4.0)),
}

# Gradient and forward operand; the gradients of the activations.
GRADIENTS = {
    "gelu_backward": lambda g, x, out: out.copy_(torch.ops.aten.gelu_backward(g, x)),
    "elu_backward": lambda g, x, out: torch.ops.aten.elu_backward.grad_input(
        g, 0.7, 1.0, 1.0, False, x, grad_input=out),
}


@pytest.mark.parametrize("name", sorted(FLAT))
def test_one_input_operators_at_every_length(name):
    fn, (low, high) = FLAT[name]
    for n in LENGTHS:
        x = values(n, n, low, high)
        got = run_into_view(fn, [x], (n,))
        torch.testing.assert_close(got, fn(x, torch.empty(n)), rtol=1e-5, atol=1e-5,
                                   msg=lambda m: f"{name} over {n}: {m}")


@pytest.mark.parametrize("name", sorted(GRADIENTS))
def test_activation_gradients_at_every_length(name):
    fn = GRADIENTS[name]
    for n in LENGTHS:
        g, x = values(n, n), values(n, n + 1)
        got = run_into_view(fn, [g, x], (n,))
        torch.testing.assert_close(got, fn(g, x, torch.empty(n)), rtol=1e-5, atol=1e-5,
                                   msg=lambda m: f"{name} over {n}: {m}")


# Shapes of the broadcasting kernels for a row length n: flat, a row over rows, a column over
# columns, and both operands broadcast.
def broadcast_shapes(n):
    return [((n,), (n,)), ((3, n), (n,)), ((3, n), (3, 1)), ((3, 1), (1, n))]


TWO_INPUTS = {
    "add": lambda a, b, out: torch.add(a, b, alpha=2, out=out),
    "mul": lambda a, b, out: torch.mul(a, b, out=out),
    "clamp": lambda a, b, out: torch.clamp(a, min=b, max=b + 1, out=out),
    "where": lambda a, b, out: torch.where(a > b, a, b, out=out),
    "masked_fill": lambda a, b, out: out.copy_(a.expand_as(out)).masked_fill_(out > b, -3.0),
}


@pytest.mark.parametrize("name", sorted(TWO_INPUTS))
def test_broadcasting_operators_at_every_row_length(name):
    fn = TWO_INPUTS[name]
    for n in LENGTHS:
        for a_shape, b_shape in broadcast_shapes(n):
            a = values(int(torch.Size(a_shape).numel()), n).view(a_shape)
            b = values(int(torch.Size(b_shape).numel()), n + 7).view(b_shape)
            shape = torch.broadcast_shapes(a_shape, b_shape)
            got = run_into_view(fn, [a, b], shape)
            torch.testing.assert_close(got, fn(a, b, torch.empty(shape)), rtol=1e-5, atol=1e-5,
                                       msg=lambda m: f"{name} {a_shape} {b_shape}: {m}")
