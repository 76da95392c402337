"""Fills and same-dtype copies of device memory at odd offsets and lengths, for every element
size: the bytes are the CPU's, and nothing around the range changes."""

import pytest
import torch

DEVICE = "nyx"
# Short ones (the buffer commands) and one that takes a kernel of several spans in every dtype:
# odd in every unit.
LENGTHS = [1, 33, 300001]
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
    x = numbered(300001 * 2 + 3, dtype)
    d = x.to(DEVICE)
    assert torch.equal(d[3:].clone().cpu(), x[3:].clone())
    assert torch.equal(torch.cat([d[1:7000], d[9:300001], d[:5]]).cpu(),
                       torch.cat([x[1:7000], x[9:300001], x[:5]]))
    m, dm = x[3:].view(2, 300001), d[3:].view(2, 300001)
    assert torch.equal(dm[:, 1:299999].contiguous().cpu(), m[:, 1:299999].contiguous())
    # cat along rows: each part is a column block of the output's rows
    p, dp = x[3:600003].view(6, 100000), d[3:600003].view(6, 100000)
    dparts = [dp[:, :60001].contiguous(), dp[:, 60001:].contiguous()]
    assert torch.equal(torch.cat(dparts, 1).cpu(), p)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64], ids=str)
def test_slices_of_many_short_rows_keep_every_bit(dtype):
    # 7001 rows of 150 elements (at least 256 bytes: copied as rows): several rows to an item,
    # the last group partial. NaN (its payload), infinities, -0 and the dtype's limits are moved
    # as bits, never as values.
    x = numbered(7001 * 300, dtype).view(7001, 300)
    info = torch.finfo(dtype)
    for col in (3, 160):
        x[::7, col] = float("nan")
        x[1::7, col + 2] = float("inf")
        x[2::7, col + 4] = -float("inf")
        x[3::7, col + 6] = -0.0
        x[4::7, col + 8] = info.max
        x[5::7, col + 10] = info.tiny
    bits = {2: torch.int16, 4: torch.int32, 8: torch.int64}[x.element_size()]
    d = x.to(DEVICE)
    for cols in [slice(1, 151), slice(150, 300)]:
        got = d[:, cols].contiguous().cpu()
        assert torch.equal(got.view(bits), x[:, cols].contiguous().view(bits)), cols
