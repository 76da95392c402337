"""Layer, batch and instance normalisation of values whose mean is large beside their spread, and
of constant rows, against a float64 CPU computation on the same values: forward, gradients by
autograd, saved and running statistics. Summing x and x^2 in one pass loses the whole variance on
these rows (wrong values, NaN, a zero running variance)."""

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV

aten = torch.ops.aten


def randn(*shape, seed=0):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)


def row_near_1e6():
    return torch.tensor([[1e6 + 0.125, 1e6 - 0.125, 1e6 + 0.25, 1e6 - 0.25]], dtype=torch.float64)


# Rows of values (normalised along the last dimension), in float64 before the cast to the dtype.
ROWS = [
    pytest.param(torch.float32, row_near_1e6, id="f32-1e6-exact"),
    pytest.param(torch.float32, lambda: 1e4 + 0.01 * randn(6, 64), id="f32-1e4-spread-0.01"),
    pytest.param(torch.float32, lambda: 1e6 + 0.1 * randn(3, 40, seed=1), id="f32-1e6-spread-0.1"),
    pytest.param(torch.float32, lambda: 1e3 + 0.1 * randn(4, 1030, seed=2), id="f32-long-rows"),
    pytest.param(torch.float16, lambda: torch.tensor([[1000, 1000.5, 1001]], dtype=torch.float64),
                 id="f16-1000"),
    pytest.param(torch.float16, lambda: 1000 + randn(5, 40, seed=3), id="f16-1000-spread-1"),
    pytest.param(torch.float64, row_near_1e6, id="f64-1e6-exact"),
    pytest.param(torch.float64, lambda: 1e9 + 1e-3 * randn(4, 50, seed=4),
                 id="f64-1e9-spread-1e-3"),
    pytest.param(torch.float32, lambda: torch.full((3, 7), 3.3, dtype=torch.float64),
                 id="f32-constant"),
    pytest.param(torch.float32, lambda: torch.full((2, 9), 1e6 + 1 / 3, dtype=torch.float64),
                 id="f32-constant-1e6"),
    pytest.param(torch.float16, lambda: torch.full((2, 5), 1000.5, dtype=torch.float64),
                 id="f16-constant"),
    pytest.param(torch.float64, lambda: torch.full((2, 6), 1e9 + 1 / 3, dtype=torch.float64),
                 id="f64-constant"),
]

# An eps that every dtype holds exactly, so that the references agree on it.
EPS = 2.0**-17

# (rtol, atol) of normalised values near 1: each is centred before it is scaled, so only the
# dtype's own rounding remains.
FORWARD_TOL = {torch.float32: (2e-5, 2e-5), torch.float16: (2e-3, 2e-3),
               torch.float64: (1e-10, 1e-10)}
# Gradients relative to their largest magnitude, before the saved mean's own rounding.
GRAD_TOL = {torch.float32: 1e-4, torch.float16: 1e-2, torch.float64: 1e-9}


def is_constant(x):
    return bool((x == x[..., :1]).all())


def close(got, want, rtol, atol):
    torch.testing.assert_close(got.cpu().double(), want.double(), rtol=rtol, atol=atol)


def close_grad(got, want, dtype, inherent):
    """Gradients within the dtype's tolerance plus `inherent`, the relative error that the saved
    mean brings when it is rounded to its type (0 when the mean is exact there)."""
    scale = max(want.abs().max().item(), 1e-30)
    tol = (GRAD_TOL[dtype] + 4 * inherent) * scale
    close(got, want, GRAD_TOL[dtype], tol)


def mean_rounding(first, offset, rstd, saved_dtype):
    """The largest |round(mean) - mean| * rstd over the rows, for the mean first + offset: the
    error of x - mean in units of the spread when the mean is kept in `saved_dtype`."""
    first, offset, rstd = first.flatten(), offset.flatten(), rstd.flatten()
    rounded = (first + offset).to(saved_dtype).double()
    return (((rounded - first) - offset).abs() * rstd).max().item()


def leaf(t, device):
    return t.detach().to(device).requires_grad_()


def shifted(x, dim):
    """x in float64 less its first value along `dim`, and that value. Normalisation does not
    change under the shift, which is exact for values near each other; float64 alone cancels on
    rows near 1e9 as float32 does near 1e4."""
    x = x.double()
    first = x.narrow(dim, 0, 1)
    return x - first, first


