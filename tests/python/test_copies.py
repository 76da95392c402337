"""copy_ in every direction, dtype and layout, checked against CPU."""

import pytest
import torch

import lumo  # noqa: F401
from conftest import resident_bytes

DEV = "nyx"

DTYPES = [
    torch.float32, torch.float16, torch.float64, torch.int8, torch.int32, torch.int64, torch.bool,
]


def sample(dtype, *sizes):
    x = torch.randn(*sizes) * 50
    return x > 0 if dtype == torch.bool else x.to(dtype)


# ---- host <-> device -----------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_round_trip_is_exact(dtype):
    x = sample(dtype, 5, 7)
    dev = x.to(DEV)
    assert dev.device.type == DEV and dev.dtype == dtype
    assert torch.equal(dev.cpu(), x)


def test_round_trip_of_a_scalar_and_an_empty_tensor():
    x = torch.tensor(3.5)
    assert torch.equal(x.to(DEV).cpu(), x)
    e = torch.empty(2, 0, 3).to(DEV)
    assert e.cpu().shape == (2, 0, 3)


def test_host_source_is_converted_and_broadcast():
    src = torch.tensor([1.25, -2.5, 3.0], dtype=torch.float64)
    dst = torch.empty(2, 3, device=DEV)
    dst.copy_(src)
    assert torch.equal(dst.cpu(), src.float().expand(2, 3))


def test_strided_host_source_into_contiguous_device_tensor():
    x = torch.randn(7, 5)
    dst = torch.empty(5, 7, device=DEV)
    dst.copy_(x.t())
    assert torch.equal(dst.cpu(), x.t())


def test_device_source_into_strided_or_converting_host_destination():
    x = torch.randn(5, 7)
    dev = x.to(DEV)
    host = torch.empty(7, 5).t()
    host.copy_(dev)
    assert torch.equal(host, x)
    wide = torch.empty(5, 7, dtype=torch.float64)
    wide.copy_(dev)
    assert torch.equal(wide, x.double())


@pytest.mark.parametrize(
    "name, fn",
    [
        ("transpose", lambda t: t.t()),
        ("slice", lambda t: t[1:, ::2]),
        ("column", lambda t: t[:, 3]),
        ("expand", lambda t: t[2:3].expand(4, 7)),
    ],
)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int64], ids=str)
def test_strided_device_views_read_back(name, fn, dtype):
    x = sample(dtype, 5, 7)
    dev = x.to(DEV)
    assert torch.equal(fn(dev).cpu(), fn(x))
    assert torch.equal(fn(dev).contiguous().cpu(), fn(x).contiguous())


# Transposes of at least 16 elements each way move in tiles: partial tiles at both edges, a batch,
# and casts (narrowing, to bool); NaN, infinities, -0 and the dtype's limits keep their bits.
@pytest.mark.parametrize("shape, fn, to", [
    ((19, 37), lambda t: t.t(), None),
    ((3, 20, 33), lambda t: t.transpose(1, 2), None),
    ((2, 17, 5, 40), lambda t: t.permute(0, 2, 3, 1), None),
    ((19, 37), lambda t: t.t(), torch.float16),
    ((24, 18), lambda t: t.t(), torch.bool),
    ((24, 18), lambda t: t.t(), torch.int8),
], ids=["2-D", "batched", "permuted", "to half", "to bool", "to int8"])
def test_transposed_copies_in_tiles_match_cpu(shape, fn, to):
    x = torch.randn(*shape) * 50
    flat = x.view(-1)
    flat[:6] = torch.tensor([float("nan"), float("inf"), -float("inf"), -0.0,
                             torch.finfo(torch.float32).max, torch.finfo(torch.float32).tiny])
    if to in (torch.int8, torch.bool):
        flat[:6] = torch.tensor([0.0, 1e3, -1e3, -0.0, 127.5, -128.0])
    dev = x.to(DEV)
    if to is None:
        got, want = fn(dev).contiguous().cpu(), fn(x).contiguous()
        assert got.is_contiguous() and got.shape == want.shape and got.dtype == want.dtype
        assert torch.equal(got.view(torch.int32), want.view(torch.int32))
    else:
        got, want = fn(dev).to(to).cpu(), fn(x).to(to)
        assert got.shape == want.shape and got.dtype == want.dtype
        assert torch.equal(got, want) if to != torch.float16 else \
            torch.allclose(got.float(), want.float(), rtol=0, atol=0, equal_nan=True)


