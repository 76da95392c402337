"""Operators return once their work is queued: what they leave behind (host values, scalars,
pooled buffers, temporaries) must not be reused before the device is done with it, errors still
reach the caller, host reads wait, and a process may exit with work queued. Every result is
compared exactly with the CPU."""

import os
import threading

import pytest
import torch

from conftest import TWO_DEVICES, run_ok

NYX = torch.device("nyx")


def chain(x, steps, scalar_as_tensor=False):
    """A run of small in-place and out-of-place operators whose scalars are made, used and
    dropped one by one; the same code runs on either device."""
    for i in range(steps):
        k = (i % 5) + 1
        other = torch.tensor(k, dtype=x.dtype) if scalar_as_tensor else k
        x = x + other
        x.mul_(2)
        x = torch.where(x > 1000, x - 997, x)
        x.sub_(i % 3)
    return x


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.float32])
@pytest.mark.parametrize("scalar_as_tensor", [False, True])
def test_scalars_and_host_values_dropped_at_once(dtype, scalar_as_tensor):
    start = torch.arange(4096, dtype=dtype).reshape(64, 64) % 97
    got = chain(start.to(NYX), 60, scalar_as_tensor)
    # A host tensor made, copied in and dropped before any read.
    got = got + torch.arange(4096, dtype=dtype).reshape(64, 64).to(NYX)
    got.add_(torch.full((64,), 3, dtype=dtype).to(NYX))
    want = chain(start, 60, scalar_as_tensor) + torch.arange(4096, dtype=dtype).reshape(64, 64)
    want.add_(3)
    assert torch.equal(got.cpu(), want)


def test_pooled_buffers_freed_and_reused_while_work_is_queued():
    g = torch.Generator().manual_seed(0)
    a = torch.randint(-8, 8, (256, 256), generator=g).float()
    results, wants = [], []
    for i in range(20):
        t = a.to(NYX) * (i + 1)  # freed below, with a matrix product reading it still queued
        product = torch.mm(t, t)
        del t
        # Same sizes: the allocator hands the freed buffers out again at once.
        scribble = torch.empty(256, 256, device=NYX).fill_(-1.0)
        scribble2 = torch.empty(256, 256, device=NYX).fill_(-2.0)
        results.append(product + 0)
        del product, scribble, scribble2
        wants.append(torch.mm(a * (i + 1), a * (i + 1)))
    for got, want in zip(results, wants):
        assert torch.equal(got.cpu(), want)


def test_temporaries_of_views_live_until_their_work_is_done():
    base = torch.arange(64 * 64, dtype=torch.int64).reshape(64, 64)
    x = base.to(NYX)
    outs = []
    for i in range(30):
        # Transposed and sliced operands go through contiguous temporaries freed on return.
        outs.append(x.t() * (i + 1) + x[1:, :].sum(0))
        x.t().add_(1)
    want_x = base.clone()
    wants = []
    for i in range(30):
        wants.append(want_x.t() * (i + 1) + want_x[1:, :].sum(0))
        want_x.t().add_(1)
    assert all(torch.equal(o.cpu(), w) for o, w in zip(outs, wants))
    assert torch.equal(x.cpu(), want_x)


def test_host_reads_wait_for_queued_work():
    x = torch.zeros(1 << 16, dtype=torch.int64, device=NYX)
    for _ in range(50):
        x.add_(1)
    assert x.sum().item() == 50 << 16
    assert bool(torch.equal(x, torch.full_like(x, 50)))
    assert x[:8].tolist() == [50] * 8
    assert x.amax().item() == 50
    x.add_(1)
    assert x[-1].item() == 51


def test_errors_after_asynchronous_calls_reach_the_caller():
    x = torch.arange(100, dtype=torch.int64).to(NYX)
    y = x * 3
    bad = torch.tensor([0, 100]).to(NYX)
    with pytest.raises(IndexError):
        torch.index_select(torch.arange(100), 0, torch.tensor([0, 100]))
    with pytest.raises(IndexError):
        torch.index_select(y, 0, bad)
    with pytest.raises(RuntimeError):
        torch.mm(y.float().reshape(10, 10), torch.ones(9, 9, device=NYX))
    # Work queued before the failures, and after them, is intact.
    z = y + 1
    torch.nyx.synchronize()
    assert torch.equal(z.cpu(), torch.arange(100) * 3 + 1)


def test_many_operators_queued_then_read_back():
    x = torch.arange(32 * 32, dtype=torch.int64).reshape(32, 32).to(NYX)
    ys = [x]
    for i in range(400):
        ys.append((ys[-1] * 3 & 1023) + i)
    want = torch.arange(32 * 32, dtype=torch.int64).reshape(32, 32)
    for i in range(400):
        want = (want * 3 & 1023) + i
    assert torch.equal(ys[-1].cpu(), want)
    assert torch.equal(ys[200].cpu(), ys[200].cpu())


