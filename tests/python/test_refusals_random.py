"""Random operators' argument checks and generators, resize_ memory formats, and the profilers:
the device refuses what the CPU refuses, with the same exception class and a message of normal
length, and answers what the CPU answers."""

import math
import re

import pytest
import torch

import lumo  # noqa: F401
from conftest import run_python
from op_checks import DEV

# A refusal's message is a sentence or two, not a stack dump or a compiler log.
MAX_MESSAGE = 400


def outcome(call):
    try:
        return "ok", call()
    except Exception as error:  # noqa: BLE001 - the class is what is compared
        return type(error).__name__, str(error)


def assert_refused_like_cpu(case, match):
    """`case(device)` raises on the CPU and on the device: the same class, both messages matching
    `match`, the device's of normal length and without an internal assertion."""
    want_kind, want = outcome(lambda: case("cpu"))
    got_kind, got = outcome(lambda: case(DEV))
    assert want_kind != "ok", "the CPU accepts this case"
    assert got_kind == want_kind, f"cpu: {want_kind} {want}\nnyx: {got_kind} {got}"
    assert re.search(match, want), want
    assert re.search(match, got), got
    assert "INTERNAL ASSERT" not in got and len(got) < MAX_MESSAGE, got


def empty(*shape, dtype=torch.float32):
    return lambda dev: torch.empty(*shape, dtype=dtype, device=dev)


