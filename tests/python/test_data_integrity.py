"""Values that must reach the device and come back unchanged: asynchronous copies whose host
memory the caller drops, scalars in the tensor's own type, ranges, seeded permutations, the tanh
GELU gradient and accurate transcendental functions. torch CPU is the reference throughout."""

import gc

import pytest
import torch
import torch.nn.functional as F

from op_checks import DEV

# Float64 results must show no float32 rounding anywhere.
EXACT64 = dict(rtol=1e-13, atol=0)


def same(got, want, **tol):
    assert got.device.type == DEV
    assert got.dtype == want.dtype and got.shape == want.shape, (got, want)
    torch.testing.assert_close(got.cpu(), want, equal_nan=True, **(tol or dict(rtol=0, atol=0)))


# ---- asynchronous copies ---------------------------------------------------------------------

@pytest.mark.parametrize("pinned", [False, True], ids=["pageable", "pinned"])
def test_non_blocking_upload_of_a_dropped_source_is_exact(pinned):
    results, refs = [], []
    for i in range(200):
        ref = torch.arange(i, i + 4096, dtype=torch.float64) * 1.5
        src = ref.clone()
        if pinned:
            src = src.pin_memory()
        results.append(src.to(DEV, non_blocking=True))
        del src
        # Host allocations in between reuse the freed memory if the copy has not read it yet.
        _ = [torch.full((4096,), -7.0, dtype=torch.float64) for _ in range(3)]
        refs.append(ref)
        if i % 50 == 0:
            gc.collect()
    torch.nyx.synchronize()
    for got, ref in zip(results, refs):
        assert torch.equal(got.cpu(), ref)


def test_non_blocking_download_into_a_dropped_pinned_tensor_keeps_the_process_sound():
    src = torch.arange(1 << 16, dtype=torch.float32).to(DEV)
    for _ in range(50):
        dst = torch.empty(1 << 16).pin_memory()
        dst.copy_(src, non_blocking=True)
        del dst
    torch.nyx.synchronize()
    kept = torch.empty(1 << 16).pin_memory()
    kept.copy_(src, non_blocking=True)
    torch.nyx.synchronize()
    assert torch.equal(kept, torch.arange(1 << 16, dtype=torch.float32))


def test_a_pageable_source_may_be_changed_right_after_a_non_blocking_upload():
    host = torch.arange(1000, dtype=torch.int64)
    dev = host.to(DEV, non_blocking=True)
    host.fill_(-1)
    assert torch.equal(dev.cpu(), torch.arange(1000, dtype=torch.int64))


# ---- scalars in the tensor's own type ----------------------------------------------------------

BIG = 2**24 + 1
HUGE = 2**53 + 1

