"""Random sampling on the device: reproducibility per seed, offsets, ranges and moments."""

import math

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV

N = 1 << 14


def draw(fn, seed=1234):
    torch.nyx.manual_seed(seed)
    return fn().cpu()


FILLS = {
    "uniform": lambda: torch.empty(N, device=DEV).uniform_(-2, 3),
    "normal_": lambda: torch.empty(N, device=DEV).normal_(1.5, 2.0),
    "normal": lambda: torch.normal(1.5, 2.0, (N,), device=DEV),
    "exponential": lambda: torch.empty(N, device=DEV).exponential_(2.0),
    "randperm": lambda: torch.randperm(1000, device=DEV),
}


@pytest.mark.parametrize("name", sorted(FILLS))
def test_same_seed_same_values_and_draws_advance(name):
    fn = FILLS[name]
    a, b = draw(fn), draw(fn)
    assert torch.equal(a, b)
    assert not torch.equal(draw(fn, 99), a)
    torch.nyx.manual_seed(1234)
    first, second = fn().cpu(), fn().cpu()
    assert torch.equal(first, a) and not torch.equal(second, first)


def test_torch_manual_seed_seeds_the_device():
    torch.manual_seed(7)
    a = torch.empty(64, device=DEV).uniform_().cpu()
    torch.manual_seed(7)
    assert torch.equal(torch.empty(64, device=DEV).uniform_().cpu(), a)


def test_generator_offsets():
    g = torch.Generator(device=DEV)
    g.manual_seed(5)
    torch.empty(4, device=DEV).uniform_(generator=g)
    assert g.get_offset() == 12
    torch.empty(4, device=DEV).normal_(generator=g)
    assert g.get_offset() == 16
    torch.empty(4, device=DEV).exponential_(generator=g)
    assert g.get_offset() == 28


def test_moments_and_ranges():
    torch.nyx.manual_seed(3)
    u = FILLS["uniform"]().cpu()
    assert u.min() >= -2 and u.max() < 3
    assert abs(u.mean() - 0.5) < 0.05 and abs(u.var() - 25 / 12) < 0.1
    n = FILLS["normal_"]().cpu()
    assert abs(n.mean() - 1.5) < 0.1 and abs(n.std() - 2.0) < 0.1
    e = FILLS["exponential"]().cpu()
    assert e.min() >= 0 and abs(e.mean() - 0.5) < 0.03
    h = torch.empty(N, dtype=torch.float16, device=DEV).uniform_(0, 1).cpu().float()
    assert h.min() >= 0 and h.max() <= 1 and abs(h.mean() - 0.5) < 0.05


@pytest.mark.parametrize("n", [0, 1, 2, 5, 1000, 3000])
def test_randperm_is_a_permutation(n):
    p = torch.randperm(n, device=DEV)
    assert p.dtype == torch.int64 and p.shape == (n,)
    assert torch.equal(p.cpu().sort().values, torch.arange(n))
    q = torch.randperm(n, dtype=torch.int32, device=DEV)
    assert torch.equal(q.cpu().sort().values, torch.arange(n, dtype=torch.int32))


def test_randperm_out_and_errors():
    out = torch.empty(0, dtype=torch.int64, device=DEV)
    torch.randperm(20, out=out)
    assert torch.equal(out.cpu().sort().values, torch.arange(20))
    with pytest.raises(RuntimeError, match="n must be non-negative, got-1"):
        torch.randperm(-1, device=DEV)


def test_normal_tensor_forms():
    torch.nyx.manual_seed(11)
    mean = torch.full((N,), 3.0, device=DEV)
    std = torch.full((N,), 0.5, device=DEV)
    for got in (torch.normal(mean, 0.5), torch.normal(3.0, std), torch.normal(mean, std)):
        got = got.cpu()
        assert got.shape == (N,)
        assert abs(got.mean() - 3.0) < 0.05 and abs(got.std() - 0.5) < 0.05
    out = torch.empty(0, device=DEV)
    torch.normal(mean[:4, None], std[:3], out=out)
    assert out.shape == (4, 3)
    with pytest.raises(RuntimeError, match="normal expects std >= 0.0, but found std -1"):
        torch.empty(3, device=DEV).normal_(0, -1)