REFUSALS = [
    # uniform_: bounds must be values of the type, in order, and not too far apart.
    ("uniform_ from > to", lambda d: empty(3)(d).uniform_(2, 1), r"\[from, to\) range"),
    ("uniform_ from > to, empty", lambda d: empty(0)(d).uniform_(2, 1), r"\[from, to\) range"),
    ("uniform_ to beyond float", lambda d: empty(3)(d).uniform_(0, 1e39), "to is out of bounds"),
    ("uniform_ from -inf", lambda d: empty(3)(d).uniform_(-math.inf, 0), "from is out of bounds"),
    ("uniform_ from nan", lambda d: empty(3)(d).uniform_(math.nan, 0), "from is out of bounds"),
    ("uniform_ half to beyond half", lambda d: empty(3, dtype=torch.half)(d).uniform_(0, 1e6),
     "to is out of bounds"),
    ("uniform_ half distance beyond half",
     lambda d: empty(3, dtype=torch.half)(d).uniform_(-40000, 40000), "to-from to exceed"),
    ("uniform_ double distance beyond double",
     lambda d: empty(3, dtype=torch.double)(d).uniform_(-1e308, 1e308), "to-from to exceed"),
    ("uniform_ int", lambda d: empty(3, dtype=torch.int32)(d).uniform_(), "not implemented"),
    # exponential_: a positive rate, a floating tensor.
    ("exponential_ negative", lambda d: empty(3)(d).exponential_(-1), "lambda > 0.0"),
    ("exponential_ zero", lambda d: empty(3)(d).exponential_(0), "lambda > 0.0"),
    ("exponential_ nan", lambda d: empty(3)(d).exponential_(math.nan), "lambda > 0.0"),
    ("exponential_ zero, empty", lambda d: empty(0)(d).exponential_(0), "lambda > 0.0"),
    ("exponential_ int", lambda d: empty(3, dtype=torch.int32)(d).exponential_(),
     "continuous probability distribution"),
    # normal: a non-negative deviation in every form, a floating result.
    ("normal_ negative std", lambda d: empty(3)(d).normal_(0, -1), "std >= 0.0"),
    ("normal_ nan std", lambda d: empty(3)(d).normal_(0, math.nan), "std >= 0.0"),
    ("normal_ negative std, empty", lambda d: empty(0)(d).normal_(0, -1), "std >= 0.0"),
    ("normal Tensor_float", lambda d: torch.normal(torch.zeros(3, device=d), -1.0), "std >= 0.0"),
    ("normal Tensor_float out",
     lambda d: torch.normal(torch.zeros(3, device=d), -1.0, out=empty(3)(d)), "std >= 0.0"),
    ("normal float_Tensor", lambda d: torch.normal(0.0, torch.tensor([1.0, -1.0], device=d)),
     "all elements of std >= 0.0"),
    ("normal float_Tensor nan",
     lambda d: torch.normal(0.0, torch.tensor([1.0, math.nan], device=d)),
     "all elements of std >= 0.0"),
    ("normal float_Tensor out",
     lambda d: torch.normal(0.0, -torch.ones(3, device=d), out=empty(3)(d)),
     "all elements of std >= 0.0"),
    ("normal Tensor_Tensor",
     lambda d: torch.normal(torch.zeros(3, device=d), torch.tensor([1.0, -2.0, 1.0], device=d)),
     "all elements of std >= 0.0"),
    ("normal Tensor_Tensor out",
     lambda d: torch.normal(torch.zeros(3, device=d), -torch.ones(3, device=d), out=empty(3)(d)),
     "all elements of std >= 0.0"),
    ("normal float_float", lambda d: torch.normal(0.0, -1.0, (3,), device=d), "std >= 0.0"),
    ("normal float_float out", lambda d: torch.normal(0.0, -1.0, (3,), out=empty(3)(d)),
     "std >= 0.0"),
    ("normal float_float long", lambda d: torch.normal(0.0, 1.0, (3,), dtype=torch.long, device=d),
     "not implemented for 'Long'"),
    ("normal Tensor_float long mean",
     lambda d: torch.normal(torch.zeros(3, dtype=torch.long, device=d), 1.0),
     "not implemented for 'Long'"),
    ("normal float_Tensor long std",
     lambda d: torch.normal(0.0, torch.ones(3, dtype=torch.long, device=d)),
     "not implemented for 'Long'"),
    ("normal Tensor_Tensor long mean",
     lambda d: torch.normal(torch.zeros(3, dtype=torch.long, device=d), torch.ones(3, device=d)),
     "not implemented for 'Long'"),
    # Over no elements nothing is drawn, but the result (mean's dtype) is still scaled by std.
    ("normal Tensor_Tensor empty int8 mean, double std",
     lambda d: torch.normal(torch.zeros(1, 2, 0, dtype=torch.int8, device=d),
                            torch.ones(1, 2, 0, dtype=torch.float64, device=d)),
     "result type Double can't be cast to the desired output type Char"),
    ("normal Tensor_Tensor empty bool mean, float std",
     lambda d: torch.normal(torch.zeros(0, dtype=torch.bool, device=d), torch.ones(0, device=d)),
     "result type Float can't be cast to the desired output type Bool"),
    # randperm: n - 1 must fit the result's type; half tells at most 2049 values apart.
    ("randperm uint8 300", lambda d: torch.randperm(300, dtype=torch.uint8, device=d),
     "uint8_t without overflow"),
    ("randperm int8 129", lambda d: torch.randperm(129, dtype=torch.int8, device=d),
     "int8_t without overflow"),
    ("randperm int16 40000", lambda d: torch.randperm(40000, dtype=torch.int16, device=d),
     "int16_t without overflow"),
    ("randperm half 2050", lambda d: torch.randperm(2050, dtype=torch.half, device=d),
     "greater than 2049 for Half"),
    ("randperm bool", lambda d: torch.randperm(3, dtype=torch.bool, device=d), "'Bool'"),
    ("randperm bool empty", lambda d: torch.randperm(0, dtype=torch.bool, device=d), "'Bool'"),
    ("randperm out uint8 300",
     lambda d: torch.randperm(300, out=empty(0, dtype=torch.uint8)(d)), "uint8_t without overflow"),
    ("randperm out generator int8",
     lambda d: torch.randperm(200, out=empty(0, dtype=torch.int8)(d),
                              generator=torch.Generator(d)), "int8_t without overflow"),
]


@pytest.mark.parametrize("case,match", [row[1:] for row in REFUSALS],
                         ids=[row[0] for row in REFUSALS])
def test_argument_refusals_match_cpu(case, match):
    assert_refused_like_cpu(case, match)


def test_refused_out_keeps_its_shape():
    # The deviation is checked before the output is resized.
    out = torch.empty(2, device=DEV)
    with pytest.raises(RuntimeError):
        torch.normal(torch.zeros(5, device=DEV), -1.0, out=out)
    assert out.shape == (2,)


# ---- what the CPU accepts at the edges of the checks ---------------------------------------


def test_uniform_double_keeps_bounds_beyond_float():
    torch.nyx.manual_seed(1)
    # Both bounds narrow to the float 1.0, which would collapse the range to one value.
    tiny = torch.empty(4096, dtype=torch.double, device=DEV).uniform_(1.0, 1.0 + 1e-9).cpu()
    assert tiny.min() >= 1.0 and tiny.max() <= 1.0 + 1e-9
    assert tiny.unique().numel() > 4000
    huge = torch.empty(4096, dtype=torch.double, device=DEV).uniform_(-1e300, 1e300).cpu()
    assert huge.isfinite().all() and huge.min() < -1e299 and huge.max() > 1e299
    assert abs(huge.mean().item()) < 0.1e300


