"""Philox generators of the "nyx" device: state, seeds and the per-device defaults."""

import ast

import pytest
import torch

from conftest import EACH_IN_A_CHILD

DEFAULT_SEED = 67280421310721


def state_of(seed: int, offset: int) -> torch.Tensor:
    """The 16-byte state: seed then offset, each a little-endian u64 (x86)."""
    raw = seed.to_bytes(8, "little") + offset.to_bytes(8, "little")
    return torch.tensor(list(raw), dtype=torch.uint8)


def test_new_generator_starts_from_the_default_seed():
    g = torch.Generator(device="nyx")
    assert g.device == torch.device("nyx", 0)
    assert g.initial_seed() == DEFAULT_SEED
    assert torch.equal(g.get_state(), state_of(DEFAULT_SEED, 0))


def test_state_round_trips_between_generators():
    source = torch.Generator(device="nyx")
    source.set_state(state_of(123456789, 40))
    state = source.get_state()
    assert torch.equal(state, state_of(123456789, 40))
    target = torch.Generator(device="nyx")
    target.set_state(state)
    assert target.initial_seed() == 123456789
    assert torch.equal(target.get_state(), state)
    copy = source.clone_state()
    assert torch.equal(copy.get_state(), state)


def test_seed_only_state_resets_the_offset():
    g = torch.Generator(device="nyx")
    g.set_state(state_of(5, 16))
    g.set_state(torch.tensor(list((77).to_bytes(8, "little")), dtype=torch.uint8))
    assert torch.equal(g.get_state(), state_of(77, 0))


def test_manual_seed_resets_the_offset():
    g = torch.Generator(device="nyx")
    g.set_state(state_of(5, 16))
    g.manual_seed(9)
    assert torch.equal(g.get_state(), state_of(9, 0))


@pytest.mark.parametrize("state, error, message", [
    (torch.zeros(12, dtype=torch.uint8), RuntimeError, "RNG state is wrong size"),
    (torch.zeros(0, dtype=torch.uint8), RuntimeError, "RNG state is wrong size"),
    (torch.zeros(24, dtype=torch.uint8), RuntimeError, "RNG state is wrong size"),
    (state_of(1, 6), RuntimeError, "offset must be a multiple of 4"),
    (torch.zeros(16, dtype=torch.int8), TypeError, "RNG state must be a torch.ByteTensor"),
])
def test_bad_states_are_refused_and_change_nothing(state, error, message):
    g = torch.Generator(device="nyx")
    g.set_state(state_of(31, 8))
    with pytest.raises(error, match=message):
        g.set_state(state)
    assert torch.equal(g.get_state(), state_of(31, 8))


def test_seeding_reaches_the_default_generator():
    torch.nyx.manual_seed(1234)
    assert torch.nyx.initial_seed() == 1234
    torch.manual_seed(4321)  # the framework seeds every device module too
    assert torch.nyx.initial_seed() == 4321
    torch.nyx.seed()
    assert torch.nyx.initial_seed() < 2 ** 53


def test_rng_state_of_the_default_generator_round_trips():
    torch.nyx.manual_seed(99)
    saved = torch.nyx.get_rng_state()
    torch.nyx.manual_seed(100)
    torch.nyx.set_rng_state(saved)
    assert torch.nyx.initial_seed() == 99
    assert torch.equal(torch.nyx.get_rng_state("nyx:0"), state_of(99, 0))


def test_default_generator_of_a_missing_device_is_refused():
    with pytest.raises(RuntimeError):
        torch.nyx.get_rng_state(1)


@pytest.mark.parametrize("device", ["nyx:1", "nyx:5"])
def test_generator_of_a_missing_device_is_refused_as_a_tensor_is(device):
    with pytest.raises(RuntimeError) as tensor_error:
        torch.empty(1, device=device)
    with pytest.raises(RuntimeError) as generator_error:
        torch.Generator(device=device)
    assert str(generator_error.value).split("\n")[0] == str(tensor_error.value).split("\n")[0]


def test_each_device_has_its_own_default_generator(two_devices):
    out = two_devices("""
        torch.nyx.manual_seed_all(11)
        torch.nyx.set_device(1)
        torch.nyx.manual_seed(22)  # the current device only
        seeds = [torch.nyx.default_generator(i).initial_seed() for i in range(2)]
        g = torch.Generator(device="nyx")
        print(seeds, g.device, torch.nyx.default_generator(-1).initial_seed())
        """)
    assert out.splitlines()[-1] == "[11, 22] nyx:1 22"