def test_host_source_into_strided_device_view():
    x = torch.randn(5, 7)
    dst = torch.zeros(7, 5).to(DEV)
    dst.t().copy_(x)
    assert torch.equal(dst.cpu(), x.t())


# ---- device -> device ----------------------------------------------------------------------


def test_contiguous_copy_between_offset_views():
    x = torch.randn(4, 6)
    dev = x.to(DEV)
    dst = torch.zeros(3, 6).to(DEV)
    dst[1:].copy_(dev[2:])
    expected = torch.zeros(3, 6)
    expected[1:] = x[2:]
    assert torch.equal(dst.cpu(), expected)


def test_copy_onto_itself_changes_nothing():
    x = torch.randn(3, 4)
    dev = x.to(DEV)
    dev.copy_(dev)
    dev[1:].copy_(dev[1:])
    assert torch.equal(dev.cpu(), x)


@pytest.mark.parametrize("dst, src", [
    (lambda t: t[1:], lambda t: t[:-1]),
    # a source that broadcasts: its overlap is judged before it is expanded
    (lambda t: t[:3], lambda t: t[:1]),
    (lambda t: t[:6].view(2, 3), lambda t: t[::3][:1].view(1, 1)),
    (lambda t: t[1:7].view(3, 2), lambda t: t[:2]),
], ids=["shifted", "broadcast-first", "broadcast-strided", "broadcast-row"])
def test_partially_overlapping_copy_is_refused_as_cpu(dst, src):
    x = torch.randn(8)
    for t in (x.clone(), x.to(DEV)):
        with pytest.raises(RuntimeError, match="unsupported operation"):
            dst(t).copy_(src(t))
        assert torch.equal(t.cpu(), x)  # refused before anything is written


def test_broadcast_copy_from_a_disjoint_part_of_the_same_storage():
    x = torch.randn(8)
    expect = x.clone()
    expect[2:8].view(3, 2).copy_(expect[:2])
    dev = x.to(DEV)
    dev[2:8].view(3, 2).copy_(dev[:2])
    assert torch.equal(dev.cpu(), expect)


@pytest.mark.parametrize("src_shape", [(7,), (1, 7), (5, 1)])
def test_smaller_device_source_broadcasts(src_shape):
    src = torch.randn(src_shape)
    dst = torch.empty(5, 7, device=DEV)
    dst.copy_(src.to(DEV))
    assert torch.equal(dst.cpu(), src.expand(5, 7))


def test_device_source_that_cannot_broadcast_is_refused():
    dst = torch.empty(5, 7, device=DEV)
    with pytest.raises(RuntimeError, match="must match the existing size"):
        dst.copy_(torch.randn(3).to(DEV))


@pytest.mark.parametrize(
    "src_dtype, dst_dtype",
    [(torch.float32, torch.float16), (torch.float16, torch.float64), (torch.int32, torch.float32),
     (torch.float32, torch.int64), (torch.bool, torch.int8)],
    ids=str,
)
def test_device_dtype_conversion(src_dtype, dst_dtype):
    x = sample(src_dtype, 5, 7)
    assert torch.equal(x.to(DEV).to(dst_dtype).cpu(), x.to(dst_dtype))


NARROW_EDGES = [float("nan"), float("inf"), -float("inf"), 40000.0, -40000.0, 3e9, -3e9, 300.5,
                -200.75, 65535.0, 1e30, -1.0, 127.0, -0.0]


@pytest.mark.parametrize("src_dtype", [torch.float32, torch.float16, torch.float64], ids=str)
@pytest.mark.parametrize("dst_dtype", [torch.int16, torch.int8, torch.uint8], ids=str)
@pytest.mark.parametrize("view", ["contiguous", "strided"])
def test_float_to_narrow_integer_wraps_as_cpu(src_dtype, dst_dtype, view):
    # NaN, inf and values past the type's range: the CPU keeps the low bits of the int
    # conversion (NaN -> 0 in int16), where a saturating conversion gives -32768 or 32767.
    x = torch.tensor(NARROW_EDGES * 2, dtype=src_dtype)
    pick = (lambda t: t) if view == "contiguous" else (lambda t: t.reshape(4, 7).t())
    assert torch.equal(pick(x.to(DEV)).to(dst_dtype).cpu(), pick(x).to(dst_dtype))
    out = torch.full((2 * x.numel(),), 7, dtype=torch.int16)
    want = torch.cumsum(x, 0, out=out.clone()[::2])
    got = torch.cumsum(x.to(DEV), 0, out=out.to(DEV)[::2])
    assert torch.equal(got.cpu(), want)