@pytest.mark.parametrize("dtype,make", ROWS)
def test_layer_norm(dtype, make):
    x = make().to(dtype)
    n = x.shape[-1]
    w = (1 + 0.5 * randn(n, seed=5)).to(dtype)
    b = (0.25 * randn(n, seed=6)).to(dtype)
    dy = randn(*x.shape, seed=7).to(dtype)

    xd, wd, bd = leaf(x, DEV), leaf(w, DEV), leaf(b, DEV)
    y = F.layer_norm(xd, (n,), wd, bd, EPS)
    y.backward(dy.to(DEV))
    xs, first = shifted(x, -1)
    xr, wr, br = leaf(xs, "cpu"), leaf(w.double(), "cpu"), leaf(b.double(), "cpu")
    yr = F.layer_norm(xr, (n,), wr, br, EPS)
    yr.backward(dy.double())

    assert y.dtype == dtype and not torch.isnan(y.detach().cpu()).any()
    close(y.detach(), yr.detach(), *FORWARD_TOL[dtype])
    _, mean, rstd = aten.native_layer_norm(x.to(DEV), [n], None, None, EPS)
    _, offset, rstd_r = aten.native_layer_norm(xs, [n], None, None, EPS)
    # The saved mean is the exact one rounded to its type.
    close(mean, (first + offset).to(mean.dtype), torch.finfo(mean.dtype).eps, 0)
    close(rstd, rstd_r, *FORWARD_TOL[dtype])
    inherent = mean_rounding(first, offset, rstd_r, mean.dtype)
    close_grad(xd.grad, xr.grad, dtype, inherent)
    close_grad(wd.grad, wr.grad, dtype, inherent)
    close_grad(bd.grad, br.grad, dtype, 0)
    if is_constant(x):
        # Centred, a constant row is exactly 0: the output is the bias, or 0 without one.
        assert torch.equal(y.detach().cpu(), b.expand_as(x))
        assert (F.layer_norm(x.to(DEV), (n,)).cpu() == 0).all()


@pytest.mark.parametrize("dtype,make", ROWS)
def test_batch_norm_training(dtype, make):
    # Each row is one channel: the input is [samples, channels].
    rows = make().to(dtype)
    x = rows.t().contiguous()
    c = x.shape[1]
    pdtype = torch.float32 if dtype == torch.float16 else dtype
    w = (1 + 0.5 * randn(c, seed=5)).to(pdtype)
    b = (0.25 * randn(c, seed=6)).to(pdtype)
    dy = randn(*x.shape, seed=7).to(dtype)

    running = [torch.zeros(c, dtype=pdtype, device=DEV), torch.zeros(c, dtype=pdtype, device=DEV)]
    xd, wd, bd = leaf(x, DEV), leaf(w, DEV), leaf(b, DEV)
    y = F.batch_norm(xd, *running, wd, bd, training=True, momentum=0.5, eps=EPS)
    y.backward(dy.to(DEV))
    running_r = [torch.zeros(c, dtype=torch.float64), torch.zeros(c, dtype=torch.float64)]
    xs, first = shifted(x, 0)
    xr, wr, br = leaf(xs, "cpu"), leaf(w.double(), "cpu"), leaf(b.double(), "cpu")
    yr = F.batch_norm(xr, *running_r, wr, br, training=True, momentum=0.5, eps=EPS)
    yr.backward(dy.double())
    running_r[0] += 0.5 * first.flatten()

    assert y.dtype == dtype and not torch.isnan(y.detach().cpu()).any()
    close(y.detach(), yr.detach(), *FORWARD_TOL[dtype])
    # The running variance holds the unbiased batch variance's share.
    stat_rtol = 1e-10 if dtype == torch.float64 else 1e-5
    close(running[0], running_r[0], stat_rtol, 0)
    close(running[1], running_r[1], stat_rtol, 0)
    rstd_r = (xs.var(0, unbiased=False) + EPS).rsqrt()
    inherent = mean_rounding(first, xs.mean(0), rstd_r, pdtype)
    close_grad(xd.grad, xr.grad, dtype, inherent)
    close_grad(wd.grad, wr.grad, dtype, inherent)
    close_grad(bd.grad, br.grad, dtype, 0)
    if is_constant(rows):
        assert torch.equal(y.detach().cpu(), b.to(dtype).expand_as(x))
        assert (running[1].cpu() == 0).all()


@pytest.mark.parametrize("dtype,make", ROWS)
def test_instance_norm(dtype, make):
    # Each row is one instance of one channel: the input is [1, rows, length].
    x = make().to(dtype).unsqueeze(0)
    dy = randn(*x.shape, seed=7).to(dtype)
    xd = leaf(x, DEV)
    y = F.instance_norm(xd, eps=EPS)
    y.backward(dy.to(DEV))
    xs, first = shifted(x, -1)
    xr = leaf(xs, "cpu")
    yr = F.instance_norm(xr, eps=EPS)
    yr.backward(dy.double())

    close(y.detach(), yr.detach(), *FORWARD_TOL[dtype])
    rstd_r = (xs.var(-1, unbiased=False) + EPS).rsqrt()
    # Without weights the saved mean has the input's type.
    close_grad(xd.grad, xr.grad, dtype, mean_rounding(first, xs.mean(-1), rstd_r, dtype))
    if is_constant(x):
        assert (y.detach().cpu() == 0).all()
