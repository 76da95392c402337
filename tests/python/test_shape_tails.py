"""Extents at every tail through the data movement and pooling operators, against the CPU: row
lengths and image widths that reach every leftover of the vector widths (1 to 9), a prime, and
each work-group size of CPU devices minus one, itself and plus one. Results go into the front of
a larger buffer whose rest must keep its values, so that a rounded-up launch that writes past its
last item shows."""

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV, expect

aten = torch.ops.aten

# The work-group sizes the runtime picks from on CPU devices: powers of two from 64 to 4096.
GROUP_SIZES = [64 << k for k in range(7)]
TAILS = list(range(1, 10)) + [61] + [g + d for g in GROUP_SIZES for d in (-1, 0, 1)]
SENTINEL = -7


def sample(*sizes, dtype=torch.float32, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*sizes, generator=g) * 4).to(dtype)


def fenced(shape, dtype):
    """A device tensor of `shape` at the front of a buffer of SENTINEL values, and the buffer."""
    n = 1
    for s in shape:
        n *= s
    buffer = torch.full((n + 64,), SENTINEL, dtype=dtype, device=DEV)
    return buffer[:n].view(shape), buffer


def expect_fenced(got, buffer, want):
    expect(got, want)
    rest = buffer[got.numel():].cpu()
    assert torch.equal(rest, torch.full_like(rest, SENTINEL)), "written past the output"


ROW_OPS = {
    # A converting copy of rows (the flat copy with a leftover shift).
    "to int32": (lambda x: x.to(torch.int32), torch.int32,
                 lambda x, out: out.copy_(x)),
    # Slabs of both parts along the rows.
    "cat": (lambda x: torch.cat([x, x[:, :3]], 1), torch.float32,
            lambda x, out: torch.cat([x, x[:, :3]], 1, out=out)),
    # Whole rows selected, the rows moved in vectors with a leftover.
    "index_select rows": (lambda x: x.index_select(0, torch.tensor([2, 0, 2])), torch.float32,
                          lambda x, out: torch.index_select(
                              x, 0, torch.tensor([2, 0, 2], device=DEV), out=out)),
    # Positions along the row itself.
    "index_select positions": (
        lambda x: x.index_select(1, torch.arange(x.shape[1] - 1, -1, -1)), torch.float32,
        lambda x, out: torch.index_select(
            x, 1, torch.arange(x.shape[1] - 1, -1, -1, device=DEV), out=out)),
}


@pytest.mark.parametrize("length", TAILS)
@pytest.mark.parametrize("op", ROW_OPS, ids=str)
def test_rows_of_every_tail(op, length):
    reference, dtype, run = ROW_OPS[op]
    x = sample(3, length)
    want = reference(x).to(dtype)
    out, buffer = fenced(tuple(want.shape), dtype)
    run(x.to(DEV), out)
    expect_fenced(out, buffer, want)


@pytest.mark.parametrize("length", TAILS)
def test_constant_pad_of_every_tail(length):
    x = sample(2, 3, length)
    expect(F.pad(x.to(DEV), (2, 1, 1, 0), value=0.5), F.pad(x, (2, 1, 1, 0), value=0.5))


PLANE_OPS = {
    "adaptive_avg_pool2d": lambda x: F.adaptive_avg_pool2d(x, (2, (x.shape[-1] + 1) // 2)),
    "adaptive_max_pool2d": lambda x: F.adaptive_max_pool2d(x, (2, (x.shape[-1] + 2) // 3)),
    # The generic window (padding) and, from width 2, the 2x2 window.
    "max_pool2d 3x3": lambda x: F.max_pool2d(x, 3, 1, 1),
    "max_pool2d 2x2": lambda x: F.max_pool2d(x, 2, 2) if x.shape[-1] >= 2 else x,
    "unfold": lambda x: F.unfold(x, 3, padding=1),
}


@pytest.mark.parametrize("width", TAILS)
@pytest.mark.parametrize("op", PLANE_OPS, ids=str)
def test_planes_of_every_width(op, width):
    x = sample(1, 2, 3, width)
    expect(PLANE_OPS[op](x.to(DEV)), PLANE_OPS[op](x))


@pytest.mark.parametrize("width", TAILS)
def test_fold_of_every_width(width):
    # Columns of 2x2 windows of two channels over 4 x (width + 1) images: 3 x width positions.
    cols = sample(1, 2 * 4, 3 * width)
    expect(F.fold(cols.to(DEV), (4, width + 1), 2), F.fold(cols, (4, width + 1), 2))


@pytest.mark.parametrize("width", TAILS)
def test_adaptive_avg_pool2d_and_gradient_into_a_fenced_output(width):
    x = sample(1, 2, 3, width)
    size = (2, (width + 1) // 2)
    want = F.adaptive_avg_pool2d(x, size)
    out, buffer = fenced(tuple(want.shape), torch.float32)
    aten.adaptive_avg_pool2d.out(x.to(DEV), size, out=out)
    expect_fenced(out, buffer, want)
    dy = sample(*want.shape, seed=1)
    dx = aten._adaptive_avg_pool2d_backward(dy.to(DEV), x.to(DEV))
    expect(dx, aten._adaptive_avg_pool2d_backward(dy, x))