def test_uniform_half_never_reaches_the_upper_bound():
    # Float draws just below 1 round onto 1.0 in half about once in 4096.
    torch.nyx.manual_seed(2)
    got = torch.empty(1 << 18, dtype=torch.half, device=DEV).uniform_(0, 1).cpu()
    assert got.max() < 1.0 and got.min() >= 0.0
    view = torch.zeros(512, 512, dtype=torch.half, device=DEV).t()
    assert view.uniform_(-1, 0).cpu().max() < 0.0


@pytest.mark.parametrize("dtype,rate", [
    (torch.double, 1e-50),  # beyond float's range: would narrow to 0
    (torch.double, 1e50),
    (torch.double, 2.0),
    (torch.float32, 1e-3),
])
def test_exponential_mean_follows_the_rate(dtype, rate):
    torch.nyx.manual_seed(4)
    got = torch.empty(1 << 16, dtype=dtype, device=DEV).exponential_(rate).cpu().double()
    assert got.isfinite().all() and got.min() >= 0
    assert abs(got.mean().item() * rate - 1.0) < 0.03


@pytest.mark.parametrize("dtype,low,high", [
    (torch.float32, 2.5, 2.5),
    (torch.float32, -3.0e38, 0.0),
    (torch.half, -65504.0, 0.0),
    (torch.half, 0.0, 60000.0),
    (torch.double, -7.0, -7.0),
])
def test_uniform_accepted_edges(dtype, low, high):
    got = torch.empty(2048, dtype=dtype, device=DEV).uniform_(low, high).cpu()
    want = torch.empty(2048, dtype=dtype).uniform_(low, high)
    assert got.isfinite().all()
    assert got.min() >= low and (got.max() < high if low < high else got.max() == high)
    # Both spread over the range alike (a loose bound: the streams differ).
    span = max(high - low, 1.0)
    assert abs(got.double().mean() - want.double().mean()) < 0.1 * span


@pytest.mark.parametrize("call", [
    lambda d: torch.empty(0, dtype=torch.int32, device=d).exponential_(),
    lambda d: torch.normal(torch.zeros(0, device=d), -torch.ones(0, device=d)),
    lambda d: torch.randperm(0, dtype=torch.uint8, device=d),
    lambda d: torch.randperm(256, dtype=torch.uint8, device=d).sort().values,
    lambda d: torch.randperm(128, dtype=torch.int8, device=d).sort().values,
    lambda d: torch.randperm(2049, dtype=torch.half, device=d).float().sort().values,
    lambda d: torch.randperm(3000, dtype=torch.int16, device=d).sort().values,
    lambda d: torch.randperm(5000, dtype=torch.float32, device=d).sort().values,
    lambda d: torch.normal(torch.full((3,), 2.0, device=d), torch.zeros(3, device=d)),
    lambda d: torch.normal(torch.zeros(2, 0, dtype=torch.int8, device=d),
                           torch.ones(0, dtype=torch.int8, device=d)),
    lambda d: torch.normal(torch.zeros(0, dtype=torch.float16, device=d), torch.ones(0, device=d)),
], ids=["exponential_ int empty", "normal empty negative std", "randperm uint8 empty",
        "randperm uint8 256", "randperm int8 128", "randperm half 2049", "randperm int16 3000",
        "randperm float 5000", "normal zero std", "normal empty int8 mean and std",
        "normal empty half mean, float std"])
def test_accepted_edges_give_the_cpu_values(call):
    want = call("cpu")
    got = call(DEV)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert torch.equal(got.cpu(), want)


# ---- generators --------------------------------------------------------------------------

GENERATOR_TAKERS = {
    "rand": lambda g: torch.rand(3, device=DEV, generator=g),
    "randn": lambda g: torch.randn(3, device=DEV, generator=g),
    "uniform_": lambda g: torch.empty(3, device=DEV).uniform_(generator=g),
    "normal_": lambda g: torch.empty(3, device=DEV).normal_(generator=g),
    "exponential_": lambda g: torch.empty(3, device=DEV).exponential_(generator=g),
    "normal Tensor_Tensor": lambda g: torch.normal(torch.zeros(3, device=DEV),
                                                   torch.ones(3, device=DEV), generator=g),
    "normal float_float out": lambda g: torch.normal(0.0, 1.0, (3,), generator=g,
                                                     out=torch.empty(3, device=DEV)),
    "randperm": lambda g: torch.randperm(5, device=DEV, generator=g),
    "randperm out": lambda g: torch.randperm(5, generator=g, out=torch.empty(5, device=DEV)),
    "randperm of nothing": lambda g: torch.randperm(0, device=DEV, generator=g),
}


