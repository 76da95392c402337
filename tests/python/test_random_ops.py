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
