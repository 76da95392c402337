"""Events and stream queries of the "nyx" device report the device's real progress: operators
return once their work is queued, so whatever tells a program that work is done must not answer
before the device has done it. Values are compared exactly with the CPU (small integers held in
float32, whose products and sums are exact)."""

import time

import pytest
import torch

NYX = torch.device("nyx")
N = 1024


def operands(seed=0):
    g = torch.Generator().manual_seed(seed)
    a = torch.randint(-2, 3, (N, N), generator=g).float()
    return a, a.to(NYX)


def long_chain(x, products=6):
    """Several 1024^3 products on the device's queue: tens of milliseconds of queued work."""
    for _ in range(products):
        y = torch.mm(x, x)
    return y


def wait_until(predicate):
    """Polls `predicate` (each call answers at once) until it holds; gives up only after a bound
    far beyond any wait here, so that a broken answer fails instead of hanging."""
    end = time.monotonic() + 120
    while time.monotonic() < end:
        if predicate():
            return True
    return False


def recorded_after_a_chain_answers_false_then_true():
    _, a = operands()
    torch.nyx.synchronize()
    long_chain(a)
    e = torch.Event(device="nyx")
    e.record()
    assert not e.query()
    torch.nyx.synchronize()
    assert e.query()


def pinned_read_polled_with_query_equals_cpu():
    cpu, a = operands(1)
    out = torch.zeros(N).pin_memory()
    out.copy_(torch.mm(long_chain(a, 2) * 0 + a, a)[0], non_blocking=True)
    e = torch.Event(device="nyx")
    e.record()
    assert wait_until(e.query)
    assert torch.equal(out, torch.mm(cpu, cpu)[0])


def synchronize_waits_for_the_record_not_for_later_work():
    cpu, a = operands(2)
    out = torch.zeros(N).pin_memory()
    out.copy_(torch.mm(a, a)[-1], non_blocking=True)
    e = torch.Event(device="nyx")
    e.record()
    # Far longer than the recorded work, even on a loaded machine.
    big = torch.cat([torch.cat([a, a]), torch.cat([a, a])], 1)
    later = long_chain(big, 4)
    e.synchronize()
    assert e.query()
    assert torch.equal(out, torch.mm(cpu, cpu)[-1])
    # The work queued after the record is still running.
    assert not torch.nyx.current_stream().query()
    big_cpu = torch.cat([torch.cat([cpu, cpu]), torch.cat([cpu, cpu])], 1)
    assert torch.equal(later.cpu(), torch.mm(big_cpu, big_cpu))


def stream_query_answers_at_once():
    _, a = operands(3)
    stream = torch.nyx.current_stream()
    long_chain(a)
    assert not stream.query()
    assert not torch.accelerator.current_stream().query()
    stream.synchronize()
    # Idle now: a query may take a moment to see it.
    assert wait_until(stream.query)


def waits_on_events_keep_results_exact():
    cpu, a = operands(4)
    y = long_chain(a, 3)
    e = torch.Event(device="nyx")
    e.record()
    torch.nyx.current_stream().wait_event(e)
    e.wait()
    e.wait(torch.nyx.current_stream())
    z = y + 1
    assert torch.equal(z.cpu(), torch.mm(cpu, cpu) + 1)


def an_event_never_recorded_is_complete():
    e = torch.Event(device="nyx")
    assert e.query()
    e.synchronize()
    torch.nyx.current_stream().wait_event(e)


def recording_again_marks_the_new_point():
    _, a = operands(5)
    e = torch.Event(device="nyx")
    e.record()
    e.synchronize()
    assert e.query()
    long_chain(a)
    e.record()
    assert not e.query()
    e.synchronize()
    assert e.query()


def thousands_of_events_recorded_and_dropped():
    cpu, a = operands(6)
    x = a
    kept = torch.Event(device="nyx")
    for i in range(2000):
        if i % 100 == 0:
            x = x + 1
        torch.Event(device="nyx").record()
        kept.record()
    kept.synchronize()
    assert kept.query()
    assert torch.equal(x.cpu(), cpu + 20)


def elapsed_time_is_refused_in_words():
    a = torch.Event(device="nyx", enable_timing=True)
    b = torch.Event(device="nyx", enable_timing=True)
    a.record()
    b.record()
    b.synchronize()
    with pytest.raises(RuntimeError, match="elapsed_time is not supported by nyx events"):
        a.elapsed_time(b)


@pytest.mark.parametrize("case", [
    recorded_after_a_chain_answers_false_then_true,
    pinned_read_polled_with_query_equals_cpu,
    synchronize_waits_for_the_record_not_for_later_work,
    stream_query_answers_at_once,
    waits_on_events_keep_results_exact,
    an_event_never_recorded_is_complete,
    recording_again_marks_the_new_point,
    thousands_of_events_recorded_and_dropped,
    elapsed_time_is_refused_in_words,
], ids=lambda case: case.__name__)
def test_events_and_stream_queries(case):
    case()


def test_events_across_two_devices(two_devices):
    out = two_devices("""
        a = torch.randint(-2, 3, (1024, 1024)).float()
        x1 = a.to("nyx:1")
        torch.nyx.synchronize(1)
        for _ in range(6):
            y1 = torch.mm(x1, x1)
        e = torch.Event(device="nyx:1")
        e.record(torch.nyx.default_stream(1))
        print("recorded", e.query())
        # Device 0's stream waits for device 1's event (another context: on the host).
        torch.nyx.default_stream(0).wait_event(e)
        print("waited", e.query())
        print("exact", torch.equal(y1.cpu(), torch.mm(a, a)))
        try:
            # Recorded on device 1 above: it cannot move to device 0.
            e.record(torch.nyx.default_stream(0))
        except RuntimeError as error:
            print("refused", str(error).splitlines()[0])
        print("idle", torch.nyx.default_stream(1).query() or torch.nyx.default_stream(1).query())
        """)
    lines = out.strip().splitlines()[-5:]
    assert lines[:3] == ["recorded False", "waited True", "exact True"], out
    assert lines[3] == ("refused Event device index 1 does not match recording stream's device "
                        "index 0."), out
    assert lines[4] == "idle True", out