SCALAR_CASES = [
    ("full f64 0.1", lambda d: torch.full((3,), 0.1, dtype=torch.float64, device=d)),
    ("full i64 2^24+1", lambda d: torch.full((3,), BIG, dtype=torch.int64, device=d)),
    ("full i64 2^53+1", lambda d: torch.full((3,), HUGE, dtype=torch.int64, device=d)),
    ("fill_ f64", lambda d: torch.zeros(4, dtype=torch.float64, device=d).fill_(1 / 3)),
    ("fill_ i32 max", lambda d: torch.zeros(4, dtype=torch.int32, device=d).fill_(2**31 - 1)),
    ("add i64 scalar", lambda d: torch.arange(4, device=d) + HUGE),
    ("mul f64 0.1", lambda d: torch.arange(4, dtype=torch.float64, device=d) * 0.1),
    ("sub f64 0.1", lambda d: torch.ones(4, dtype=torch.float64, device=d) - 0.1),
    ("rsub i64", lambda d: HUGE - torch.arange(4, device=d)),
    ("add alpha i64", lambda d: torch.add(torch.zeros(3, dtype=torch.int64, device=d),
                                          torch.ones(3, dtype=torch.int64, device=d), alpha=BIG)),
    ("add alpha f64", lambda d: torch.add(torch.zeros(3, dtype=torch.float64, device=d),
                                          torch.ones(3, dtype=torch.float64, device=d),
                                          alpha=0.1)),
    ("sub alpha i64 2^53+1", lambda d: torch.sub(torch.zeros(2, dtype=torch.int64, device=d),
                                                 torch.ones(2, dtype=torch.int64, device=d),
                                                 alpha=HUGE)),
    ("masked_fill_ i64", lambda d: torch.zeros(4, dtype=torch.int64, device=d).masked_fill_(
        torch.tensor([True, False, True, False], device=d), BIG)),
    ("masked_fill_ f64", lambda d: torch.zeros(3, dtype=torch.float64, device=d).masked_fill_(
        torch.tensor([True, False, True], device=d), 0.1)),
    ("masked_fill_ broadcast mask", lambda d: torch.zeros(2, 3, dtype=torch.int64, device=d)
     .masked_fill_(torch.tensor([True, False, True], device=d), HUGE)),
    ("clamp i64 bounds", lambda d: torch.tensor([0, 2**40 + 5, 2**41], device=d)
     .clamp(2**40 + 1, 2**41 - 1)),
    ("clamp f64 bound", lambda d: torch.tensor([0.0, 0.5], dtype=torch.float64, device=d)
     .clamp(min=0.1)),
    ("clamp_max_ f64", lambda d: torch.ones(3, dtype=torch.float64, device=d).clamp_max_(0.3)),
    ("eq i64 2^53+1", lambda d: torch.tensor([2**53, HUGE], device=d) == HUGE),
    ("gt f64 0.1", lambda d: torch.tensor([0.1], dtype=torch.float64, device=d) > 0.1),
    ("floor_divide i64", lambda d: torch.tensor([HUGE, -HUGE], device=d) // 2),
]


@pytest.mark.parametrize("make", [c[1] for c in SCALAR_CASES], ids=[c[0] for c in SCALAR_CASES])
def test_scalar_reaches_the_device_in_the_tensors_type(make):
    same(make(DEV), make("cpu"))


# The result's dtype follows the framework's promotion of the tensor and the Python number.
PROMOTION_CASES = [
    ("mul int 0.5", lambda d: torch.tensor([1, 2, 3], device=d) * 0.5),
    ("add int 1.5", lambda d: torch.tensor([1, 2, 3], dtype=torch.int32, device=d) + 1.5),
    ("add bool 2", lambda d: torch.tensor([True, False], device=d) + 2),
    ("sub int8 wraps", lambda d: torch.tensor([1, 2], dtype=torch.int8, device=d) - 300),
    ("div int scalar", lambda d: torch.tensor([1, 2, 3], device=d) / 2),
    ("div int trunc", lambda d: torch.div(torch.tensor([HUGE, -7], device=d), 2,
                                          rounding_mode="trunc")),
    ("div f64 trunc", lambda d: torch.div(torch.tensor([1e17 + 3.0], dtype=torch.float64,
                                                       device=d), 3.0, rounding_mode="trunc")),
    ("div f64", lambda d: torch.tensor([1.0, 2.0], dtype=torch.float64, device=d) / 3),
    ("floor_divide f64", lambda d: torch.tensor([7.0, -7.0, 1e300], dtype=torch.float64,
                                                device=d) // 0.1),
    ("eq int 2.5", lambda d: torch.tensor([2, 3], device=d) == 2.5),
    ("lt int 2.5", lambda d: torch.tensor([2, 3], device=d) < 2.5),
    ("clamp int 0.5", lambda d: torch.tensor([0, 1, 2], device=d).clamp(min=0.5)),
    ("clamp broadcast bound", lambda d: torch.clamp_min(
        torch.zeros(3, device=d), torch.tensor([[1.0], [-1.0]], device=d))),
    ("where f32 i64", lambda d: torch.where(torch.tensor([True, False], device=d),
                                            torch.tensor([1.5, 2.5], device=d),
                                            torch.tensor([3, 4], device=d))),
    ("where bool", lambda d: torch.where(torch.tensor([True, False], device=d),
                                         torch.tensor([True, True], device=d),
                                         torch.tensor([False, False], device=d))),
    ("where host scalar", lambda d: torch.where(torch.tensor([True, False], device=d),
                                                torch.tensor([1, 2], device=d), 0.5)),
]


@pytest.mark.parametrize("make", [c[1] for c in PROMOTION_CASES],
                         ids=[c[0] for c in PROMOTION_CASES])
def test_result_type_follows_the_framework(make):
    same(make(DEV), make("cpu"), **EXACT64)


REFUSED = [
    ("mul_ int by 0.5", lambda d: torch.tensor([1, 2], device=d).mul_(0.5)),
    ("div_ int", lambda d: torch.tensor([1, 2], device=d).div_(2)),
    ("add float alpha to int", lambda d: torch.add(torch.ones(2, dtype=torch.int64, device=d),
                                                   torch.ones(2, dtype=torch.int64, device=d),
                                                   alpha=0.5)),
    ("fill overflow", lambda d: torch.full((2,), 300, dtype=torch.int8, device=d)),
    ("masked_fill overflow", lambda d: torch.zeros(2, dtype=torch.int8, device=d).masked_fill_(
        torch.tensor([True, False], device=d), 300)),
]


@pytest.mark.parametrize("make", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_as_on_the_host(make):
    with pytest.raises(RuntimeError) as on_cpu:
        make("cpu")
    with pytest.raises(type(on_cpu.value)) as on_device:
        make(DEV)
    assert str(on_cpu.value).split("\n")[0] == str(on_device.value).split("\n")[0]


# ---- ranges ------------------------------------------------------------------------------------

ARANGE_CASES = [
    (2**31 - 2, 2**31 + 3, 1, None),
    (0, 2**40, 2**37, None),
    (0.5, 5, 1.5, torch.int64),
    (0.5, 5, 1.5, torch.int32),
    (5.5, 0, -1, torch.int64),
    (0, 10, 3, None),
    (0, 1, 0.1, None),
    (0, 1, 0.1, torch.float64),
    (-3, 3, 0.25, torch.float16),
    (0, 100000, 1, torch.float32),
    (2**24 - 2, 2**24 + 2, 1, torch.int64),
    (3, 3, 1, None),
    (0, -2**33, -2**32 - 1, None),
]


@pytest.mark.parametrize("start,end,step,dtype", ARANGE_CASES)
def test_arange_matches_the_host(start, end, step, dtype):
    want = torch.arange(start, end, step, dtype=dtype)
    same(torch.arange(start, end, step, dtype=dtype, device=DEV), want)
    out = torch.empty(0, dtype=want.dtype, device=DEV)
    same(torch.arange(start, end, step, out=out), want)


@pytest.mark.parametrize("args", [(0, 10, 0), (5, 0, 1), (0, float("inf"), 1)])
def test_arange_refuses_as_the_host(args):
    with pytest.raises(RuntimeError) as on_cpu:
        torch.arange(*args)
    with pytest.raises(RuntimeError) as on_device:
        torch.arange(*args, device=DEV)
    assert str(on_cpu.value).split("\n")[0] == str(on_device.value).split("\n")[0]


# ---- generators --------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 10, 1000])
def test_randperm_draws_from_the_given_generator(n):
    g = torch.Generator(device=DEV)
    g.manual_seed(3)
    first = torch.randperm(n, generator=g, device=DEV).cpu()
    g.manual_seed(3)
    second = torch.randperm(n, generator=g, device=DEV).cpu()
    assert torch.equal(first, second)
    assert torch.equal(first.sort().values, torch.arange(n))


# ---- gradients and transcendental accuracy -----------------------------------------------------

@pytest.mark.parametrize("approximate", ["none", "tanh"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_gelu_gradient_follows_the_approximation(approximate, dtype):
    x = torch.tensor([-3.0, -1.0, -0.1, 0.0, 0.5, 2.0, 4.0], dtype=dtype)
    grads = []
    for d in ("cpu", DEV):
        t = x.to(d).detach().requires_grad_()
        F.gelu(t, approximate=approximate).sum().backward()
        grads.append(t.grad.cpu())
    tol = dict(rtol=1e-5, atol=1e-6) if dtype == torch.float32 else dict(rtol=1e-7, atol=1e-9)
    torch.testing.assert_close(grads[1], grads[0], **tol)


UNARY_ACCURACY = [
    ("sin 2^40", torch.sin, torch.tensor([2.0**40, 1e6, -3.0e5])),
    ("cos 2^40", torch.cos, torch.tensor([2.0**40, 1e6, 12345.678])),
    ("tan 1e5", torch.tan, torch.tensor([1e5, 3.0])),
    ("sin f64", torch.sin, torch.tensor([2.0**40, 0.1], dtype=torch.float64)),
    ("exp f64", torch.exp, torch.tensor([0.1, -20.0, 30.5], dtype=torch.float64)),
    ("sigmoid f64", torch.sigmoid, torch.tensor([0.1, -5.0, 12.25], dtype=torch.float64)),
    ("tanh f64", torch.tanh, torch.tensor([0.1, -0.7, 3.0], dtype=torch.float64)),
    ("gelu f64", F.gelu, torch.tensor([0.1, -0.7, 3.0], dtype=torch.float64)),
    ("silu f64", F.silu, torch.tensor([0.1, -0.7, 3.0], dtype=torch.float64)),
    ("selu f64", F.selu, torch.tensor([0.1, -0.7, 3.0], dtype=torch.float64)),
]


@pytest.mark.parametrize("fn,x", [c[1:] for c in UNARY_ACCURACY], ids=[c[0] for c in UNARY_ACCURACY])
def test_transcendental_functions_are_accurate_in_the_elements_precision(fn, x):
    tol = dict(rtol=1e-12, atol=1e-15) if x.dtype == torch.float64 else dict(rtol=2e-6, atol=1e-6)
    same(fn(x.to(DEV)), fn(x), **tol)


# ---- remaining kinds ---------------------------------------------------------------------------

@pytest.mark.parametrize("n,m", [(3, 4), (4, 3), (1, 1), (0, 2)])
def test_eye_of_bool(n, m):
    same(torch.eye(n, m, dtype=torch.bool, device=DEV), torch.eye(n, m, dtype=torch.bool))


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.int8, torch.uint8])
def test_integer_division_by_zero_gives_zero_quotient(dtype):
    # The host raises ZeroDivisionError; the device cannot trap, so every integer division by
    # zero gives the quotient 0, whatever the signs and the rounding.
    a = torch.tensor([5, -5, 0, 7] if dtype != torch.uint8 else [5, 6, 0, 7], dtype=dtype)
    zero = torch.zeros(4, dtype=dtype)
    for rounding in ("floor", "trunc"):
        got = torch.div(a.to(DEV), zero.to(DEV), rounding_mode=rounding)
        assert torch.equal(got.cpu(), torch.zeros(4, dtype=dtype))
    assert torch.equal((a.to(DEV) // 0).cpu(), torch.zeros(4, dtype=dtype))