def test_fill_of_a_view_leaves_the_rest():
    base = torch.full((8, 4), 9.0, device=DEV)
    base.t()[1:3].uniform_(0, 1)
    got = base.cpu()
    assert (got[:, 1:3] < 1).all() and (got[:, 0] == 9).all() and (got[:, 3] == 9).all()
    assert not math.isnan(got.sum().item())


# Draws of every float dtype stay in [from, to), also where the range is a few units of the
# dtype's precision or sits far from zero; double draws carry 53 random bits.
RANGES = [(0.0, 1.0), (-2.0, 3.0), (1e16, 1e16 + 2), (1.0, 1.0 + 2**-40), (1.0, 1.0 + 2**-20),
          (-1e-300, 1e-300), (5.0, 5.0)]


@pytest.mark.parametrize("lo,hi", RANGES)
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.float16], ids=str)
def test_uniform_stays_in_range(lo, hi, dtype):
    torch.nyx.manual_seed(21)
    if max(abs(lo), abs(hi)) > torch.finfo(dtype).max:
        for device in ("cpu", DEV):
            with pytest.raises(RuntimeError, match="out of bounds"):
                torch.empty(4, dtype=dtype, device=device).uniform_(lo, hi)
        return
    got = torch.empty(N, dtype=dtype, device=DEV).uniform_(lo, hi).cpu().double()
    lo_d, hi_d = torch.tensor([lo, hi], dtype=dtype).double().tolist()
    assert got.min() >= lo_d
    assert (got < hi_d).all() if lo_d < hi_d else (got == lo_d).all()
    if dtype == torch.float64 and hi - lo > 1e-6 * abs(hi):
        # Uniform over the range: mean and variance of the scaled draws.
        unit = (got - lo) / (hi - lo)
        assert abs(unit.mean() - 0.5) < 0.01 and abs(unit.var() - 1 / 12) < 0.005


def test_float64_draws_carry_53_bits():
    torch.nyx.manual_seed(4)
    u = torch.rand(N, dtype=torch.float64, device=DEV).cpu()
    assert u.min() >= 0 and u.max() < 1
    k = (u * 2.0**53).to(torch.int64)
    assert torch.equal(k.double(), u * 2.0**53)
    # The low 29 bits, which a float draw cannot hold, are random: about half of each bit is set.
    for bit in (0, 1, 10, 28):
        share = ((k >> bit) & 1).double().mean().item()
        assert 0.45 < share < 0.55, (bit, share)
    assert len(torch.unique(u)) == N
    # Normal and exponential double draws come from these uniforms: no float grid either.
    def beyond_float(t):
        return (t.float().double() != t).double().mean().item()

    z = torch.randn(N, dtype=torch.float64, device=DEV).cpu()
    assert abs(z.mean()) < 0.05 and abs(z.var() - 1) < 0.05 and beyond_float(z) > 0.99
    n = torch.empty(N, dtype=torch.float64, device=DEV).normal_(3.0, 0.5).cpu()
    assert abs(n.mean() - 3) < 0.02 and abs(n.std() - 0.5) < 0.02 and beyond_float(n) > 0.99
    e = torch.empty(N, dtype=torch.float64, device=DEV).exponential_(2.0).cpu()
    assert e.min() > 0 and abs(e.mean() - 0.5) < 0.03 and abs(e.var() - 0.25) < 0.03
    assert beyond_float(e) > 0.99


@pytest.mark.parametrize("mean,std", [(1e300, 1e290), (0.0, 1e-300)])
def test_normal_parameters_reach_double_draws(mean, std):
    torch.nyx.manual_seed(8)
    got = torch.normal(mean, std, (N,), dtype=torch.float64, device=DEV).cpu()
    assert torch.isfinite(got).all()
    z = (got - mean) / std
    assert abs(z.mean()) < 0.05 and abs(z.std() - 1) < 0.05
