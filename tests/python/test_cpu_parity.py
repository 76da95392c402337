"""Registered operators against CPU, one table per family of results that went wrong: exact
integers and float64, result types, NaN and infinities, ties, arguments, half. Each row is a
function run on CPU and on the device over the same inputs; the results (or the exception kinds)
must agree."""

import math

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV, TOL

aten = torch.ops.aten
NAN = float("nan")
INF = float("inf")
BIG24 = 2**24 + 1
BIG53 = 2**53 + 1


def t(values, dtype=None):
    return torch.tensor(values, dtype=dtype)


def randn(shape, dtype, seed=0):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed), dtype=dtype)


def outcome(fn, inputs):
    try:
        return fn(*inputs)
    except Exception as error:  # the kind is compared, not the message
        return type(error)


def compare(got, want):
    if isinstance(want, type):
        assert isinstance(got, type) and issubclass(got, want) or got is want, (got, want)
        return
    assert not isinstance(got, type), f"device raised {got.__name__}, CPU gave {want}"
    if isinstance(want, (tuple, list)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            compare(g, w)
        return
    if not isinstance(want, torch.Tensor):
        assert got == want
        return
    assert got.device.type == DEV, got.device
    assert (got.dtype, got.shape) == (want.dtype, want.shape)
    rtol, atol = TOL.get(want.dtype, (0, 0))
    if want.dtype == torch.float64:
        rtol, atol = 1e-12, 1e-12  # tight enough to see a float32 path
    torch.testing.assert_close(got.cpu(), want, rtol=rtol, atol=atol, equal_nan=True)


def check(fn, *inputs):
    want = outcome(fn, inputs)
    got = outcome(fn, [x.to(DEV) if isinstance(x, torch.Tensor) else x for x in inputs])
    compare(got, want)


def sort(x, **kwargs):
    """The device sorts stably: its positions among equal keys are CPU's stable ones (CPU's default
    sort leaves them unspecified)."""
    if x.device.type == "cpu":
        return x.sort(stable=True, **kwargs)
    return x.sort(**kwargs)


def with_gathered(result, x, dim=-1):
    """topk's positions among equal values are unspecified: compare what they point at."""
    return result.values, x.gather(dim, result.indices)


# Integers exact in their own width, float64 never narrowed, values moved and never converted.
EXACT = [
    ("sum_bool_2^24+1", lambda x: x.sum(), [torch.ones(BIG24, dtype=torch.bool)]),
    ("sum_int64_2^53+1", lambda x: x.sum(), [t([BIG53, 1, -1, 0])]),
    ("sum_int32_dim_to_int64", lambda x: x.sum(1), [torch.full((3, 9), 2**30, dtype=torch.int32)]),
    ("sum_int8_columns", lambda x: x.sum(0), [torch.full((300, 5), 100, dtype=torch.int8)]),
    ("sum_uint8_whole_two_pass", lambda x: x.sum(), [torch.full((5000,), 255, dtype=torch.uint8)]),
    ("sum_empty_int", lambda x: x.sum(), [torch.zeros(0, dtype=torch.int64)]),
    ("sum_one_int", lambda x: x.sum(), [t([BIG53])]),
    ("prod_int64_3^30", lambda x: x.prod(), [torch.full((30,), 3, dtype=torch.int64)]),
    ("prod_int32_dim", lambda x: x.prod(0), [torch.full((20, 3), 3, dtype=torch.int32)]),
    ("cumsum_int64_2^53", lambda x: x.cumsum(0), [t([2**53, 1, 1, -1])]),
    ("amax_int64_2^53+1", lambda x: x.amax(), [t([2**53, BIG53, 2**53 - 1])]),
    ("sum_float64", lambda x: x.sum(), [t([1.0, 2**-40, 2**-41], torch.float64)]),
    ("mean_float64_dim", lambda x: x.mean(0), [t([[1.0, 3.0], [1.0 + 2**-40, 3.0]], torch.float64)]),
    ("var_float64_offset", lambda x: x.var(), [1e8 + torch.arange(10, dtype=torch.float64) * 1e-4]),
    ("amax_float64", lambda x: x.amax(0), [t([1.0, 1.0 + 2**-40], torch.float64)]),
    ("cumsum_float64", lambda x: x.cumsum(0), [t([1.0, 2**-40, 2**-40], torch.float64)]),
    *[(f"{name}_float64_{shape}_dim{dim}", fn, [randn(shape, torch.float64)])
      for name, fn_of in (("softmax", lambda d: lambda x: torch.softmax(x, d)),
                          ("log_softmax", lambda d: lambda x: torch.log_softmax(x, d)))
      for shape, dim in (((3, 37), -1), ((2, 5000), 1), ((4, 6, 5), 1))
      for fn in (fn_of(dim),)],
    ("log_softmax_float_to_float64", lambda x: torch.log_softmax(x, 1, dtype=torch.float64),
     [randn((3, 37), torch.float32)]),
    ("layer_norm_float64_affine", lambda x, w, b: aten.native_layer_norm(x, [37], w, b, 1e-5),
     [randn((3, 37), torch.float64), randn((37,), torch.float64), randn((37,), torch.float64)]),
    ("layer_norm_backward_float64",
     lambda dy, x, w, b: aten.native_layer_norm_backward(
         dy, x, [37], *aten.native_layer_norm(x, [37], w, b, 1e-5)[1:], w, b, [True] * 3),
     [randn((3, 37), torch.float64, 1), randn((3, 37), torch.float64), randn((37,), torch.float64),
      randn((37,), torch.float64)]),
    ("layer_norm_float64_offset_two_dims", lambda x: F.layer_norm(x, (6, 5)),
     [100 + randn((4, 6, 5), torch.float64)]),
    *[(f"batch_norm_float64_{mode}_{shape}",
       lambda x, m, v, w, b, training=training: batch_norm(x, m, v, w, b, training),
       [2 + randn(shape, torch.float64), randn((3,), torch.float64, 1),
        1 + randn((3,), torch.float64, 2).abs(), randn((3,), torch.float64, 3),
        randn((3,), torch.float64, 4)])
      for mode, training in (("train", True), ("eval", False))
      for shape in ((4, 3), (4, 3, 5, 5), (2, 3, 300))],
    *[(f"batch_norm_backward_float64_{mode}",
       lambda x, m, v, w, b, dy, training=training: batch_norm_grads(x, m, v, w, b, dy, training),
       [2 + randn((4, 3, 5, 5), torch.float64), randn((3,), torch.float64, 1),
        1 + randn((3,), torch.float64, 2).abs(), randn((3,), torch.float64, 3),
        randn((3,), torch.float64, 4), randn((4, 3, 5, 5), torch.float64, 5)])
      for mode, training in (("train", True), ("eval", False))],
    ("sort_int64_2^40+1", lambda x: sort(x), [t([2**40 + 1, 5])]),
    ("sort_int64_2^53_neighbours", lambda x: sort(x, descending=True),
     [t([BIG53, 2**53, 2**53 + 2, -BIG53])]),
    ("sort_int32_long_line", lambda x: sort(x), [torch.arange(3000, 0, -1, dtype=torch.int32) * 2**20]),
    ("sort_float64_close", lambda x: sort(x), [t([1.0 + 2**-40, 1.0, 1.0 + 2**-41], torch.float64)]),
    ("topk_int64_2^53+1", lambda x: x.topk(2), [t([BIG53, 2**53, 3, 2**53 + 2])]),
    ("topk_smallest_int64", lambda x: x.topk(1, largest=False), [t([BIG53, 2**53, 2**53 + 2])]),
    ("argmax_int64_2^53+1", lambda x: x.argmax(), [t([2**53, BIG53, 2**53])]),
    ("argmin_float64_close", lambda x: x.argmin(), [t([1.0 + 2**-40, 1.0, 1.0 + 2**-41], torch.float64)]),
    ("max_dim_int64", lambda x: x.max(1), [t([[2**53, BIG53], [BIG53, 2**53]])]),
    ("min_dim_int64_columns", lambda x: x.min(0), [t([[BIG53, 2], [2**53, 3]])]),
    ("pow_int64_tensor", lambda x, e: x.pow(e), [t([3, -2, 5, 7]), t([3, 3, 20, 0])]),
    ("pow_int64_negative_exponent", lambda x, e: x.pow(e), [t([1, -1, -1, 2]), t([-3, -3, -2, -1])]),
    ("pow_int32_broadcast", lambda x, e: x.pow(e), [t([[2], [3]], torch.int32), t([0, 1, 30], torch.int32)]),
]

# Every result has the framework's dtype and shape (its meta functions and type promotion).
RESULT_TYPES = [
    ("cat_float_double", lambda a, b: torch.cat([a, b]), [torch.ones(2), t([2**-40], torch.float64)]),
    ("cat_int_float", lambda a, b: torch.cat([a, b]), [t([1, 2]), t([0.5])]),
    ("mean_int_raises", lambda x: x.mean(), [t([1, 2])]),
    ("mean_int_dtype_float", lambda x: x.mean(dtype=torch.float32), [t([1, 2])]),
    ("var_int_raises", lambda x: x.var(), [t([1, 2])]),
    ("cumsum_int8_to_int64", lambda x: x.cumsum(0), [torch.full((300,), 100, dtype=torch.int8)]),
    ("cumsum_bool_to_int64", lambda x: x.cumsum(0), [t([True, True, False])]),
    ("cumsum_float_to_float64", lambda x: x.cumsum(0, dtype=torch.float64), [t([1.0, 2.5])]),
    ("pad_int_with_2.5", lambda x: F.pad(x, (1, 2), value=2.5), [t([[1, 2], [3, 4]])]),
    ("pad_int_with_-2.5", lambda x: F.pad(x, (1, 0), value=-2.5), [t([7, 8], torch.int32)]),
    ("max_pool2d_indices_int64", lambda x: F.max_pool2d(x, 2, return_indices=True),
     [torch.arange(32.0).reshape(1, 2, 4, 4)]),
    ("max_pool2d_plane_200x200", lambda x: F.max_pool2d(x, 4, return_indices=True),
     [torch.arange(40000.0).reshape(1, 200, 200)]),
    ("adaptive_max_pool2d_indices_int64", lambda x: F.adaptive_max_pool2d(x, 3, return_indices=True),
     [torch.arange(50.0).reshape(1, 2, 5, 5)]),
    ("adaptive_max_pool2d_plane_190x190", lambda x: F.adaptive_max_pool2d(x, 2, return_indices=True),
     [torch.arange(190.0 * 190).reshape(1, 190, 190)]),
    ("native_layer_norm_stats_shape", lambda x: aten.native_layer_norm(x, [4], None, None, 1e-5),
     [torch.arange(24.0).reshape(2, 3, 4)]),
    ("native_layer_norm_two_dims", lambda x: aten.native_layer_norm(x, [3, 4], None, None, 1e-5),
     [torch.arange(24.0).reshape(2, 3, 4)]),
    ("sum_int8_dtype_int64", lambda x: x.sum(), [torch.full((3,), 100, dtype=torch.int8)]),
    ("prod_bool_to_int64", lambda x: x.prod(), [t([True, True])]),
    ("sum_float_dtype_float64", lambda x: x.sum(dtype=torch.float64), [t([1.0, 2**-30])]),
]

# NaN propagates as on CPU (first, middle and last positions) and sorts last; infinities stay.
NAN_ROWS = [
    *[(f"{name}_nan_{where}", fn, [x])
      for where, x in (("first", t([NAN, 1.0, 2.0])), ("middle", t([1.0, NAN, 2.0, NAN])),
                       ("last", t([1.0, 2.0, 3.0, 4.0, 5.0, NAN])))
      for name, fn in (("amax", lambda x: x.amax()), ("amin", lambda x: x.amin(0)),
                       ("max", lambda x: x.max()), ("min", lambda x: x.min()),
                       ("argmax", lambda x: x.argmax()), ("argmin", lambda x: x.argmin()),
                       ("max_dim", lambda x: x.max(0)), ("min_dim", lambda x: x.min(0)),
                       ("sort", lambda x: sort(x)), ("sort_descending", lambda x: sort(x, descending=True)),
                       ("topk", lambda x: with_gathered(x.topk(2), x)),
                       ("topk_smallest", lambda x: with_gathered(x.topk(2, largest=False), x)))],
    ("amax_nan_row_of_1000", lambda x: x.amax(1), [torch.arange(2000.0).reshape(2, 1000).index_fill(1, t([777]), NAN)]),
    ("amin_nan_columns", lambda x: x.amin(0), [t([[1.0, NAN, 3.0], [NAN, 2.0, 0.0]])]),
    ("argmax_nan_rows_of_300", lambda x: x.argmax(1), [torch.arange(600.0).reshape(2, 300).index_fill(1, t([299]), NAN)]),
    ("max_whole_nan_two_pass", lambda x: x.max(), [torch.arange(5000.0).index_fill(0, t([4321]), NAN)]),
    ("sort_all_nan", lambda x: sort(x), [torch.full((5,), NAN)]),
    ("sort_nan_inf", lambda x: sort(x), [t([INF, NAN, -INF, 0.0, NAN])]),
    ("sort_nan_long_line", lambda x: sort(x), [torch.arange(3000.0, 0, -1).index_fill(0, t([5, 2000]), NAN)]),
    ("amax_all_neg_inf", lambda x: x.amax(), [torch.full((7,), -INF)]),
    ("amin_all_inf_dim", lambda x: x.amin(1), [torch.full((2, 70), INF)]),
    ("sum_inf_minus_inf", lambda x: x.sum(), [t([INF, -INF, 1.0])]),
    ("relu_nan", F.relu, [t([NAN, -1.0, 2.0])]),
    ("relu6_nan", F.relu6, [t([NAN, -1.0, 8.0])]),
    ("hardtanh_nan", F.hardtanh, [t([NAN, -3.0, 0.5, 3.0])]),
    ("max_pool2d_nan", lambda x: F.max_pool2d(x, 2, return_indices=True),
     [t([[[[1.0, NAN], [3.0, 2.0]]]])]),
    ("max_pool2d_nan_generic", lambda x: F.max_pool2d(x, 3, 1, 1, return_indices=True),
     [torch.arange(16.0).reshape(1, 1, 4, 4).index_fill(3, t([2]), NAN)]),
    ("max_pool2d_all_neg_inf", lambda x: F.max_pool2d(x, 2, return_indices=True), [torch.full((1, 1, 4, 4), -INF)]),
    ("adaptive_max_pool2d_nan", lambda x: F.adaptive_max_pool2d(x, 1, return_indices=True),
     [t([[[1.0, NAN], [NAN, 2.0]]])]),
]

# Arg-extrema give the first position among equal values.
TIES = [
    ("argmax_all_equal", lambda x: x.argmax(), [torch.ones(5)]),
    ("argmin_all_equal", lambda x: x.argmin(), [torch.ones(5)]),
    ("argmax_one_element", lambda x: x.argmax(), [t([3.0])]),
    ("argmax_row_of_1000", lambda x: x.argmax(1), [torch.ones(3, 1000)]),
    ("argmin_columns", lambda x: x.argmin(0), [torch.zeros(9, 6)]),
    ("argmax_int_ties", lambda x: x.argmax(), [t([1, 7, 3, 7, 7])]),
    ("argmax_whole_2d", lambda x: x.argmax(), [t([[1.0, 5.0], [5.0, 5.0]])]),
    ("max_dim_ties", lambda x: x.max(1), [torch.ones(3, 7)]),
    ("min_dim_ties_middle", lambda x: x.min(1), [torch.zeros(2, 5, 3)]),
    ("max_dim_ties_row_of_500", lambda x: x.max(-1), [torch.ones(2, 500)]),
    ("sort_stable_ties", lambda x: sort(x), [t([2, 1, 2, 1, 2])]),
    ("sort_descending_ties", lambda x: sort(x, descending=True), [t([2.0, 1.0, 2.0, 1.0])]),
    ("sort_ties_long_line", lambda x: sort(x), [torch.arange(3000) % 3]),
    ("max_pool2d_ties", lambda x: F.max_pool2d(x, 2, return_indices=True), [torch.ones(1, 1, 4, 4)]),
]

# Arguments as the framework reads them; reductions over any dimension set and over nothing.
ARGUMENTS = [
    ("var_correction_0.5", lambda x: x.var(correction=0.5), [t([1.0, 2.0, 4.0])]),
    ("var_correction_1.5_dim", lambda x: x.var(1, correction=1.5), [torch.arange(12.0).reshape(2, 6)]),
    ("var_one_element", lambda x: x.var(), [t([3.0])]),
    ("var_all_equal", lambda x: x.var(0), [torch.full((50, 3), 0.1)]),
    ("var_correction_n", lambda x: x.var(correction=3), [t([1.0, 2.0, 4.0])]),
    ("sum_out_int64_truncates", lambda x: torch.sum(x, 1, out=torch.empty(2, dtype=torch.long, device=x.device)),
     [t([[1.5, 2.7], [3.9, -1.2]])]),
    ("sum_dims_0_2_of_4d", lambda x: x.sum((0, 2)), [torch.arange(120.0).reshape(2, 3, 4, 5)]),
    ("amax_dims_1_3", lambda x: x.amax((1, 3)), [torch.arange(120.0).reshape(2, 3, 4, 5)]),
    ("mean_dims_0_2_keepdim", lambda x: x.mean((0, 2), keepdim=True), [torch.arange(120.0).reshape(5, 4, 6)]),
    ("var_dims_0_3", lambda x: x.var((0, 3)), [torch.arange(120.0).reshape(2, 3, 4, 5)]),
    ("all_dims_nonadjacent_int", lambda x: x.sum((0, 2)), [torch.arange(24).reshape(2, 3, 4)]),
    ("sort_empty", lambda x: sort(x), [torch.zeros(0)]),
    ("sort_empty_rows", lambda x: sort(x, dim=0), [torch.zeros(0, 3)]),
    ("var_empty", lambda x: x.var(), [torch.zeros(0)]),
    ("var_empty_dim", lambda x: x.var(1), [torch.zeros(3, 0)]),
    ("mean_empty", lambda x: x.mean(), [torch.zeros(0)]),
    ("all_empty", lambda x: x.all(), [torch.zeros(0)]),
    ("any_empty", lambda x: x.any(), [torch.zeros(0)]),
    ("all_empty_dim", lambda x: x.all(1), [torch.zeros(2, 0)]),
    ("any_empty_dim", lambda x: x.any(0), [torch.zeros(0, 2)]),
    ("prod_empty", lambda x: x.prod(), [torch.zeros(0)]),
    ("amax_empty_raises", lambda x: x.amax(), [torch.zeros(0)]),
    ("max_empty_raises", lambda x: x.max(), [torch.zeros(0)]),
    ("amax_empty_kept_dim", lambda x: x.amax(1), [torch.zeros(0, 3)]),
]

# Half works as a storage format where the device lacks cl_khr_fp16.
HALF = [
    ("sort_half_8000", lambda x: sort(x), [torch.linspace(-5, 5, 8000).flip(0).half()]),
    ("sort_half_2048", lambda x: sort(x, descending=True), [torch.linspace(-5, 5, 2048).half()]),
    ("topk_half_3000", lambda x: with_gathered(x.topk(5), x), [torch.linspace(-5, 5, 3000).half()]),
    ("argmax_half", lambda x: x.argmax(), [t([1.0, 3.0, 3.0, NAN, 2.0], torch.half)]),
    ("max_pool2d_half", lambda x: F.max_pool2d(x, 2), [torch.arange(16.0).reshape(1, 1, 4, 4).half()]),
]


def batch_norm(x, mean, var, weight, bias, training):
    mean, var = mean.clone(), var.clone()
    y = F.batch_norm(x, mean, var, weight, bias, training=training, momentum=0.1, eps=1e-5)
    return y, mean, var


def batch_norm_grads(x, mean, var, weight, bias, dy, training):
    """The gradients of x, weight and bias through autograd."""
    x, weight, bias = (t.detach().requires_grad_() for t in (x, weight, bias))
    y, _, _ = batch_norm(x, mean, var, weight, bias, training)
    return torch.autograd.grad(y, (x, weight, bias), dy)


def half_batch_norm_inputs():
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(4, 3, 5, 5, generator=gen)
    return [x.half(), torch.zeros(3).half(), torch.ones(3).half(), None, None]


FAMILIES = {"exact": EXACT, "result_types": RESULT_TYPES, "nan": NAN_ROWS, "ties": TIES,
            "arguments": ARGUMENTS, "half": HALF}


@pytest.mark.parametrize("fn,inputs", [pytest.param(f, i, id=f"{family}-{name}")
                                       for family, table in FAMILIES.items()
                                       for name, f, i in table])
def test_matches_cpu(fn, inputs):
    check(fn, *inputs)


@pytest.mark.parametrize("training", [True, False])
def test_half_batch_norm_with_half_running_stats(training):
    x, mean, var, weight, bias = half_batch_norm_inputs()
    want = batch_norm(x.float(), mean.float(), var.float(), weight, bias, training)
    got = batch_norm(x.to(DEV), mean.to(DEV), var.to(DEV), weight, bias, training)
    for g, w in zip(got, want):
        assert g.dtype == torch.half and g.device.type == DEV
        torch.testing.assert_close(g.cpu().float(), w, rtol=2e-3, atol=2e-3)


def test_float64_is_supported_and_never_narrowed():
    x = torch.tensor([1.0, 2**-40], dtype=torch.float64)
    y = (x.to(DEV) * 3).sum()
    assert y.dtype == torch.float64 and y.item() == 3 + 3 * 2**-40
    assert math.isclose(torch.tensor(1 + 2**-40, dtype=torch.float64, device=DEV).item(), 1 + 2**-40,
                        rel_tol=0, abs_tol=0)
