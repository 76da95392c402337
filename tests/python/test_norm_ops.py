"""Layer and batch normalisation against CPU: forward statistics, backward gradients with their
masks, absent weight and bias, and the shape checks."""

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV, expect

aten = torch.ops.aten


def sample(*sizes, dtype=torch.float32, seed=0, scale=3.0, shift=0.5):
    gen = torch.Generator().manual_seed(seed)
    return (torch.randn(sizes, generator=gen) * scale + shift).to(dtype)


def dev(t):
    return None if t is None else t.to(DEV)


def expect_all(got, want):
    for g, w in zip(got, want):
        expect(g, w)


# ---------------------------------------------------------------- layer norm

LAYER_CASES = [((2, 3, 4), [4]), ((2, 3, 4), [3, 4]), ((2, 3, 4), [2, 3, 4]), ((5, 300), [300]),
               ((7,), [7])]


@pytest.mark.parametrize("shape,normalized", LAYER_CASES)
@pytest.mark.parametrize("affine", ["both", "weight", "none"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_layer_norm_forward(shape, normalized, affine, dtype):
    x = sample(*shape, dtype=dtype)
    w = sample(*normalized, seed=1, dtype=dtype) if affine != "none" else None
    b = sample(*normalized, seed=2, dtype=dtype) if affine == "both" else None
    got = aten.native_layer_norm(dev(x), normalized, dev(w), dev(b), 1e-5)
    if dtype == torch.float16:
        want = aten.native_layer_norm(x.float(), normalized, None if w is None else w.float(),
                                      None if b is None else b.float(), 1e-5)
        want = [t.to(dtype) for t in want]
    else:
        want = aten.native_layer_norm(x, normalized, w, b, 1e-5)
    expect_all(got, want)


def test_layer_norm_strided_input_and_module():
    x = sample(6, 5)
    got = aten.native_layer_norm(dev(x).t(), [6], None, None, 1e-3)
    want = aten.native_layer_norm(x.t(), [6], None, None, 1e-3)
    expect_all(got, want)
    ln = torch.nn.LayerNorm(5)
    with torch.no_grad():
        ln.weight.copy_(sample(5, seed=3))
    expect(ln.to(DEV)(dev(x)).detach(), ln.cpu()(x).detach())


@pytest.mark.parametrize("mask", [(True, True, True), (True, False, True), (True, True, False)])
def test_layer_norm_backward(mask):
    x, dy = sample(4, 3, 8), sample(4, 3, 8, seed=4)
    w, b = sample(3, 8, seed=1), sample(3, 8, seed=2)
    _, mean, rstd = aten.native_layer_norm(x, [3, 8], w, b, 1e-5)
    mean, rstd = mean.reshape(4), rstd.reshape(4)
    want = aten.native_layer_norm_backward(dy, x, [3, 8], mean, rstd, w, b, list(mask))
    got = aten.native_layer_norm_backward(dev(dy), dev(x), [3, 8], dev(mean), dev(rstd), dev(w),
                                          dev(b), list(mask))
    # A masked gradient is not returned, as on the CPU.
    for g, w_, wanted, shape in zip(got, want, mask, [x.shape, w.shape, b.shape]):
        if wanted:
            assert g.shape == shape
            torch.testing.assert_close(g.cpu(), w_, rtol=1e-4, atol=1e-4)
        else:
            assert g is None and w_ is None


def test_layer_norm_backward_without_affine():
    x, dy = sample(4, 8), sample(4, 8, seed=4)
    _, mean, rstd = aten.native_layer_norm(x, [8], None, None, 1e-5)
    mean, rstd = mean.reshape(4), rstd.reshape(4)
    got = aten.native_layer_norm_backward(dev(dy), dev(x), [8], dev(mean), dev(rstd), None, None,
                                          [True, False, False])
    want = aten.native_layer_norm_backward(dy, x, [8], mean, rstd, None, None,
                                           [True, False, False])
    torch.testing.assert_close(got[0].cpu(), want[0], rtol=1e-4, atol=1e-4)
    assert got[1] is None and got[2] is None
    # Asking for the gradients of the absent parameters is refused, as on the CPU.
    with pytest.raises(RuntimeError):
        aten.native_layer_norm_backward(dev(dy), dev(x), [8], dev(mean), dev(rstd), None, None,
                                        [True, True, True])


def test_layer_norm_checks():
    x = dev(sample(2, 3, 4))
    with pytest.raises(RuntimeError, match=r"Expected normalized_shape to be at least "
                                           r"1-dimensional, i\.e\., containing at least one "
                                           r"element, but got normalized_shape = \[\]"):
        aten.native_layer_norm(x, [], None, None, 1e-5)
    with pytest.raises(RuntimeError, match=r"Expected weight to be of same shape as "
                                           r"normalized_shape, but got weight of shape \[3\] and "
                                           r"normalized_shape = \[4\]"):
        aten.native_layer_norm(x, [4], dev(sample(3)), None, 1e-5)
    with pytest.raises(RuntimeError, match=r"Expected bias to be of same shape as "
                                           r"normalized_shape, but got bias of shape \[4, 1\]"):
        aten.native_layer_norm(x, [4], None, dev(sample(4, 1)), 1e-5)
    with pytest.raises(RuntimeError, match=r"Given normalized_shape=\[5\], expected input with "
                                           r"shape \[\*, 5\], but got input of size\[2, 3, 4\]"):
        aten.native_layer_norm(x, [5], None, None, 1e-5)
    with pytest.raises(RuntimeError, match=r"Given normalized_shape=\[2, 3, 4, 1\]"):
        aten.native_layer_norm(x, [2, 3, 4, 1], None, None, 1e-5)
    # Without the input's gradient asked for, only the weight's is returned, as on the CPU.
    mean = dev(torch.zeros(2, 3))
    got = aten.native_layer_norm_backward(x, x, [4], mean, mean, dev(torch.ones(4)), None,
                                          [False, True, False])
    assert got[0] is None and got[1].shape == (4,) and got[2] is None


# ---------------------------------------------------------------- batch norm

def stats(c, seed=5):
    return sample(c, seed=seed, scale=0.5), sample(c, seed=seed + 1, scale=0.3, shift=1.5)


@pytest.mark.parametrize("shape", [(2, 3, 4, 4), (5, 4), (3, 2, 7)])
@pytest.mark.parametrize("train", [True, False])
@pytest.mark.parametrize("given", [True, False])
def test_batch_norm_forward(shape, train, given):
    x = sample(*shape)
    c = shape[1]
    w, b = sample(c, seed=1), sample(c, seed=2)
    rm, rv = stats(c) if given else (None, None)
    want_rm, want_rv = (rm.clone(), rv.clone()) if given else (None, None)
    # The CPU inference needs running statistics: pass the defaults the device supplies.
    ref_rm, ref_rv = (want_rm, want_rv) if given or train else (torch.zeros(c), torch.ones(c))
    want = aten.native_batch_norm(x, w if given else None, b if given else None, ref_rm, ref_rv,
                                  train, 0.1, 1e-5)
    got_rm, got_rv = dev(rm), dev(rv)
    got = aten.native_batch_norm(dev(x), dev(w) if given else None, dev(b) if given else None,
                                 got_rm, got_rv, train, 0.1, 1e-5)
    expect(got[0], want[0])
    if train:
        assert got[1].shape == (c,) and got[1].dtype == torch.float32
        expect(got[1], want[1])
        expect(got[2], want[2])
    else:
        assert got[1].shape == (0,) and got[2].shape == (0,) and got[1].dtype == x.dtype
    if given:
        # Training updates the caller's running statistics; inference leaves them alone.
        expect(got_rm, want_rm)
        expect(got_rv, want_rv)
        if not train:
            expect(got_rm, rm)


def test_batch_norm_half_input_and_legit():
    x = sample(2, 3, 5, dtype=torch.float16)
    rm, rv = stats(3)
    want = aten.native_batch_norm(x.float(), None, None, rm.clone(), rv.clone(), False, 0.1, 1e-5)
    got = aten.native_batch_norm(dev(x), None, None, dev(rm), dev(rv), False, 0.1, 1e-5)
    expect(got[0], want[0].half())

    x = sample(4, 3, 6)
    want_rm, want_rv, got_rm, got_rv = rm.clone(), rv.clone(), dev(rm), dev(rv)
    want = aten._native_batch_norm_legit(x, None, None, want_rm, want_rv, True, 0.3, 1e-5)
    got = aten._native_batch_norm_legit(dev(x), None, None, got_rm, got_rv, True, 0.3, 1e-5)
    expect_all(got, want)
    expect(got_rm, want_rm)
    expect(got_rv, want_rv)


@pytest.mark.parametrize("train", [True, False])
def test_batch_norm_out(train):
    x = sample(4, 3, 5)
    rm, rv = stats(3)
    want = aten.native_batch_norm(x, None, None, rm.clone(), rv.clone(), train, 0.1, 1e-5)
    out, sm, si = (torch.empty(0, device=DEV) for _ in range(3))
    sm_before = torch.full((3,), 7.0)
    if not train:
        sm.resize_(3).copy_(sm_before)
    got = aten.native_batch_norm.out(dev(x), None, None, dev(rm), dev(rv), train, 0.1, 1e-5,
                                     out=out, save_mean=sm, save_invstd=si)
    assert got[0] is out and got[1] is sm and got[2] is si
    expect(out, want[0])
    # In eval mode the saved statistics' tensors are left as they are (si stays empty), as on CPU.
    assert sm.shape == (3,) and si.shape == ((3,) if train else (0,))
    if train:
        expect(sm, want[1])
        expect(si, want[2])
    else:
        expect(sm, sm_before)
    with pytest.raises(RuntimeError, match="dtype"):
        half = torch.empty(3, device=DEV, dtype=torch.float16)
        aten.native_batch_norm.out(dev(x), None, None, None, None, True, 0.1, 1e-5, out=out,
                                   save_mean=half, save_invstd=si)
    # in eval mode too the saved statistics' types are checked
    with pytest.raises(RuntimeError):
        aten.native_batch_norm.out(dev(x), None, None, dev(rm), dev(rv), False, 0.1, 1e-5,
                                   out=out, save_mean=torch.empty(0, device=DEV, dtype=torch.uint8),
                                   save_invstd=si)


# A saved statistic out= whose channels share one location (expanded): the CPU writes it without
# refusing, each channel in turn (its threads leave any channel's value, one thread the last
# one's); the device leaves the last channel's, and the output and running statistics of each
# channel's own. An expanded out itself is refused on both.
@pytest.mark.parametrize("shared", ["save_mean", "save_invstd", "both"])
@pytest.mark.parametrize("layout", ["contiguous", "transposed"])
def test_batch_norm_out_into_expanded_statistics(shared, layout):
    x = sample(3, 4, seed=3)
    rm, rv = stats(4)
    want_rm, want_rv = rm.clone(), rv.clone()
    want = aten.native_batch_norm(x, None, None, want_rm, want_rv, True, 0.1, 1e-5)
    xd = dev(x) if layout == "contiguous" else dev(x.t().contiguous()).t()
    got_rm, got_rv = dev(rm), dev(rv)
    outs = {k: torch.full((4,), 7.0, device=DEV) for k in ("save_mean", "save_invstd")}
    for k in outs:
        if shared in (k, "both"):
            outs[k] = torch.full((1,), 7.0, device=DEV).expand(4)
    out = torch.empty(3, 4, device=DEV)
    got = aten.native_batch_norm.out(xd, None, None, got_rm, got_rv, True, 0.1, 1e-5, out=out,
                                     **outs)
    assert got[0] is out and got[1] is outs["save_mean"] and got[2] is outs["save_invstd"]
    expect(out, want[0])
    expect(got_rm, want_rm)
    expect(got_rv, want_rv)
    for k, w in zip(("save_mean", "save_invstd"), want[1:]):
        expect(outs[k], w[-1].expand(4) if shared in (k, "both") else w)
    with pytest.raises(RuntimeError, match="single memory location"):
        aten.native_batch_norm.out(xd, None, None, None, None, True, 0.1, 1e-5,
                                   out=torch.empty(1, 4, device=DEV).expand(3, 4),
                                   save_mean=torch.empty(4, device=DEV),
                                   save_invstd=torch.empty(4, device=DEV))


@pytest.mark.parametrize("train", [True, False])
@pytest.mark.parametrize("mask", [(True, True, True), (True, False, False)])
def test_batch_norm_backward(train, mask):
    x, dy = sample(4, 3, 5), sample(4, 3, 5, seed=7)
    w = sample(3, seed=1)
    rm, rv = stats(3)
    _, sm, si = aten.native_batch_norm(x, w, None, rm.clone(), rv.clone(), True, 0.1, 1e-5)
    want = aten.native_batch_norm_backward(dy, x, w, rm, rv, sm, si, train, 1e-5, list(mask))
    got = aten.native_batch_norm_backward(dev(dy), dev(x), dev(w), dev(rm), dev(rv), dev(sm),
                                          dev(si), train, 1e-5, list(mask))
    for g, w_, wanted in zip(got, want, mask):
        if wanted:
            torch.testing.assert_close(g.cpu(), w_, rtol=1e-4, atol=1e-4)
        else:
            assert g is None


def test_batch_norm_module_and_checks():
    x = sample(4, 3, 5, 5)
    results = []
    for device in ("cpu", DEV):
        bn = torch.nn.BatchNorm2d(3).to(device)
        with torch.no_grad():
            y = bn(x.to(device))
        results.append((y.cpu(), bn.running_mean.cpu(), bn.running_var.cpu()))
    for g, w_ in zip(*results):
        torch.testing.assert_close(g, w_, rtol=1e-4, atol=1e-4)
    with pytest.raises(IndexError):
        aten.native_batch_norm(dev(sample(4)), None, None, None, None, True, 0.1, 1e-5)


# Running statistics come in pairs: one without the other is a ValueError (the out form checks it
# before the input's rank).
@pytest.mark.parametrize("given", ["mean", "var"])
@pytest.mark.parametrize("form", ["functional", "out", "out_1d"])
def test_batch_norm_refuses_half_a_running_pair(given, form):
    x = sample(2, 3) if form != "out_1d" else sample(3)
    stats = (torch.zeros(3), None) if given == "mean" else (None, torch.ones(3))

    def call(d):
        s = [t.to(d) if t is not None else None for t in stats]
        if form == "functional":
            return aten.native_batch_norm(x.to(d), None, None, *s, True, 0.1, 1e-5)
        outs = [torch.empty(0, device=d) for _ in range(3)]
        return aten.native_batch_norm.out(x.to(d), None, None, *s, True, 0.1, 1e-5, out=outs[0],
                                          save_mean=outs[1], save_invstd=outs[2])

    for d in ("cpu", DEV):
        with pytest.raises(ValueError, match="both be None or neither"):
            call(d)


# The backward forms take the forward's parameter dtype rule, and the gradient of an absent
# weight or bias cannot be asked for: both raise where the CPU does.
def _layer_norm_backward(d, weight, bias, mask, dtype=torch.float32, stats=torch.float32,
                         rstd_dtype=None):
    x, g = sample(3, 2, dtype=dtype), sample(3, 2, dtype=dtype, seed=1)
    mean, rstd = torch.zeros(3, 1, dtype=stats), torch.ones(3, 1, dtype=rstd_dtype or stats)
    w = None if weight is None else torch.ones(2, dtype=weight).to(d)
    b = None if bias is None else torch.zeros(2, dtype=bias).to(d)
    return aten.native_layer_norm_backward(g.to(d), x.to(d), [2], mean.to(d), rstd.to(d), w, b,
                                           mask)


def _batch_norm_backward(d, weight, stats, train):
    x, g = sample(4, 3), sample(4, 3, seed=1)
    w = None if weight is None else torch.ones(3, dtype=weight).to(d)
    s = [torch.full((3,), v, dtype=stats).to(d) for v in (0.0, 1.0)]
    return aten.native_batch_norm_backward(g.to(d), x.to(d), w, None if train else s[0],
                                           None if train else s[1], s[0] if train else None,
                                           s[1] if train else None, train, 1e-5,
                                           [True, True, True])


NORM_BACKWARD_CASES = [
    ("layer_no_weight_grad_asked", lambda d: _layer_norm_backward(d, None, torch.float32,
                                                                  [True, True, True])),
    ("layer_no_bias_grad_asked", lambda d: _layer_norm_backward(d, torch.float32, None,
                                                                [True, False, True])),
    ("layer_no_parameters_none_asked", lambda d: _layer_norm_backward(d, None, None,
                                                                      [True, False, False])),
    ("layer_double_weight", lambda d: _layer_norm_backward(d, torch.float64, None,
                                                           [True, True, False])),
    ("layer_half_input_float_weight", lambda d: _layer_norm_backward(
        d, torch.float32, None, [True, True, False], dtype=torch.float16)),
    # The saved statistics must have the parameters' type: float for a reduced input with float
    # parameters, the input's own type otherwise.
    ("layer_half_input_float_weight_half_statistics", lambda d: _layer_norm_backward(
        d, torch.float32, torch.float32, [False, False, True], dtype=torch.float16,
        stats=torch.float16)),
    ("layer_half_input_float_statistics", lambda d: _layer_norm_backward(
        d, None, None, [True, False, False], dtype=torch.float16)),
    ("layer_half_input_half_statistics", lambda d: _layer_norm_backward(
        d, None, None, [True, False, False], dtype=torch.float16, stats=torch.float16)),
    ("layer_bfloat16_input_float_bias_float_statistics", lambda d: _layer_norm_backward(
        d, None, torch.float32, [True, False, True], dtype=torch.bfloat16)),
    ("layer_double_statistics", lambda d: _layer_norm_backward(
        d, torch.float32, None, [True, True, False], stats=torch.float64)),
    ("layer_double_input_double_statistics", lambda d: _layer_norm_backward(
        d, None, None, [True, False, False], dtype=torch.float64, stats=torch.float64)),
    ("layer_float_mean_half_rstd", lambda d: _layer_norm_backward(
        d, None, None, [True, False, False], rstd_dtype=torch.float16)),
    ("batch_double_weight", lambda d: _batch_norm_backward(d, torch.float64, torch.float32, True)),
    ("batch_double_statistics", lambda d: _batch_norm_backward(d, None, torch.float64, False)),
    ("batch_matching", lambda d: _batch_norm_backward(d, torch.float32, torch.float32, True)),
]


@pytest.mark.parametrize("name, call", NORM_BACKWARD_CASES, ids=[c[0] for c in NORM_BACKWARD_CASES])
def test_norm_backward_operand_checks(name, call):
    try:
        want = call("cpu")
    except RuntimeError:
        with pytest.raises(RuntimeError):
            call(DEV)
        return
    got = call(DEV)
    for g_, w_ in zip(got, want):
        assert (g_ is None) == (w_ is None)
        if w_ is not None:
            torch.testing.assert_close(g_.cpu(), w_, rtol=2e-3, atol=1e-4)