@pytest.mark.parametrize("name", sorted(GENERATOR_TAKERS))
def test_cpu_generator_is_refused_and_left_untouched(name):
    g = torch.Generator().manual_seed(3)
    state = g.get_state()
    with pytest.raises(RuntimeError) as info:
        GENERATOR_TAKERS[name](g)
    message = str(info.value)
    assert "Expected a 'nyx' device type for generator but found 'cpu'" in message
    assert "INTERNAL ASSERT" not in message and len(message) < MAX_MESSAGE
    assert torch.equal(g.get_state(), state)
    # The device's own generator of the same seed still serves the call.
    GENERATOR_TAKERS[name](torch.Generator(DEV).manual_seed(3))


# ---- resize_ and resize_as_ with a memory format ------------------------------------------

FORMATS = [None, torch.contiguous_format, torch.channels_last, torch.channels_last_3d,
           torch.preserve_format]
SHAPES = [(2, 3), (2, 3, 4, 5), (2, 3, 4, 5, 6)]


@pytest.mark.parametrize("memory_format", FORMATS, ids=str)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("start", ["grows", "fits", "same sizes"])
def test_resize_memory_format_matches_cpu(start, shape, memory_format):
    first = {"grows": (0,), "fits": (2 * 3 * 4 * 5 * 6,), "same sizes": shape}[start]

    def case(dev):
        t = torch.empty(first, device=dev)
        if memory_format is None:
            t.resize_(*shape)
        else:
            t.resize_(*shape, memory_format=memory_format)
        assert t.untyped_storage().nbytes() >= 4 * math.prod(shape)
        return t.shape, t.stride(), t.is_contiguous(memory_format=memory_format or
                                                    torch.contiguous_format)

    want_kind, want = outcome(lambda: case("cpu"))
    got_kind, got = outcome(lambda: case(DEV))
    assert got_kind == want_kind, f"cpu: {want}\nnyx: {got}"
    if want_kind == "ok":
        assert got == want
    else:
        assert "INTERNAL ASSERT" not in got and len(got) < MAX_MESSAGE, got


def test_resize_to_channels_last_keeps_values_reachable():
    src = torch.arange(2 * 3 * 4 * 5, dtype=torch.float32)
    t = src.to(DEV)
    t.resize_(2, 3, 4, 5, memory_format=torch.channels_last)
    # Same bytes, new order: the storage still holds the old values in place.
    assert torch.equal(t.cpu().permute(0, 2, 3, 1).reshape(-1), src)
    assert torch.equal((t + 1).cpu(), t.cpu() + 1)


@pytest.mark.parametrize("memory_format", [None, torch.contiguous_format, torch.channels_last,
                                           torch.preserve_format], ids=str)
@pytest.mark.parametrize("template_format", [torch.contiguous_format, torch.channels_last],
                         ids=str)
def test_resize_as_memory_format_matches_cpu(template_format, memory_format):
    def case(dev):
        template = torch.empty(2, 3, 4, 5, device=dev).contiguous(memory_format=template_format)
        t = torch.empty(0, device=dev)
        if memory_format is None:
            t.resize_as_(template)
        else:
            t.resize_as_(template, memory_format=memory_format)
        return t.shape, t.stride()

    assert case(DEV) == case("cpu")


# ---- profilers ----------------------------------------------------------------------------

PROFILE = """
import torch, lumo
x = torch.ones(3, device="nyx")
with {profiler} as p:
    y = (x + x) * 2
assert torch.equal(y.cpu(), torch.full((3,), 4.0))
names = {{e.key for e in p.key_averages()}}
assert {{"aten::add", "aten::mul"}} <= names, names
print("ok")
"""


def test_profiler_with_device_activity_is_quiet():
    result = run_python(PROFILE.format(profiler=(
        "torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU, "
        "torch.profiler.ProfilerActivity.PrivateUse1])")))
    assert result.returncode == 0 and result.stdout.strip().endswith("ok"), result.stderr
    assert "INTERNAL ASSERT" not in result.stderr
    assert "not enabled" not in result.stderr
    assert len(result.stderr) < 2000, result.stderr