def test_two_threads_queue_on_one_device():
    starts = [torch.arange(4096, dtype=torch.int64).reshape(64, 64) + t for t in range(2)]
    got = [None, None]

    def run(t):
        got[t] = chain(starts[t].to(NYX), 80).cpu()

    threads = [threading.Thread(target=run, args=(t,)) for t in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for t in range(2):
        assert torch.equal(got[t], chain(starts[t], 80))


def test_two_devices_queue_independently(two_devices):
    out = two_devices("""
        import sys, threading
        sys.path.insert(0, TESTS_DIR)
        from test_async import chain
        starts = [torch.arange(4096, dtype=torch.int64).reshape(64, 64) * (d + 1) for d in range(2)]
        got = {}
        def run(d):
            torch.nyx.set_device(d)
            x = starts[d].to(f"nyx:{d}")
            y = chain(x, 60)
            # Freed on one device while the other reuses its own pool.
            del x
            got[d] = y
        threads = [threading.Thread(target=run, args=(d,)) for d in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        # Interleaved on one thread as well.
        a = starts[0].to("nyx:0")
        b = starts[1].to("nyx:1")
        for i in range(40):
            a = (a * 2 & 1023) + i
            b = (b * 3 & 1023) + i
        wa, wb = starts[0].clone(), starts[1].clone()
        for i in range(40):
            wa = (wa * 2 & 1023) + i
            wb = (wb * 3 & 1023) + i
        ok = all(torch.equal(got[d].cpu(), chain(starts[d], 60)) for d in range(2))
        ok = ok and got[0].device.index == 0 and got[1].device.index == 1
        print(ok and torch.equal(a.cpu(), wa) and torch.equal(b.cpu(), wb))
    """.replace("TESTS_DIR", repr(os.path.dirname(__file__))))
    assert out.strip().endswith("True")


EXIT_WITH_QUEUED_WORK = """
    import os, sys, tempfile, torch, lumo
    x = torch.rand(512, 512).to("nyx")
    for _ in range(20):
        x = torch.mm(x, x).clamp_(-1, 1)
    # A kernel built for the first time, whose result nobody reads.
    y = torch.cumsum(x.double(), 0)
    {ending}
"""


@pytest.mark.parametrize("ending", ["pass", "sys.exit(0)", "raise SystemExit(0)"])
def test_process_exits_cleanly_with_queued_work(ending, tmp_path):
    # A program cache of its own: the runtime still compiles the kernels while exiting.
    run_ok(EXIT_WITH_QUEUED_WORK.format(ending=ending), {"POCL_CACHE_DIR": str(tmp_path)})


# Forked before the device or the autograd engine starts, each child has both of its own and
# exits as a script does. The engine's thread for the device lets go of a finished backward only
# after waking its caller; once the caller had gone on and the interpreter was finalizing, the
# thread ended inside that release and the process aborted ("terminate called without an active
# exception"), about one child in eight here. A thread waiting for the interpreter's lock asks for
# it only after the switch interval: a long one leaves it waiting into the finalization.
EXIT_AFTER_BACKWARD = """
    import os, sys
    sys.setswitchinterval(0.1)
    import torch, lumo
    children = []
    for _ in range(24):
        pid = os.fork()
        if pid == 0:
            x = torch.randn(8, 8, device={device!r}, requires_grad=True)
            g, = torch.autograd.grad((x * x).sum(), x, create_graph=True)
            g.sum().backward()
            sys.exit(0)
        children.append(pid)
    print("statuses", [os.waitpid(pid, 0)[1] for pid in children])
"""


@pytest.mark.parametrize("device,env", [("nyx", None), ("nyx:1", TWO_DEVICES)])
def test_processes_exit_cleanly_after_a_double_backward(device, env):
    out = run_ok(EXIT_AFTER_BACKWARD.format(device=device), env)
    assert f"statuses {[0] * 24}" in out, out


# ---- work in flight -------------------------------------------------------------------------

IN_FLIGHT = """
    import torch, lumo
    a = torch.rand(1024, 1024).to("nyx")
    for _ in range(80):
        b = torch.mm(a, a)
    slow_done = torch.Event(device="nyx")
    slow_done.record()
    y = torch.zeros(16, device="nyx")
    for _ in range({behind}):
        y.add_(1)
    print("slow work done", slow_done.query())
    print("sum", y.sum().item())
"""


# A few operators queue behind slow work at once; past about a thousand in flight the host
# waits for the oldest, the slow work among them.
@pytest.mark.parametrize("behind,done", [(100, False), (3000, True)])
def test_the_host_waits_for_the_oldest_work_past_a_thousand_in_flight(behind, done):
    out = run_ok(IN_FLIGHT.format(behind=behind))
    assert f"slow work done {done}" in out, out
    assert f"sum {16.0 * behind}" in out, out


def test_operators_never_read_keep_the_memory_flat():
    # 64,000 small operators queued with no read or synchronization in between, behind products
    # that keep the device busy for longer than the host takes to queue them: the host's memory
    # stays flat (unbounded, the runtime kept about 1.4 KiB per operator queued here).
    out = run_ok("""
        import sys
        sys.path.insert(0, TESTS_DIR)
        import torch, lumo
        from conftest import resident_bytes

        a = torch.rand(1024, 1024).to("nyx")
        m = torch.rand(32, 32) - 0.5
        on_device = m.to("nyx")
        def run(products, small):
            for _ in range(products):
                torch.mm(a, a)
            for _ in range(small):
                y = (on_device @ on_device).relu()
            return y
        run(2, 2000)  # the pools and the runtime's own caches fill first
        torch.nyx.synchronize()
        before = resident_bytes()
        y = run(150, 32000)
        grown = resident_bytes() - before
        print("same", torch.allclose(y.cpu(), (m @ m).relu(), atol=1e-5), "grown MiB", grown >> 20)
    """.replace("TESTS_DIR", repr(os.path.dirname(__file__))))
    grown = int(out.split()[-1])
    assert "same True" in out and grown < 24, out
