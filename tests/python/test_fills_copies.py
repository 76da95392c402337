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


# Views that a fill writes in place, on a base of `elements` elements: an offset run (below and
# from the size at which a fill runs as a kernel), blocks of rows and of columns, one column,
# every other row, blocks of blocks (more than one pitch: a few, and more than are filled one by
# one), and an expanded view.
VIEWS = [
    ("z[1:]", 1001, lambda b: b[1:]),
    ("z[3:] large", 300007, lambda b: b[3:]),
    ("s[:, 1:]", 4096 * 130, lambda b: b.view(4096, 130)[:, 1:]),
    ("s[:, :3]", 513 * 7, lambda b: b.view(513, 7)[:, :3]),
    ("s[:, 5] column", 70001 * 6, lambda b: b.view(70001, 6)[:, 5]),
    ("s[2:700] rows", 1000 * 301, lambda b: b.view(1000, 301)[2:700]),
    ("s[::2] every other row", 600 * 513, lambda b: b.view(600, 513)[::2]),
    ("s[1:, 2:-1] block", 300 * 1001, lambda b: b.view(300, 1001)[1:, 2:-1]),
    ("x[1:, 1:, ::2] block of a block", 6 * 100 * 51, lambda b: b.view(6, 100, 51)[1:, 1:, ::2]),
    ("x[:, 1:, 1:] many blocks", 300 * 4 * 5, lambda b: b.view(300, 4, 5)[:, 1:, 1:]),
    ("s[:, 2:3].expand", 64 * 9, lambda b: b.view(64, 9)[:, 2:3].expand(64, 40)),
]
FILL_DTYPES = [torch.bool, torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64,
               torch.float16, torch.float32, torch.float64]
BITS = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


def fill_values(dtype):
    """Values whose bits a fill must give as the CPU's fill gives them (for floats: -0, infinity
    and NaN, one of them with a payload of its own, held in a zero-dimensional tensor)."""
    if dtype == torch.bool:
        return [True, False]
    if not dtype.is_floating_point:
        info = torch.iinfo(dtype)
        return [7, info.min, info.max, 0]
    payload = {torch.float16: 0x7E55, torch.float32: 0x7FC12345,
               torch.float64: 0x7FF8123456789ABC}[dtype]
    nan = torch.tensor(payload, dtype=BITS[torch.finfo(dtype).bits // 8]).view(dtype)[()]
    return [1.5, -0.0, float("inf"), float("nan"), nan, 0]


@pytest.mark.parametrize("dtype", FILL_DTYPES, ids=str)
@pytest.mark.parametrize("name,elements,view", VIEWS, ids=[v[0] for v in VIEWS])
def test_fills_of_views_write_the_view_in_place(name, elements, view, dtype):
    base = numbered(elements, torch.float64).to(dtype)
    bits = BITS[base.element_size()]
    d_base = base.to(DEVICE)
    for value in fill_values(dtype):
        cpu_view, d_view = view(base), view(d_base)
        try:
            cpu_view.fill_(value)
        except RuntimeError as e:
            # A tensor value is copied, which refuses a view whose elements share memory.
            with pytest.raises(RuntimeError, match="more than one element"):
                d_view.fill_(value)
            assert "more than one element" in str(e)
            continue
        d_view.fill_(value)
        # The view is written in place: the bytes outside it are the base's, those inside the CPU's.
        assert d_view.data_ptr() == view(d_base).data_ptr()
        assert torch.equal(d_base.cpu().view(bits), base.view(bits)), value
    view(base).zero_()
    view(d_base).zero_()
    assert torch.equal(d_base.cpu().view(bits), base.view(bits))


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64], ids=str)
def test_strided_copies_keep_every_bit(dtype):
    # Copies that reorder elements (a transpose, a tile-sized transpose, every other column, a
    # permuted block, a write through a transposed view) keep NaN payloads, -0 and the limits.
    bits = {2: torch.int16, 4: torch.int32, 8: torch.int64}[torch.finfo(dtype).bits // 8]
    raw = {
        torch.float16: [0x7E55, 0xFE01, 0x7C01, 0x8000, 0x7BFF, 0x0001],
        torch.float32: [0x7FC12345, 0xFFC00001, 0x7F800001, 0x80000000, 0x7F7FFFFF, 1],
        torch.float64: [0x7FF8000000012345, 0xFFF8000000000001, 0x7FF0000000000001,
                        0x8000000000000000, 0x7FEFFFFFFFFFFFFF, 1],
    }[dtype]
    x = numbered(48 * 40, dtype).view(48, 40)
    flat = x.view(bits).view(-1)
    width = 8 * x.element_size()
    for i, value in enumerate(raw):
        flat[i * 97 :: 331] = value - (1 << width) if value >= 1 << (width - 1) else value
    d = x.to(DEVICE)
    cases = [
        (lambda t: t.t().contiguous(), "transpose"),
        (lambda t: t[:, ::2].contiguous(), "every other column"),
        (lambda t: t.view(6, 8, 40).permute(2, 0, 1).contiguous(), "permuted block"),
        (lambda t: t[:5, :7].t().contiguous(), "small transpose"),
    ]
    for f, name in cases:
        assert torch.equal(f(d).cpu().view(bits), f(x).view(bits)), name
    out = torch.empty(40, 48, dtype=dtype, device=DEVICE)
    out.t().copy_(d)
    expected = torch.empty(40, 48, dtype=dtype)
    expected.t().copy_(x)
    assert torch.equal(out.cpu().view(bits), expected.view(bits)), "copy_ into a transposed view"