# Seeding before the devices are listed keeps the seed (listing them would leave a forked child
# unable to use the device); each device's first draw must then be what it is when the same
# seeding comes after the devices are in use. Each row runs in a child forked from a parent that
# never lists the devices. The expected seeds are those of devices 0 and 1 (None: not seeded).
KEPT_SEED_ROWS = [
    ("torch.manual_seed(7)", [7, 7]),
    ("torch.nyx.manual_seed_all(7)", [7, 7]),
    ("torch.nyx.manual_seed(7)", [7, None]),
    ("torch.nyx.manual_seed(5); torch.nyx.manual_seed_all(7)", [7, 7]),
    ("torch.nyx.manual_seed_all(3); torch.nyx.manual_seed(7)", [7, 3]),
    ("torch.nyx.manual_seed_all(-5)", [2 ** 64 - 5, 2 ** 64 - 5]),
]

KEPT_SEED_SCRIPT = EACH_IN_A_CHILD + """
def draws():
    return [torch.randn(6, device=f"nyx:{d}").cpu() for d in range(2)]

def run(seeding):
    exec(seeding)
    listed = torch.nyx.is_initialized()
    before = draws()
    kept = [torch.nyx.default_generator(d).initial_seed() for d in range(2)]
    exec(seeding)
    after = draws()
    return listed, kept, [torch.equal(b, a) for b, a in zip(before, after)]

each_in_a_child(SEEDINGS, run, 60)
print("parent listed", torch.nyx.is_initialized())
"""


def each_seeding_in_a_child(two_devices, script, rows):
    """Runs `script` on the seedings of `rows`, each in a child of a parent that never lists the
    devices; yields each row with its child's result and the whole output."""
    out = two_devices(script.replace("SEEDINGS", repr([seeding for seeding, _ in rows])))
    lines = out.splitlines()
    assert lines[-1] == "parent listed False", out
    for i, (seeding, expected) in enumerate(rows):
        result = next((line for line in lines if line.startswith(f"{i} (")), None)
        assert f"{i} status 0" in lines and result is not None, (seeding, out)
        yield seeding, expected, ast.literal_eval(result.split(" ", 1)[1]), out


def test_a_seed_set_before_the_devices_are_listed_is_kept(two_devices):
    for seeding, seeds, result, out in each_seeding_in_a_child(two_devices, KEPT_SEED_SCRIPT,
                                                               KEPT_SEED_ROWS):
        listed, kept, same = result
        assert not listed, (seeding, out)
        for device, seed in enumerate(seeds):
            if seed is None:
                assert not same[device], (seeding, device, out)
            else:
                assert kept[device] == seed and same[device], (seeding, device, out)


# A nondeterministic seed chosen before the devices are listed is kept as a set one is: the
# seeding lists nothing, `initial_seed()` answers it, and each device it reached draws from it.
# The rows give the devices the chosen seed reaches.
CHOSEN_SEED_ROWS = [("torch.nyx.seed()", [True, False]), ("torch.nyx.seed_all()", [True, True])]

CHOSEN_SEED_SCRIPT = EACH_IN_A_CHILD + """
def run(seeding):
    exec(seeding)
    listed = torch.nyx.is_initialized()
    chosen = torch.nyx.initial_seed()
    kept = [torch.nyx.default_generator(d).initial_seed() for d in range(2)]
    fresh = [torch.Generator(f"nyx:{d}").manual_seed(kept[d]) for d in range(2)]
    drawn = [torch.equal(torch.randn(6, device=f"nyx:{d}").cpu(),
                         torch.randn(6, device=f"nyx:{d}", generator=fresh[d]).cpu())
             for d in range(2)]
    return listed, [seed == chosen for seed in kept], drawn

each_in_a_child(SEEDINGS, run, 60)
print("parent listed", torch.nyx.is_initialized())
"""


def test_a_seed_chosen_before_the_devices_are_listed_is_kept(two_devices):
    for seeding, reached, result, out in each_seeding_in_a_child(two_devices, CHOSEN_SEED_SCRIPT,
                                                                 CHOSEN_SEED_ROWS):
        assert result == (False, reached, [True, True]), (seeding, out)
