"""Events and stream queries of the "nyx" device report the device's real progress: operators
return once their work is queued, so whatever tells a program that work is done must not answer
before the device has done it. Values are compared exactly with the CPU (small integers held in
float32, whose products and sums are exact)."""

import subprocess
import sys
import textwrap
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


# ---- threads and forks ----------------------------------------------------------------------
# Each case runs in a subprocess: a crash of the OpenCL runtime fails the case instead of the
# test worker, and the time limit turns a hang into a failure.

def run_limited(code, seconds=180):
    """Runs `code` in a fresh interpreter; fails on a hang, a crash or a non-zero status."""
    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                                text=True, timeout=seconds)
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"hung past {seconds} s:\n{timeout.stdout}\n{timeout.stderr}")
    assert result.returncode == 0, f"status {result.returncode}\n{result.stdout}{result.stderr}"
    return result.stdout


def test_recording_again_while_other_threads_wait_and_query():
    # One thread copies a value per round into its own pinned slot, records the event and then
    # publishes the round; the others read the latest round published, then wait on or query the
    # event: the event is at that round's record or later, so once it answers done the slot holds
    # the value.
    out = run_limited("""
        import threading, time
        import torch, lumo

        ROUNDS = 20000
        a = torch.randint(-2, 3, (128, 128)).float()
        x = a.to("nyx")
        slots = torch.full((ROUNDS, 8), -1.0).pin_memory()
        e = torch.Event(device="nyx")
        published = [-1]
        stop = time.monotonic() + 3
        done = threading.Event()
        faults, counts = [], {"synchronize": 0, "query": 0, "query true": 0, "wait": 0}

        def recorder():
            i = 0
            try:
                while i < ROUNDS and time.monotonic() < stop:
                    value = torch.mm(x, x)[0, :8] * 0 + i
                    slots[i].copy_(value, non_blocking=True)
                    e.record()
                    published.append(i)
                    i += 1
            finally:
                done.set()

        def check(i, how):
            if i >= 0 and not torch.equal(slots[i], torch.full((8,), float(i))):
                faults.append((how, i, slots[i].tolist()))

        def synchronizer():
            while not done.is_set():
                i = published[-1]
                e.synchronize()
                counts["synchronize"] += 1
                check(i, "synchronize")

        def querier():
            while not done.is_set():
                i = published[-1]
                counts["query"] += 1
                if e.query():
                    counts["query true"] += 1
                    check(i, "query")
                e.wait()
                torch.nyx.current_stream().wait_event(e)
                counts["wait"] += 1

        threads = [threading.Thread(target=f) for f in (recorder, synchronizer, querier)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        torch.nyx.synchronize()
        last = published[-1]
        print("faults", faults[:3])
        print("rounds", last + 1, counts)
        print("final", e.query(), torch.equal(slots[last], torch.full((8,), float(last))),
              torch.equal(slots[:last + 1, 0], torch.arange(last + 1).float()))
        """)
    lines = {line.split()[0]: line for line in out.splitlines() if line}
    assert lines["faults"] == "faults []", out
    assert lines["final"] == "final True True True", out
    assert int(lines["rounds"].split()[1]) > 100, out


FORKED_CHILD_CALLS = """
    import gc, os, signal
    import torch, lumo

    a = torch.randint(-2, 3, (1024, 1024)).float()
    x = a.to("nyx")
    f = torch.Event(device="nyx", enable_timing=True)
    f.record()
    for _ in range(4):
        y = torch.mm(x, x)
    # Still running when the child starts: the child has none of the threads that run it.
    e = torch.Event(device="nyx", enable_timing=True)
    e.record()
    fresh = torch.Event(device="nyx")
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a hang ends the child, and the parent sees its status
        calls = {
            "record": lambda: e.record(),
            "query": lambda: e.query(),
            "synchronize": lambda: e.synchronize(),
            "wait": lambda: e.wait(),
            "wait_event": lambda: torch.nyx.current_stream().wait_event(e),
            "elapsed_time": lambda: e.elapsed_time(f),
            "unrecorded query": lambda: fresh.query(),
            "stream query": lambda: torch.nyx.current_stream().query(),
        }
        results = []
        for name, call in calls.items():
            try:
                answer = call()
                results.append(f"{name}=answered:{answer}")
            except Exception as error:
                text = str(error)
                results.append(name + ("=spawn" if isinstance(error, RuntimeError) and
                                       "Cannot re-initialize NYX in forked subprocess" in text and
                                       "'spawn' start method" in text
                                       else f"={type(error).__name__}:{text}"))
        print(" ".join(results), flush=True)
        # The parent's objects are left alone when the child drops its copies of the events.
        del e, f, fresh
        gc.collect()
        print("dropped", flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child status", status)
    e.record()
    e.synchronize()
    print("parent", e.query(), torch.equal(y.cpu(), torch.mm(a, a)))
"""


def test_events_in_a_forked_child_raise_the_fork_error():
    out = run_limited(FORKED_CHILD_CALLS)
    names = ["record", "query", "synchronize", "wait", "wait_event", "elapsed_time"]
    # The framework answers for an event never recorded without asking the device.
    expected = [f"{name}=spawn" for name in names] + ["unrecorded query=answered:True",
                                                      "stream query=spawn"]
    assert " ".join(expected) in out, out
    assert "dropped" in out, out
    assert "child status 0" in out, out
    assert "parent True True" in out, out