def test_device_dtype_conversion_into_strided_view():
    x = torch.randn(5, 7)
    dst = torch.zeros(7, 5, dtype=torch.float16).to(DEV)
    dst.t().copy_(x.to(DEV))
    assert torch.equal(dst.cpu(), x.half().t())


# ---- non-blocking --------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float32, torch.int64], ids=str)
def test_non_blocking_round_trip(dtype):
    x = sample(dtype, 64, 33)
    dev = torch.empty(x.shape, dtype=dtype, device=DEV)
    dev.copy_(x, non_blocking=True)
    back = torch.empty_like(x)
    back.copy_(dev, non_blocking=True)
    torch.nyx.synchronize()
    assert torch.equal(back, x)


def test_non_blocking_from_a_staged_host_source():
    # The converted and broadcast host bytes live only inside copy_.
    src = torch.randn(1, 4096, dtype=torch.float64)
    dev = torch.empty(8, 4096, device=DEV)
    dev.copy_(src, non_blocking=True)
    garbage = [torch.full((4096,), float("nan"), dtype=torch.float64) for _ in range(16)]
    torch.nyx.synchronize()
    del garbage
    assert torch.equal(dev.cpu(), src.float().expand(8, 4096))


def test_non_blocking_into_a_staged_host_destination_is_complete_on_return():
    x = torch.randn(300, 200)
    dev = x.to(DEV)
    # Queued work ahead of the read, so that an asynchronous read could not be done yet.
    busy_src = torch.randn(16 * 1024 * 1024)
    busy = torch.empty(busy_src.shape, device=DEV)
    busy.copy_(busy_src, non_blocking=True)
    host = torch.empty(200, 300).t()
    host.copy_(dev, non_blocking=True)
    assert torch.equal(host, x)
    wide = torch.empty(300, 200, dtype=torch.float64)
    wide.copy_(dev, non_blocking=True)
    assert torch.equal(wide, x.double())
    torch.nyx.synchronize()


# ---- _copy_from_and_resize and devices -------------------------------------------------------


def test_copy_from_and_resize():
    x = torch.randn(3, 4)
    dst = torch.empty(3, 4, device=DEV)
    out = torch.ops.aten._copy_from_and_resize(x, dst)
    assert torch.equal(out.cpu(), x)
    with pytest.raises(RuntimeError, match="only support copy with same size!"):
        torch.ops.aten._copy_from_and_resize(x, torch.empty(4, 3, device=DEV))
    with pytest.raises(RuntimeError, match="only support copy from cpu tensor to mira tensor"):
        torch.ops.aten._copy_from_and_resize(dst, torch.empty(3, 4, device=DEV))


def test_copy_between_two_devices_is_refused(two_devices):
    out = two_devices(
        """
        assert torch.nyx.device_count() == 2, torch.nyx.device_count()
        a = torch.arange(4.0).to("nyx:0")
        b = torch.empty(4, device="nyx:1")
        try:
            b.copy_(a)
        except RuntimeError as error:
            assert "Not implement copy buffer between different device." in str(error), error
        else:
            raise AssertionError("copy between devices was not refused")
        torch.empty(0, device="nyx:1").copy_(a[:0])  # nothing to copy: no check
        c = torch.arange(4.0).to("nyx:1")
        assert c.device.index == 1 and torch.equal(c.cpu(), torch.arange(4.0))
        print("ok")
        """
    )
    assert "ok" in out


# ---- memory --------------------------------------------------------------------------------


def test_create_copy_free_cycles_keep_memory_flat():
    host = torch.randn(256 * 1024)  # 1 MiB
    # Without the heap's free pages the loop stays within 1 MiB; a 16-element device tensor kept
    # each cycle passes this within 2,000 cycles.
    limit = 8 * 1024 * 1024

    def cycles(n):
        for _ in range(n):
            dev = torch.empty(host.shape, device=DEV)
            dev.copy_(host)
            back = dev.cpu()
            # Scalar reads wrap the tensor's own buffer (element 0) or a staging copy (element 7).
            assert dev[0].item() == back[0].item() and dev[7].item() == back[7].item()
            del dev, back

    cycles(200)
    before = resident_bytes()
    for _ in range(10):  # stop early on a leak, before it takes the machine's memory
        cycles(1_000)
        grown = resident_bytes() - before
        assert grown < limit, f"resident memory grew by {grown / 2**20:.1f} MiB"
