"""Fills and same-dtype copies of device memory at odd offsets and lengths, for every element
size: the bytes are the CPU's, and nothing around the range changes."""

import pytest
import torch

DEVICE = "nyx"
# Within one of the device's spans, across a few, and a length that is odd in every unit.
LENGTHS = [1, 7, 33, 70001]
DTYPES = [torch.uint8, torch.int16, torch.float16, torch.float32, torch.int64, torch.float64]


def numbered(n, dtype):
    g = torch.Generator().manual_seed(n)
    if dtype.is_floating_point:
        return torch.randn(n, generator=g).to(dtype)
    return torch.randint(0, 100, (n,), generator=g, dtype=dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("n", LENGTHS)
def test_copies_between_offset_views_move_exactly_their_elements(dtype, n):
    for src_first, dst_first in [(0, 0), (1, 0), (0, 3), (5, 2)]:
        src = numbered(n + 9, dtype)
        dst = numbered(n + 11, dtype) + 1
        d_src, d_dst = src.to(DEVICE), dst.to(DEVICE)
        d_dst[dst_first:dst_first + n].copy_(d_src[src_first:src_first + n])
        dst[dst_first:dst_first + n].copy_(src[src_first:src_first + n])
        assert torch.equal(d_dst.cpu(), dst), (src_first, dst_first)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_clone_cat_and_row_slices_are_the_cpus(dtype):
    x = numbered(70001 * 2 + 3, dtype)
    d = x.to(DEVICE)
    assert torch.equal(d[3:].clone().cpu(), x[3:].clone())
    assert torch.equal(torch.cat([d[1:7000], d[9:70001], d[:5]]).cpu(),
                       torch.cat([x[1:7000], x[9:70001], x[:5]]))
    m, dm = x[3:].view(2, 70001), d[3:].view(2, 70001)
    assert torch.equal(dm[:, 1:69999].contiguous().cpu(), m[:, 1:69999].contiguous())


@pytest.mark.parametrize("dtype", DTYPES + [torch.bool, torch.int32], ids=str)
@pytest.mark.parametrize("n", LENGTHS)
def test_fills_of_offset_views_write_exactly_their_elements(dtype, n):
    value = True if dtype == torch.bool else -2.5 if dtype.is_floating_point else 77
    for first in [0, 1, 3]:
        base = numbered(n + 7, dtype) if dtype != torch.bool else torch.zeros(n + 7, dtype=dtype)
        d = base.to(DEVICE)
        d[first:first + n].fill_(value)
        d[first + n:].zero_()
        base[first:first + n].fill_(value)
        base[first + n:].zero_()
        assert torch.equal(d.cpu(), base), first


def test_zeros_and_full_are_the_cpus():
    for n in LENGTHS:
        assert torch.equal(torch.zeros(n, device=DEVICE).cpu(), torch.zeros(n))
        assert torch.equal(torch.full((n,), 3.25, dtype=torch.float64, device=DEVICE).cpu(),
                           torch.full((n,), 3.25, dtype=torch.float64))
