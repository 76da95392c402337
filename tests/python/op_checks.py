"""Comparison of device operator results with the framework's CPU results."""

import torch

DEV = "nyx"

# The device computes half in float and rounds once; floating results may differ in the last bits.
TOL = {torch.float32: (1e-5, 1e-5), torch.float64: (1e-5, 1e-6), torch.float16: (2e-3, 2e-3)}


def expect(got, want):
    """`got` is a device tensor with want's dtype and shape and (within TOL) its values."""
    assert got.device.type == DEV
    assert got.dtype == want.dtype and got.shape == want.shape
    rtol, atol = TOL.get(want.dtype, (0, 0))
    torch.testing.assert_close(got.cpu(), want, rtol=rtol, atol=atol, equal_nan=True)


def expect_or_past_range(got, want, past=True, exact=None):
    """The range rule: where `past` holds (the CPU's or the exact result, or the partial sums or
    products that make it, pass or touch the dtype's range), any non-finite value, a zero where
    the exact value lies below the normal numbers, or `exact` (the exact result rounded, where
    `want` is the CPU's) stands for `want`; a NaN of `want` and `exact` stays NaN (NaN operands,
    and infinities of both signs, propagate). Elsewhere as `expect`. `past` is a bool or a bool
    tensor that broadcasts to want's shape."""
    assert got.device.type == DEV
    assert got.dtype == want.dtype and got.shape == want.shape
    g = got.cpu()
    past = torch.as_tensor(past, dtype=torch.bool).expand(want.shape)
    exact = want if exact is None else exact.to(want.dtype).expand(want.shape)
    tiny = torch.finfo(want.dtype).tiny
    other_non_finite = ~torch.isfinite(g) & ~(torch.isnan(want) & torch.isnan(exact))
    underflowed = (g == 0) & (exact.abs() < tiny)
    free = past & (other_non_finite | underflowed | (g == exact))
    rtol, atol = TOL.get(want.dtype, (0, 0))
    torch.testing.assert_close(torch.where(free, want, g), want, rtol=rtol, atol=atol,
                               equal_nan=True)
