"""Device memory: freed buffers are pooled and handed out again, never to two live tensors,
and a loop of mixed allocations keeps memory bounded; the framework's memory queries see the
pool and empty_cache releases it; no operator reaches past a tensor's storage."""

import gc
import random

import pytest
import torch

from conftest import resident_bytes, run_ok

DEV = "nyx"


def test_a_freed_buffer_is_handed_out_again():
    a = torch.full((1000,), 1234.5, device=DEV)
    del a
    # A request of the same size class gets the pooled buffer back, old values and all.
    b = torch.empty(1001, device=DEV)
    assert bool((b[:1000] == 1234.5).all())
    c = torch.empty(1000, device=DEV)
    assert not bool((c == 1234.5).all())


# Beyond the device's largest single buffer (8 GiB on PoCL's CPU device).
@pytest.mark.parametrize("numel, dtype", [((9 << 30) // 4, torch.float32), (1 << 45, torch.uint8)])
def test_a_failed_allocation_raises_and_leaves_the_device_usable(numel, dtype):
    kept = torch.full((1000,), 3.0, device=DEV)
    freed = torch.ones(4096, device=DEV)
    del freed
    ooms = torch.nyx.memory_stats()["num_ooms"]
    asked = numel * dtype.itemsize
    # What other devices raise, with the size asked and the device's limit, not our source.
    with pytest.raises(torch.OutOfMemoryError,
                       match=rf"Tried to allocate .*\({asked} bytes.* largest single buffer is "
                       ) as raised:
        torch.empty(numel, dtype=dtype, device=DEV)
    assert ".cc" not in str(raised.value) and "error code" not in str(raised.value)
    assert torch.nyx.memory_stats()["num_ooms"] == ooms + 1
    assert float((kept + torch.ones(1000, device=DEV)).sum()) == 4000.0


def test_mixed_allocations_stay_bounded_and_never_share_a_buffer():
    rng = random.Random(0)
    sizes = [1, 7, 1000, 4096, 65_537, 1 << 20, 3_000_001]
    live = {}  # value -> tensor filled with it

    def churn(steps, first_value):
        for step in range(steps):
            value = float(first_value + step)
            if len(live) >= 6 or (live and rng.random() < 0.4):
                old_value = rng.choice(list(live))
                old = live.pop(old_value)
                # Its buffer was not given to any tensor made since.
                assert bool((old == old_value).all()), (old_value, old.numel())
            t = torch.full((rng.choice(sizes),), value, device=DEV)
            assert t.data_ptr() not in {x.data_ptr() for x in live.values()}
            live[value] = t
            if rng.random() < 0.3:  # a temporary, freed at once
                assert bool(((t + 1) - 1 == value).all())

    churn(200, 0)
    before = resident_bytes()
    churn(600, 1000)
    # Six live tensors of at most 12 MB: reuse keeps the pools from growing past a few of them.
    assert resident_bytes() - before < 64 << 20
    for value, t in live.items():
        assert bool((t == value).all())


def test_each_device_gets_its_own_buffers_back():
    out = run_ok("""
        import torch, lumo
        a = torch.full((1000,), 1.5, device="nyx:0")
        b = torch.full((1000,), 2.5, device="nyx:1")
        del a, b
        c = torch.empty(1000, device="nyx:1")
        d = torch.empty(1000, device="nyx:0")
        print(float(c.sum()), float(d.sum()), (c + 1).device, (d + 1).device)
        """, env={"POCL_DEVICES": "pthread pthread"})
    assert out.strip().endswith("2500.0 1500.0 nyx:1 nyx:0")


# ---- statistics and empty_cache ------------------------------------------------------------

MiB = 1 << 20


@pytest.fixture
def no_collector():
    """Exact figures: a tensor an earlier test left in a reference cycle must not be freed by
    the cycle collector in the middle of a measurement."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_allocated_peak_and_reserved_follow_a_tensor(no_collector):
    torch.nyx.empty_cache()
    torch.nyx.reset_peak_memory_stats()
    allocated, reserved = torch.nyx.memory_allocated(), torch.nyx.memory_reserved()
    assert torch.nyx.max_memory_allocated() == allocated

    t = torch.empty(MiB, dtype=torch.float32, device=DEV)
    assert torch.nyx.memory_allocated() == allocated + 4 * MiB
    assert torch.nyx.max_memory_allocated() == allocated + 4 * MiB
    assert torch.nyx.memory_reserved() == reserved + 4 * MiB
    del t
    # Freed into the pool: no longer allocated, still reserved; the peak remembers it.
    assert torch.nyx.memory_allocated() == allocated
    assert torch.nyx.max_memory_allocated() == allocated + 4 * MiB
    assert torch.nyx.memory_reserved() == reserved + 4 * MiB
    torch.nyx.empty_cache()
    assert torch.nyx.memory_reserved() == reserved
    torch.nyx.reset_peak_memory_stats()
    assert torch.nyx.max_memory_allocated() == allocated


def test_the_framework_accelerator_queries_see_the_same_figures(no_collector):
    keep = torch.ones(3, MiB, device=DEV)
    index = torch.nyx.current_device()
    assert torch.accelerator.memory_allocated() == torch.nyx.memory_allocated(f"nyx:{index}")
    assert torch.accelerator.memory_reserved(index) == torch.nyx.memory_reserved(index)
    assert torch.accelerator.memory_stats() == torch.nyx.memory_stats()
    torch.accelerator.reset_peak_memory_stats()
    assert torch.accelerator.max_memory_allocated() == torch.accelerator.memory_allocated()
    torch.accelerator.reset_accumulated_memory_stats()
    stats = torch.accelerator.memory_stats()
    assert stats["allocated_bytes.all.allocated"] == stats["num_device_alloc"] == 0
    assert stats["allocated_bytes.all.current"] >= 12 * MiB
    del keep
    reserved = torch.accelerator.memory_reserved()
    torch.accelerator.empty_cache()
    assert torch.accelerator.memory_reserved() <= reserved - 12 * MiB


@pytest.mark.parametrize("numel,pool", [(1000, "small_pool"), (MiB, "large_pool")])
def test_memory_stats_use_the_framework_names_and_pools(numel, pool, no_collector):
    stats = torch.nyx.memory_stats()
    for name in ("allocation", "segment", "active", "inactive_split", "allocated_bytes",
                 "reserved_bytes", "active_bytes", "inactive_split_bytes", "requested_bytes"):
        for part in ("all", "small_pool", "large_pool"):
            for metric in ("current", "peak", "allocated", "freed"):
                assert f"{name}.{part}.{metric}" in stats
    for counter in ("num_alloc_retries", "num_ooms", "num_device_alloc", "num_device_free"):
        assert counter in stats

    t = torch.empty(numel + 1, dtype=torch.float32, device=DEV)
    after = torch.nyx.memory_stats()
    for part in ("all", pool):
        assert after[f"allocation.{part}.current"] == stats[f"allocation.{part}.current"] + 1
        assert (after[f"requested_bytes.{part}.current"]
                == stats[f"requested_bytes.{part}.current"] + 4 * (numel + 1))
        # Sizes round up to a class, by at most a quarter.
        grown = after[f"allocated_bytes.{part}.current"] - stats[f"allocated_bytes.{part}.current"]
        assert 4 * (numel + 1) <= grown <= 5 * (numel + 1)
    del t


def test_empty_cache_gives_the_memory_back():
    torch.nyx.empty_cache()
    t = torch.ones(64 * MiB, dtype=torch.uint8, device=DEV)  # every page touched
    torch.nyx.synchronize()  # operators return once queued: the fill has run only now
    del t
    pooled = resident_bytes()
    torch.nyx.empty_cache()
    assert resident_bytes() < pooled - 32 * MiB


def test_queued_operators_hold_no_scratch_of_their_own():
    # Forty products of an 8 MiB mat2 stored [N, K], which a CPU device copies into scratch
    # (packed or transposed), forty convolutions and forty linear layers, queued with no read
    # between them: they share the queue's bounded scratch instead of holding a copy each while
    # they wait (320 MB and more).
    out = run_ok("""
        import ctypes, torch, lumo
        import torch.nn.functional as F
        libc = ctypes.CDLL(None)
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        def peak():
            for line in open("/proc/self/status"):
                if line.startswith("VmHWM"):
                    return int(line.split()[1]) * 1024
        torch.manual_seed(0)
        a, b = torch.randn(128, 1024, device="nyx"), torch.randn(2048, 1024, device="nyx").t()
        x, w = torch.randn(8, 32, 32, 32, device="nyx"), torch.randn(32, 32, 3, 3, device="nyx")
        # A weight whose transposed copy (64 MiB) would pass the queue's scratch bound.
        xl, wl = torch.randn(72, 4096, device="nyx"), torch.randn(4096, 4096, device="nyx")
        cases = {"product": lambda: a @ b, "conv2d": lambda: F.conv2d(x, w, padding=1),
                 "linear": lambda: F.linear(xl, wl)}
        for name, step in cases.items():
            step()
            torch.nyx.synchronize()
            libc.malloc_trim(0)
            before = resident()
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # the peak starts afresh
            for _ in range(40):
                y = step()
            most = peak()
            torch.nyx.synchronize()
            libc.malloc_trim(0)
            print(name, (max(most, peak()) - before) >> 20, (resident() - before) >> 20)
        """)
    for line in out.strip().splitlines()[-3:]:
        name, peak_mib, kept_mib = line.split()
        assert int(peak_mib) < 64, line
        assert int(kept_mib) < 48, line


def test_memory_queries_of_a_missing_device_raise():
    with pytest.raises(RuntimeError, match="Invalid device"):
        torch.nyx.memory_allocated(torch.nyx.device_count())
    with pytest.raises(ValueError):
        torch.nyx.memory_stats("cpu")


def test_each_device_keeps_its_own_statistics(two_devices):
    out = two_devices("""
        MiB = 1 << 20
        torch.nyx.empty_cache()
        before = [(torch.nyx.memory_allocated(i), torch.nyx.memory_reserved(i)) for i in (0, 1)]
        t = torch.empty(MiB, device="nyx:1")
        print(torch.nyx.memory_allocated("nyx:1") - before[1][0],
              torch.nyx.memory_allocated(0) - before[0][0],
              torch.accelerator.max_memory_allocated(1) - before[1][0])
        del t
        print(torch.nyx.memory_allocated(1) - before[1][0],
              torch.nyx.memory_reserved(1) - before[1][1])
        torch.nyx.empty_cache()
        print(torch.nyx.memory_reserved(1) - before[1][1],
              torch.nyx.memory_reserved(0) - before[0][1])
        """)
    assert out.split("\n")[-4:] == [f"{4 << 20} 0 {4 << 20}", f"0 {4 << 20}", "0 0", ""]


# ---- operands past the end of their storage --------------------------------------------------

# Each takes a view of 50 floats; other operands live on the view's device.
EXTENT_CASES = {
    "reduction": lambda v: v.sum(),
    "elementwise": lambda v: v * 2,
    "copy to the host": lambda v: v.cpu(),
    "copy on the device": lambda v: torch.empty(v.shape, device=DEV).copy_(v).cpu(),
    "copy into it": lambda v: v.copy_(torch.ones(v.shape, device=v.device)),
    "made contiguous": lambda v: v.view(5, 10).t().contiguous(),
    "dtype conversion": lambda v: v.to(torch.float64),
    "in-place": lambda v: v.add_(1),
    "fill": lambda v: v.fill_(3),
    "out=": lambda v: torch.add(torch.ones(50, device=v.device), 1, out=v),
    "matmul": lambda v: v.view(5, 10) @ torch.ones(10, 3, device=v.device),
    "scalar read": lambda v: v[-1].item(),
}


def view_over_shrunk_storage(device, kept):
    """Elements 50..99 of 120 floats, whose storage is then cut to its first `kept` floats."""
    a = torch.arange(120.0, device=device)
    v = a[50:100]
    a.untyped_storage().resize_(kept * 4)
    return a, v


@pytest.mark.parametrize("op", EXTENT_CASES.values(), ids=EXTENT_CASES.keys())
def test_an_operand_past_its_storage_raises(op):
    a, v = view_over_shrunk_storage(DEV, 99)  # one float short of the view's last element
    with pytest.raises(RuntimeError, match="out of bounds for storage of size 396"):
        op(v)
    # Refused before any device work: what the storage holds is unchanged.
    assert torch.equal(a.as_strided((99,), (1,), 0).cpu(), torch.arange(99.0))


@pytest.mark.parametrize("op", EXTENT_CASES.values(), ids=EXTENT_CASES.keys())
def test_a_view_that_still_fits_works(op):
    _, v = view_over_shrunk_storage(DEV, 100)  # the view's last element is the storage's last
    _, ref = view_over_shrunk_storage("cpu", 100)
    got, want = op(v), op(ref)
    if isinstance(got, torch.Tensor):
        torch.testing.assert_close(got.cpu(), want.cpu())
        torch.testing.assert_close(v.cpu(), ref)
    else:
        assert got == want


def test_a_strided_view_is_checked_at_its_farthest_element():
    a = torch.arange(100.0, device=DEV)
    a.untyped_storage().resize_(91 * 4)
    fits = a.as_strided((10, 10), (9, 1))  # farthest element 90
    assert float(fits.sum()) == float(torch.arange(100.0).as_strided((10, 10), (9, 1)).sum())
    with pytest.raises(RuntimeError, match="out of bounds for storage"):
        a.as_strided((10, 10), (10, 1)).sum()
