"""Device memory: freed buffers are pooled and handed out again, never to two live tensors,
and a loop of mixed allocations keeps memory bounded."""

import random

import pytest
import torch

from conftest import run_ok

DEV = "nyx"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_a_freed_buffer_is_handed_out_again():
    a = torch.full((1000,), 1234.5, device=DEV)
    del a
    # A request of the same size class gets the pooled buffer back, old values and all.
    b = torch.empty(1001, device=DEV)
    assert bool((b[:1000] == 1234.5).all())
    c = torch.empty(1000, device=DEV)
    assert not bool((c == 1234.5).all())


def test_a_failed_allocation_raises_and_leaves_the_device_usable():
    kept = torch.full((1000,), 3.0, device=DEV)
    freed = torch.ones(4096, device=DEV)
    del freed
    with pytest.raises(RuntimeError):
        torch.empty(1 << 45, dtype=torch.uint8, device=DEV)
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
