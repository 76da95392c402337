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
