"""Streams of the "nyx" device: each device has one in-order queue behind its default stream."""

import threading

import pytest
import torch

def stream_on(device_index: int) -> torch.Stream:
    """A default-id stream of the device type "nyx" on any index, existing or not."""
    device_type = torch.nyx.default_stream().device_type
    return torch.Stream(stream_id=0, device_index=device_index, device_type=device_type)


def test_current_stream_of_a_fresh_thread_is_the_default_stream_of_device_0():
    seen = []

    def worker():
        seen.append((torch.nyx.current_stream(), torch.nyx.default_stream(0)))

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    current, default = seen[0]
    assert current == default
    assert (current.stream_id, current.device) == (0, torch.device("nyx", 0))
    assert torch.accelerator.current_stream() == torch.nyx.default_stream()


def test_set_stream_to_the_default_stream_keeps_it_current():
    default = torch.nyx.default_stream()
    torch.nyx.set_stream(default)
    assert torch.nyx.current_stream() == default
    torch.accelerator.set_stream(default)
    assert torch.accelerator.current_stream() == default


@pytest.mark.parametrize("index", [1, 5, 119])
def test_set_stream_of_a_missing_device_is_refused(index):
    with pytest.raises(RuntimeError, match=f"Invalid device_index : {index}"):
        torch.nyx.set_stream(stream_on(index))
    assert torch.nyx.current_stream() == torch.nyx.default_stream()


def test_synchronize_waits_for_queued_copies():
    host = torch.arange(1 << 16, dtype=torch.float32)
    device = host.to("nyx", non_blocking=True)
    torch.nyx.synchronize()
    torch.accelerator.synchronize()
    torch.nyx.current_stream().synchronize()
    assert torch.nyx.current_stream().query()
    assert torch.equal(device.cpu(), host)


def test_each_device_has_its_own_stream(two_devices):
    out = two_devices("""
        streams = [torch.nyx.default_stream(i) for i in range(2)]
        with torch.nyx.device(1):
            current = torch.nyx.current_stream()
            torch.nyx.synchronize()
        print([s.device_index for s in streams], current.device_index, streams[0] == streams[1])
        """)
    assert out.splitlines()[-1] == "[0, 1] 1 False"
