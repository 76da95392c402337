"""The "nyx" device: registration at import, the device table, the current device and guards."""

import pytest
import torch

from conftest import TWO_DEVICES, run_ok, run_python

NO_GPU = ("No OpenCL device of type gpu found (MIRA_DEVICE_TYPE is unset: gpu is the default; set "
          "MIRA_DEVICE_TYPE=cpu, accelerator or all to use another type).")


def test_import_registers_the_backend_silently():
    # A library prints nothing: not on import, not on its first device work.
    result = run_python("""
        import torch
        import lumo
        import lumo._C
        import lumo.mira
        x = torch.arange(6, dtype=torch.float32, device="nyx")
        print((x.sort(descending=True).values.cumsum(0) + 1).cpu().tolist())
        print(torch._C._get_privateuse1_backend_name(), torch.nyx is lumo.mira)
        """)
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("[6.0, 10.0, 13.0, 15.0, 16.0, 16.0]\nnyx True\n", "")


@pytest.mark.parametrize("env, unset, count", [
    ({"MIRA_DEVICE_TYPE": "all"}, (), 1),
    ({"MIRA_DEVICE_TYPE": "cpu"}, (), 1),
    ({"MIRA_DEVICE_TYPE": "all", **TWO_DEVICES}, (), 2),
    ({}, ("MIRA_DEVICE_TYPE",), 0),  # the default asks for GPUs, which PoCL lacks
])
def test_device_count_follows_the_device_type(env, unset, count):
    out = run_ok("""
        import torch, lumo
        print(torch.nyx.device_count(), torch.nyx.is_available(),
              torch.accelerator.device_count())
        """, env, unset)
    assert out.splitlines()[-1] == f"{count} {count > 0} {count}"


@pytest.mark.parametrize("env, unset, message", [
    ({}, ("MIRA_DEVICE_TYPE",), NO_GPU),
    ({"MIRA_DEVICE_TYPE": "gpu"}, (),
     "No OpenCL device of type gpu found (MIRA_DEVICE_TYPE=gpu; set MIRA_DEVICE_TYPE=cpu, "
     "accelerator or all to use another type)."),
])
def test_without_devices_every_device_request_fails(env, unset, message):
    out = run_ok("""
        import torch, lumo
        for request in (torch.nyx.current_device, lambda: torch.empty(1, device="nyx"),
                        torch.nyx.current_stream, lambda: torch.nyx.set_device(0),
                        lambda: torch.Generator(device="nyx:0")):
            try:
                request()
            except RuntimeError as e:
                print(str(e).splitlines()[0])
        """, env, unset)
    assert out.splitlines() == [message] * 5


def test_unknown_device_type_is_a_clear_error_at_first_query():
    result = run_python("import torch, lumo; print('loaded'); torch.nyx.device_count()",
                        {"MIRA_DEVICE_TYPE": "gpus"})
    assert result.returncode != 0 and "loaded" in result.stdout  # loading touches no device
    assert "MIRA_DEVICE_TYPE" in result.stderr and "accelerator" in result.stderr


def test_lazy_init_runs_once_and_retries_after_a_failure():
    # The framework's Python argument parser calls the device module's `_lazy_init` once of its
    # own (call 1); the runtime's call before the first allocation is call 2, made to fail here.
    # Eight threads then race for the retry, which sleeps to let them in if unserialised.
    out = run_ok("""
        import threading, time
        import torch, lumo, lumo.mira
        calls = []
        def lazy_init():
            calls.append(None)
            if len(calls) == 2:
                raise KeyError("lazy init fails")
            time.sleep(0.05)
        lumo.mira._lazy_init = lazy_init
        try:
            torch.empty(1, device="nyx")
        except KeyError as e:
            print("raised", e)
        threads = [threading.Thread(target=lambda: torch.empty(4, device="nyx"))
                   for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        torch.empty(2, device="nyx")
        print("calls", len(calls))
        """)
    assert out.splitlines() == ["raised 'lazy init fails'", "calls 3"]


@pytest.mark.parametrize("index", [1, 7])
def test_set_device_out_of_range_keeps_the_current_device(index):
    assert torch.nyx.current_device() == 0
    with pytest.raises(RuntimeError, match=f"device id is invalid !{index}"):
        torch.nyx.set_device(index)
    assert torch.nyx.current_device() == 0


def test_a_fresh_thread_starts_on_device_0(two_devices):
    out = two_devices("""
        import threading
        torch.nyx.set_device(1)
        seen = []
        worker = threading.Thread(target=lambda: seen.append(torch.nyx.current_device()))
        worker.start()
        worker.join()
        print(seen[0], torch.nyx.current_device())
        """)
    assert out.splitlines()[-1] == "0 1"


def test_first_queries_from_many_threads_agree(two_devices):
    out = two_devices("""
        import threading
        counts = []
        threads = [threading.Thread(target=lambda: counts.append(torch.nyx.device_count()))
                   for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(sorted(set(counts)))
        """)
    assert out.splitlines()[-1] == "[2]"


def test_device_guards_restore_the_previous_device(two_devices):
    out = two_devices("""
        seen = []
        with torch.nyx.device(1):
            seen.append(torch.nyx.current_device())
            with torch.nyx.device("nyx:0"):
                seen.append(torch.nyx.current_device())
            seen.append(torch.nyx.current_device())
        seen.append(torch.nyx.current_device())
        with torch.accelerator.device_index(1):
            seen.append(torch.accelerator.current_device_index())
        seen.append(torch.accelerator.current_device_index())
        # The framework's own guard around an operator on device 1.
        x = torch.empty(3, device="nyx:1")
        seen.append(x.device.index)
        seen.append(torch.nyx.current_device())
        print(seen)
        """)
    assert out.splitlines()[-1] == "[1, 0, 1, 0, 1, 0, 1, 0]"


def test_a_failed_guard_leaves_the_device_unchanged():
    with pytest.raises(RuntimeError, match="device id is invalid !3"):
        with torch.nyx.device(3):
            pass
    assert torch.nyx.current_device() == 0


def test_device_memory_is_one_buffer_per_storage():
    a = torch.empty(16, device="nyx")
    b = torch.empty(16, device="nyx")
    assert a.data_ptr() != b.data_ptr()
    assert a.device == torch.device("nyx", 0)
    empty = torch.empty(0, device="nyx")
    assert empty.data_ptr() == 0 and empty.untyped_storage().nbytes() == 0


def test_storage_resize_keeps_the_leading_bytes():
    x = torch.arange(6, dtype=torch.float32).to("nyx")
    storage = x.untyped_storage()
    storage.resize_(40)
    assert storage.nbytes() == 40
    assert torch.equal(x.cpu(), torch.arange(6, dtype=torch.float32))
    storage.resize_(8)
    assert storage.nbytes() == 8 and torch.equal(x[:2].cpu(), torch.tensor([0.0, 1.0]))


def test_pinned_host_memory_is_recognised():
    host = torch.arange(5.0)
    pinned = host.pin_memory()
    assert pinned.is_pinned() and not host.is_pinned()
    assert pinned[2:].is_pinned()  # a pointer inside the block
    assert torch.equal(pinned.to("nyx", non_blocking=True).cpu(), host)
