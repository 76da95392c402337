"""The device module of "nyx", registered as `torch.nyx`."""

from collections import OrderedDict
from typing import Any, Union

import torch

from lumo import _C

_DEVICE_TYPE = "nyx"

DeviceLike = Union[torch.device, str, int, None]


def _is_in_bad_fork() -> bool:
    """True in a child forked after the device runtime was initialised: it cannot use the device."""
    return _C._is_in_bad_fork()


def _lazy_init() -> None:
    """Called once by liblumo before the first device tensor is made; lists the devices."""
    _C._check_not_in_bad_fork()
    _C._device_count()


def is_initialized() -> bool:
    """True once the devices were listed: a child forked from then on cannot use them."""
    return _C._devices_listed() and not _is_in_bad_fork()


def _get_device_index(device: DeviceLike, optional: bool = True) -> int:
    """The index of `device`; -1 (the current device) for None or an index-less "nyx"."""
    if device is None:
        if not optional:
            raise ValueError("Expected a nyx device, got None")
        return -1
    if isinstance(device, int):
        return device
    device = torch.device(device)
    if device.type != _DEVICE_TYPE:
        raise ValueError(f"Expected a nyx device, got: {device}")
    return -1 if device.index is None else device.index


def is_available() -> bool:
    return device_count() > 0


def device_count() -> int:
    return _C._device_count()


def current_device() -> int:
    return _C._current_device()


def set_device(device: DeviceLike) -> None:
    index = _get_device_index(device)
    if index >= 0:
        _C._set_device(index)


def synchronize(device: DeviceLike = None) -> None:
    """Waits until all work queued on the device has finished."""
    _C._synchronize(_get_device_index(device))


class device:
    """Context manager that makes `device` current and restores the previous one on exit."""

    def __init__(self, device: DeviceLike):
        self.idx = _get_device_index(device)
        self.prev_idx = -1

    def __enter__(self) -> None:
        self.prev_idx = _C._exchange_device(self.idx)

    def __exit__(self, *args: Any) -> bool:
        _C._set_device(self.prev_idx)
        return False


# Memory figures come from the framework's accelerator queries, which reach liblumo's caching
# allocator; these take any nyx device form, as the other device modules do.
def _accelerator_index(device: DeviceLike) -> int:
    index = _get_device_index(device)
    return current_device() if index == -1 else index


def empty_cache() -> None:
    """Hands every pooled buffer that no tensor uses back to OpenCL, on every device."""
    torch.accelerator.empty_cache()


def memory_stats(device: DeviceLike = None) -> "OrderedDict[str, Any]":
    return torch.accelerator.memory_stats(_accelerator_index(device))


def memory_allocated(device: DeviceLike = None) -> int:
    return torch.accelerator.memory_allocated(_accelerator_index(device))


def max_memory_allocated(device: DeviceLike = None) -> int:
    return torch.accelerator.max_memory_allocated(_accelerator_index(device))


def memory_reserved(device: DeviceLike = None) -> int:
    return torch.accelerator.memory_reserved(_accelerator_index(device))


def reset_peak_memory_stats(device: DeviceLike = None) -> None:
    torch.accelerator.reset_peak_memory_stats(_accelerator_index(device))


def _stream(pack) -> torch.Stream:
    stream_id, device_index, device_type = pack
    return torch.Stream(stream_id=stream_id, device_index=device_index, device_type=device_type)


def current_stream(device: DeviceLike = None) -> torch.Stream:
    return _stream(_C._current_stream(_get_device_index(device)))


def default_stream(device: DeviceLike = None) -> torch.Stream:
    return _stream(_C._default_stream(_get_device_index(device)))


def set_stream(stream: torch.Stream) -> None:
    _C._set_stream(stream.stream_id, stream.device_index, stream.device_type)


def _generator(device: DeviceLike) -> torch.Generator:
    return _C._default_generator(_get_device_index(device))


def default_generator(device: DeviceLike = None) -> torch.Generator:
    return _generator(device)


def _seed_value(seed: int) -> int:
    """The seed as the framework's generators read it (range check, negative seeds wrapped)."""
    return torch.Generator().manual_seed(int(seed)).initial_seed()


# Seeding lists no device: a seed set or chosen before the devices are listed is kept for them.
def manual_seed(seed: int) -> None:
    _C._manual_seed(_seed_value(seed))


def manual_seed_all(seed: int) -> None:
    _C._manual_seed_all(_seed_value(seed))


def seed() -> None:
    _C._seed()


def seed_all() -> None:
    _C._seed_all()


def initial_seed() -> int:
    return _generator(None).initial_seed()


def get_rng_state(device: DeviceLike = _DEVICE_TYPE) -> torch.Tensor:
    return _generator(device).get_state()


def set_rng_state(new_state: torch.Tensor, device: DeviceLike = _DEVICE_TYPE) -> None:
    _generator(device).set_state(new_state)


def get_rng_state_all() -> list:
    return [get_rng_state(index) for index in range(device_count())]


def set_rng_state_all(new_states) -> None:
    for index, state in enumerate(new_states):
        set_rng_state(state, index)


__all__ = [
    "current_device", "current_stream", "default_generator", "default_stream", "device",
    "device_count", "empty_cache", "get_rng_state", "get_rng_state_all", "initial_seed",
    "is_available", "is_initialized", "manual_seed", "manual_seed_all", "max_memory_allocated",
    "memory_allocated", "memory_reserved", "memory_stats", "reset_peak_memory_stats", "seed",
    "seed_all", "set_device", "set_rng_state", "set_rng_state_all", "set_stream", "synchronize",
]
