"""out= and in-place overloads against the host: which output dtypes are taken, how an output of
another shape is resized, and outputs that overlap themselves or an input. Every row runs on the
CPU and on the device; the host's outcome is stated in the row, and the device must give the same
values (dtype and shape for random draws), the same exception class and the same resize
warning."""

import warnings

import pytest
import torch

from op_checks import DEV

A = torch.ops.aten
F16, F32, F64, I32, I64, U8, BOOL = (torch.float16, torch.float32, torch.float64, torch.int32,
                                     torch.int64, torch.uint8, torch.bool)
OK = "ok"
RE, NIE = RuntimeError, NotImplementedError


def data(shape, dtype, seed=0):
    g = torch.Generator().manual_seed(seed)
    if dtype == BOOL:
        return torch.rand(shape, generator=g) > 0.5
    if dtype.is_floating_point:
        # Halves included: they tell a truth test from a conversion to bytes.
        return (torch.randint(-4, 5, shape, generator=g) / 2).to(dtype)
    return torch.randint(0, 7, shape, generator=g).to(dtype)


def operands(*specs):
    """A maker of the inputs on a device: each spec is (shape, dtype)."""
    return lambda d: [data(shape, dtype, seed).to(d) for seed, (shape, dtype) in enumerate(specs)]


def overlapping(dtype):
    """self and a second operand of shape (2, 3) that share all but one element."""
    def make(d):
        base = data((7,), dtype).to(d)
        return base[:6].view(2, 3), base[1:].view(2, 3)
    return make


def run(fn, dev):
    """(outcome, value, resize warned): outcome is "ok" or the exception class."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value, outcome = fn(dev), OK
        except Exception as e:  # noqa: BLE001 - the class is what is compared
            value, outcome = str(e), type(e)
    warned = any("was resized" in str(w.message) for w in caught)
    if isinstance(value, torch.Tensor):
        value = value.detach().cpu()
    return outcome, value, warned


ROWS = []


def row(name, want, fn, random=False):
    ROWS.append(pytest.param(want, fn, random, id=name))


def out_rows(name, call, make, good, bad, random=False, shape=(2, 3)):
    """call(inputs, out) for each accepted and refused out dtype, a non-empty out of another shape
    (resized with the warning), and an out that overlaps itself unless `shape` is None."""
    for dtype in good:
        row(f"{name} out {dtype}", OK,
            lambda d, dt=dtype: call(make(d), torch.empty(0, dtype=dt, device=d)), random)
    for dtype, error in bad:
        row(f"{name} out {dtype}", error,
            lambda d, dt=dtype: call(make(d), torch.empty(0, dtype=dt, device=d)), random)
    row(f"{name} out resized", OK,
        lambda d: call(make(d), torch.ones(7, dtype=good[0], device=d)), random)
    if shape:
        row(f"{name} out overlapping itself", RE,
            lambda d: call(make(d), torch.zeros(1, dtype=good[0], device=d).expand(shape)), random)


def partial_row(name, call, dtype):
    """An out that shares part of its memory with the first input."""
    row(f"{name} out overlapping an input", RE,
        lambda d: (lambda x, o: call([x], o))(*overlapping(dtype)(d)))


def inplace_rows(name, call, dtype, others=(), refused_dtype=None):
    """call(self, others) on a contiguous and a transposed self, an expanded self, a self smaller
    than the broadcast shape, another operand overlapping self, and a self whose dtype cannot hold
    the result."""
    make = operands(*[(s, t) for s, t in others])
    row(f"{name} in place", OK, lambda d: call(data((2, 3), dtype).to(d), make(d)))
    row(f"{name} in place transposed", OK,
        lambda d: call(data((3, 2), dtype).to(d).t(), make(d)))
    row(f"{name} in place expanded", RE,
        lambda d: call(data((1, 3), dtype).to(d).expand(2, 3), make(d)))
    if others:
        row(f"{name} in place smaller than the result", RE,
            lambda d: call(data((3,), dtype).to(d), [data((2, 3), t).to(d) for _, t in others]))
    if others and all(t == dtype for _, t in others):
        row(f"{name} in place overlapping an operand", RE,
            lambda d: (lambda s, o: call(s, [o] * len(others)))(*overlapping(dtype)(d)))
    if refused_dtype is not None:
        row(f"{name} in place on {refused_dtype}", RE,
            lambda d: call(data((2, 3), refused_dtype).to(d), make(d)))


X = operands(((2, 3), F32))
XI = operands(((2, 3), I32))
XB = operands(((2, 3), BOOL))
XY = operands(((2, 3), F32), ((3,), F32))
XYI = operands(((2, 3), I32), ((3,), I32))

# ---- clamp --------------------------------------------------------------------------------
out_rows("clamp.out", lambda i, o: A.clamp.out(i[0], -0.5, 0.5, out=o), X, [F32],
         [(F64, RE), (I64, RE)])
out_rows("clamp.out of int64 by 0.5", lambda i, o: A.clamp.out(i[0], 0.5, None, out=o),
         operands(((2, 3), I64)), [F32], [(I64, RE), (F64, RE)])
out_rows("clamp_min.out", lambda i, o: A.clamp_min.out(i[0], 0, out=o), X, [F32], [(F64, RE)])
out_rows("clamp_max.out", lambda i, o: A.clamp_max.out(i[0], 0, out=o), X, [F32], [(F16, RE)])
out_rows("clamp.Tensor_out", lambda i, o: A.clamp.Tensor_out(i[0], i[1], i[2], out=o),
         operands(((2, 3), F32), ((3,), F32), ((2, 1), F32)), [F32, F64], [(I64, RE)])
out_rows("clamp_min.Tensor_out", lambda i, o: A.clamp_min.Tensor_out(i[0], i[1], out=o), XY,
         [F32, F64], [(I32, RE)])
out_rows("clamp_max.Tensor_out", lambda i, o: A.clamp_max.Tensor_out(i[0], i[1], out=o),
         operands(((2, 3), I32), ((3,), F32)), [F32, F64], [(I32, RE)])
partial_row("clamp.out", lambda i, o: A.clamp.out(i[0], -0.5, 0.5, out=o), F32)
inplace_rows("clamp_", lambda s, o: A.clamp_(s, -0.5, 0.5), F32, refused_dtype=I64)
inplace_rows("clamp_min_", lambda s, o: A.clamp_min_(s, 0.5), F32, refused_dtype=I64)
inplace_rows("clamp_max_", lambda s, o: A.clamp_max_(s, 2), I64)
inplace_rows("clamp_.Tensor", lambda s, o: A.clamp_.Tensor(s, o[0], o[1]), F32,
             [((3,), F32), ((3,), F32)], refused_dtype=I64)
inplace_rows("clamp_min_.Tensor", lambda s, o: A.clamp_min_.Tensor(s, o[0]), F32, [((3,), F32)],
             refused_dtype=I32)
inplace_rows("clamp_max_.Tensor", lambda s, o: A.clamp_max_.Tensor(s, o[0]), F64, [((3,), F32)])

# ---- bitwise and logical ------------------------------------------------------------------
out_rows("bitwise_and.Tensor_out", lambda i, o: A.bitwise_and.Tensor_out(i[0], i[1], out=o), XYI,
         [I32, I64, F32], [(BOOL, RE)])
row("bitwise_or.Tensor_out of floats", NIE,
    lambda d: (lambda i: A.bitwise_or.Tensor_out(i[0], i[1], out=torch.empty(0, device=d)))(
        XY(d)))
out_rows("bitwise_or.Scalar_out", lambda i, o: A.bitwise_or.Scalar_out(i[0], 3, out=o), XI,
         [I32, F64], [(BOOL, RE)])
out_rows("bitwise_xor.Scalar_out of bool by 2",
         lambda i, o: A.bitwise_xor.Scalar_out(i[0], 2, out=o), XB, [I64, I32], [(BOOL, RE)])
out_rows("bitwise_and.Scalar_out of bool by True",
         lambda i, o: A.bitwise_and.Scalar_out(i[0], True, out=o), XB, [BOOL, U8], [])
partial_row("bitwise_xor.Tensor_out",
            lambda i, o: A.bitwise_xor.Tensor_out(i[0], i[0], out=o), I32)
for op in ["logical_and", "logical_or", "logical_xor"]:
    out_rows(f"{op}.out", lambda i, o, op=op: getattr(A, op).out(i[0], i[1], out=o),
             operands(((2, 3), F32), ((3,), I32)), [BOOL, F32, U8], [])
    inplace_rows(f"{op}_", lambda s, o, op=op: getattr(A, f"{op}_")(s, o[0]), F32, [((3,), I32)])
partial_row("logical_or.out", lambda i, o: A.logical_or.out(i[0], i[0], out=o), F32)
inplace_rows("bitwise_and_.Tensor", lambda s, o: A.bitwise_and_.Tensor(s, o[0]), I32,
             [((3,), I32)], refused_dtype=BOOL)
inplace_rows("bitwise_or_.Scalar", lambda s, o: A.bitwise_or_.Scalar(s, 3), I64,
             refused_dtype=BOOL)
inplace_rows("bitwise_xor_.Tensor", lambda s, o: A.bitwise_xor_.Tensor(s, o[0]), BOOL,
             [((3,), BOOL)])
inplace_rows("bitwise_xor_.Scalar", lambda s, o: A.bitwise_xor_.Scalar(s, 6), I32)
row("bitwise_and_ of floats", NIE,
    lambda d: A.bitwise_and_.Tensor(data((2, 3), F32).to(d), data((3,), F32).to(d)))

# ---- comparisons --------------------------------------------------------------------------
for op in ["eq", "gt", "lt", "le"]:
    out_rows(f"{op}.Scalar_out", lambda i, o, op=op: getattr(A, op).Scalar_out(i[0], 0.5, out=o),
             X, [BOOL, F32, I64, U8], [])
    inplace_rows(f"{op}_.Scalar", lambda s, o, op=op: getattr(A, f"{op}_").Scalar(s, 0.5), F32)
    inplace_rows(f"{op}_.Tensor", lambda s, o, op=op: getattr(A, f"{op}_").Tensor(s, o[0]), I64,
                 [((3,), F32)])
partial_row("gt.Scalar_out", lambda i, o: A.gt.Scalar_out(i[0], 0.5, out=o), F32)

# ---- where, div rounding modes --------------------------------------------------------------
out_rows("where.self_out", lambda i, o: A.where.self_out(i[0] > 0, i[0], i[1], out=o), XY, [F32],
         [(F64, RE), (I64, RE)])
out_rows("where.self_out promoting", lambda i, o: A.where.self_out(i[0] > 0, i[0], i[1], out=o),
         operands(((2, 3), I32), ((3,), F64)), [F64], [(F32, RE)])
partial_row("where.self_out", lambda i, o: A.where.self_out(i[0] > 0, i[0], i[0], out=o), F32)
for mode in ["trunc", "floor"]:
    out_rows(f"div.out_mode {mode}",
             lambda i, o, m=mode: A.div.out_mode(i[0], i[1], rounding_mode=m, out=o),
             operands(((2, 3), F32), ((3,), F32)), [F32, F64], [(I64, RE)])
    out_rows(f"div.out_mode {mode} of integers",
             lambda i, o, m=mode: A.div.out_mode(i[0], i[1] + 1, rounding_mode=m, out=o),
             operands(((2, 3), I64), ((3,), I64)), [I64, F32], [(BOOL, RE)])
    partial_row(f"div.out_mode {mode}",
                lambda i, o, m=mode: A.div.out_mode(i[0], 3.0, rounding_mode=m, out=o), F32)
    inplace_rows(f"div_.Tensor_mode {mode}",
                 lambda s, o, m=mode: A.div_.Tensor_mode(s, o[0] + 8, rounding_mode=m), F32,
                 [((3,), F64)], refused_dtype=I64)
    inplace_rows(f"div_.Scalar_mode {mode}",
                 lambda s, o, m=mode: A.div_.Scalar_mode(s, 2, rounding_mode=m), I64)
    row(f"div_.Scalar_mode {mode} of int64 by 0.5", RE,
        lambda d, m=mode: A.div_.Scalar_mode(data((2, 3), I64).to(d), 0.5, rounding_mode=m))

# ---- reductions ---------------------------------------------------------------------------
out_rows("all.all_out", lambda i, o: A.all.all_out(i[0], out=o), X, [BOOL, U8],
         [(F32, RE), (I64, RE)], shape=None)
out_rows("all.out of halves into bytes", lambda i, o: A.all.out(i[0], 1, out=o),
         operands(((2, 3), F32)), [U8, BOOL], [(F32, RE)], shape=None)
out_rows("any.all_out", lambda i, o: A.any.all_out(i[0], out=o), X, [BOOL, U8],
         [(F32, RE), (I32, RE)], shape=None)
out_rows("amin.out", lambda i, o: A.amin.out(i[0], [1], out=o), X, [F32],
         [(F64, RE), (I64, RE)], shape=None)
out_rows("amin.out of int32", lambda i, o: A.amin.out(i[0], [0, 1], True, out=o), XI, [I32],
         [(I64, RE)], shape=None)

out_rows("var.correction_out", lambda i, o: A.var.correction_out(i[0], [1], out=o), X,
         [F32, F64], [(I64, RE)], shape=None)
out_rows("prod.int_out", lambda i, o: A.prod.int_out(i[0], 1, out=o), X, [F32, I32, BOOL], [],
         shape=None)
out_rows("cumsum.out", lambda i, o: A.cumsum.out(i[0], 1, out=o), X, [F32, I64], [(BOOL, NIE)])
out_rows("_softmax.out", lambda i, o: A._softmax.out(i[0], 1, False, out=o), X, [F32],
         [(F64, RE), (I64, RE)], shape=None)

# ---- pow ----------------------------------------------------------------------------------
out_rows("pow.Tensor_Scalar_out", lambda i, o: A.pow.Tensor_Scalar_out(i[0], 2, out=o),
         operands(((2, 3), I64)), [I64, F32, I32], [(BOOL, RE)])
out_rows("pow.Tensor_Tensor_out", lambda i, o: A.pow.Tensor_Tensor_out(i[0].abs(), i[1], out=o),
         XY, [F32, F64], [(I64, RE)])
out_rows("pow.Scalar_out", lambda i, o: A.pow.Scalar_out(2, i[0], out=o), X, [F32, F64],
         [(I32, RE)])
inplace_rows("pow_.Scalar", lambda s, o: A.pow_.Scalar(s, 2), I32, refused_dtype=BOOL)

# ---- factories and random draws ------------------------------------------------------------
out_rows("arange.out", lambda i, o: A.arange.out(6, out=o), operands(), [I64, F32, F64, U8], [],
         shape=())
out_rows("arange.start_out", lambda i, o: A.arange.start_out(0, 3, 0.5, out=o), operands(),
         [F32, F64], [(I64, ValueError)], shape=())
out_rows("randperm.generator_out",
         lambda i, o: A.randperm.generator_out(6, generator=torch.Generator(o.device), out=o),
         operands(), [I64, F32, I32], [(BOOL, NIE)], random=True, shape=())
out_rows("normal.float_float_out",
         lambda i, o: A.normal.float_float_out(0.0, 1.0, [2, 3], out=o), operands(), [F32, F64],
         [(I64, NIE)], random=True)
out_rows("normal.Tensor_Tensor_out",
         lambda i, o: A.normal.Tensor_Tensor_out(i[0], i[1].abs(), out=o), XY, [F32, F64],
         [(I32, NIE), (BOOL, NIE)], random=True)
out_rows("normal.float_Tensor_out",
         lambda i, o: A.normal.float_Tensor_out(1.0, i[0].abs(), out=o), X, [F32, F16],
         [(I64, NIE)], random=True)
for shape, want in [((0,), RE), ((3,), OK), ((2, 3), OK), ((4, 2, 3), OK)]:
    # The host sizes this out from mean and out's own shape.
    row(f"normal.Tensor_float_out into {list(shape)}", want,
        lambda d, s=shape: A.normal.Tensor_float_out(
            data((2, 3), F32).to(d), 1.0, out=torch.empty(s, dtype=F64, device=d)), True)
row("normal.Tensor_float_out into int64", NIE, lambda d: A.normal.Tensor_float_out(
    data((2, 3), F32).to(d), 1.0, out=torch.empty(2, 3, dtype=I64, device=d)), True)

# ---- fills -------------------------------------------------------------------------------
# An expanded tensor may be filled as a whole; a mask never broadcasts beyond self.
row("fill_ of an expanded tensor", OK, lambda d: A.fill_.Scalar(
    torch.zeros(1, 3, device=d).expand(2, 3), 2.5))
row("zero_ of an expanded tensor", OK, lambda d: A.zero_(
    data((3, 1), I64).to(d).expand(3, 4)))
for shape, want in [((), OK), ((1,), RE), ((1, 1), RE)]:
    # The value tensor must be 0-dim, even with one element.
    row(f"fill_.Tensor with a value of shape {list(shape)}", want,
        lambda d, s=shape: A.fill_.Tensor(data((2, 3), F32).to(d), torch.full(s, 2.5, device=d)))
row("masked_fill_ by a larger mask", RE, lambda d: A.masked_fill_.Scalar(
    data((3,), F32).to(d), data((2, 3), BOOL).to(d), 1.0))

# ---- activations with out forms ----------------------------------------------------------
out_rows("sigmoid.out", lambda i, o: A.sigmoid.out(i[0], out=o), operands(((2, 3), I64)),
         [F32, F64], [(I64, RE)])
inplace_rows("sigmoid_", lambda s, o: A.sigmoid_(s), F32, refused_dtype=I64)
out_rows("elu_backward.grad_input", lambda i, o: A.elu_backward.grad_input(
    i[0], 1.0, 1.0, 1.0, False, i[1], grad_input=o), XY, [F32, F64], [(I64, RE)],
    shape=None)

# ---- in-place forms with their own operand rules ------------------------------------------
row("scatter_ from itself", RE, lambda d: (lambda x: A.scatter_.src(
    x, 1, torch.tensor([[0], [1]], device=d), x))(data((2, 3), F32).to(d)))
row("addmm_ by a float64 mat2", RE, lambda d: A.addmm_(
    data((2, 3), F32).to(d), data((2, 3), F32).to(d), torch.eye(3, dtype=F64, device=d)))
row("cumsum_ of int64 with dtype float32", RE, lambda d: A.cumsum_(
    data((2, 3), I64).to(d), 1, dtype=F32))
row("cumsum_ of int64 with its own dtype", OK, lambda d: A.cumsum_(
    data((2, 3), I64).to(d), 1, dtype=I64))

# ---- the examples of the report -------------------------------------------------------------
row("any of floats into Bool", OK, lambda d: torch.any(data((2, 3), F32).to(d),
                                                       out=torch.empty(0, dtype=BOOL, device=d)))
row("any of floats into Float", RE, lambda d: torch.any(data((2, 3), F32).to(d),
                                                        out=torch.empty(0, device=d)))
row("clamp float32 into float64", RE, lambda d: torch.clamp(
    data((2, 3), F32).to(d), 0, 1, out=torch.empty(0, dtype=F64, device=d)))
row("eye with a negative m", RE, lambda d: torch.eye(3, -5, out=torch.empty(0, device=d)))
out_rows("gather.out", lambda i, o: A.gather.out(i[0], 1, i[1], out=o),
         lambda d: [data((2, 3), F32).to(d), torch.tensor([[0, 2, 1], [1, 0, 0]], device=d)],
         [F32], [(F64, RE), (BOOL, RE)])
# The indices are int64 whatever the plane's size.
out_rows("max_pool2d_with_indices.out indices", lambda i, o: A.max_pool2d_with_indices.out(
    i[0], [2], out=torch.empty(0, device=o.device), indices=o)[1], operands(((1, 2, 4, 4), F32)),
    [I64], [(I32, RE), (torch.int8, RE), (F32, RE)], shape=None)
# mean without dtype: the input must be floating whatever the out's type; a float input takes a
# float out of another width.
for in_dtype, out_dtype, want in [(I64, F32, RE), (I64, F64, RE), (F32, F64, OK), (F32, F16, OK),
                                  (F32, I64, RE)]:
    row(f"mean.out of {in_dtype} into {out_dtype}", want, lambda d, i=in_dtype, o=out_dtype:
        A.mean.out(data((2, 3), i).to(d), [1], False, out=torch.empty(0, dtype=o, device=d)))
# where's condition is bool (uint8 still taken); any other type is refused, out= untouched.
for cond_dtype, want in [(BOOL, OK), (U8, OK), (F32, RE), (I64, RE)]:
    row(f"where with a {cond_dtype} condition", want, lambda d, c=cond_dtype: torch.where(
        data((2, 3), c).to(d), data((2, 3), F32, 1).to(d), data((2, 3), F32, 2).to(d)))
    row(f"where.self_out with a {cond_dtype} condition", want, lambda d, c=cond_dtype: A.where.self_out(
        data((2, 3), c).to(d), data((2, 3), F32, 1).to(d), data((2, 3), F32, 2).to(d),
        out=torch.empty(0, device=d)))
row("gather into its input", RE, lambda d: (lambda x: torch.gather(
    x, 1, torch.tensor([[0, 2, 1], [1, 0, 0]], device=d), out=x))(data((2, 3), F32).to(d)))


# ---- outputs written over an input ----------------------------------------------------------
# Every out= overload with an output of some input's shape and dtype, that output given as the
# input itself and as a second view of its bytes. The host's own outcome is stated in the row;
# where it takes the call, the reference is the host's value with the output in memory of its own
# (the host's in-place reductions and products read what they already wrote), and the value
# compared is the input afterwards followed by every result.
F, L, B = ((3, 4), F32), ((3, 4), I64), ((3, 4), BOOL)
SQ = ((4, 4), F32)
COL = ((3, 1), F32)
IMG = ((1, 2, 4, 4), F32)
# Each row is a permutation of 0..3 (a scatter target along dim 1, an index into four columns).
PERM = [[2, 0, 3, 1], [1, 3, 0, 2], [3, 2, 1, 0]]
OVER_ROWS = []


def over_input_rows(name, call, make, which=0, want=OK, random=False):
    """call(inputs, out) with out the input `which`, as that very tensor and as a second view."""
    for alias in ["itself", "a second view"]:
        OVER_ROWS.append(pytest.param(want, call, make, which, alias, random,
                                      id=f"{name} out over input {which} as {alias}"))


def index_rows(d):
    return [torch.tensor(PERM, device=d)]


for op in ["abs", "neg", "exp", "sqrt", "sin", "tanh", "sigmoid", "trunc", "reciprocal", "erf"]:
    over_input_rows(f"{op}.out", lambda i, o, op=op: getattr(A, op).out(i[0], out=o),
                    operands(F))
for op in ["add", "sub", "mul", "div"]:
    for k in (0, 1):
        over_input_rows(f"{op}.out", lambda i, o, op=op: getattr(A, op).out(i[0], i[1], out=o),
                        operands(F, F), k)
over_input_rows("gelu.out", lambda i, o: A.gelu.out(i[0], out=o), operands(F))
over_input_rows("hardtanh.out", lambda i, o: A.hardtanh.out(i[0], -0.5, 0.5, out=o), operands(F))
over_input_rows("elu_backward.grad_input", lambda i, o: A.elu_backward.grad_input(
    i[0], 1.0, 1.0, 1.0, False, i[1], grad_input=o), operands(F, F), 1)
over_input_rows("where.self_out", lambda i, o: A.where.self_out(i[0] > 0, i[0], i[1], out=o),
                operands(F, F), 1)
over_input_rows("clamp.Tensor_out", lambda i, o: A.clamp.Tensor_out(i[0], i[1], i[2], out=o),
                operands(F, F, F), 2)
over_input_rows("pow.Tensor_Tensor_out", lambda i, o: A.pow.Tensor_Tensor_out(
    i[0].abs(), i[1], out=o), operands(F, F), 1)
over_input_rows("bitwise_xor.Tensor_out", lambda i, o: A.bitwise_xor.Tensor_out(
    i[0], i[1], out=o), operands(L, L), 1)
over_input_rows("logical_and.out", lambda i, o: A.logical_and.out(i[0], i[1], out=o),
                operands(B, B), 1)
over_input_rows("cumsum.out", lambda i, o: A.cumsum.out(i[0], 1, out=o), operands(F))
over_input_rows("_softmax.out", lambda i, o: A._softmax.out(i[0], 1, False, out=o), operands(F))
over_input_rows("_log_softmax.out", lambda i, o: A._log_softmax.out(i[0], 1, False, out=o),
                operands(F))
for k in (0, 1):
    over_input_rows("_softmax_backward_data.out", lambda i, o: A._softmax_backward_data.out(
        i[0], i[1], 1, F32, grad_input=o), operands(F, F), k)
# Reductions over a dimension of one keep the input's shape.
for op in ["sum.IntList_out", "mean.out", "amax.out", "amin.out"]:
    over_input_rows(op, lambda i, o, op=op: getattr(A, op.split(".")[0]).__getattr__(
        op.split(".")[1])(i[0], [1], True, out=o), operands(COL))
over_input_rows("max.dim_max", lambda i, o: A.max.dim_max(
    i[0], 1, True, max=o, max_values=torch.empty(0, dtype=I64, device=o.device)), operands(COL))
over_input_rows("argmax.out", lambda i, o: A.argmax.out(i[0], 1, True, out=o),
                operands(((3, 1), I64)))
# Sorts and selections read a whole row before they write any of it.
over_input_rows("sort.values", lambda i, o: A.sort.values(
    i[0], 1, False, values=o, indices=torch.empty(0, dtype=I64, device=o.device)), operands(F))
over_input_rows("sort.values descending", lambda i, o: A.sort.values(
    i[0], 0, True, values=o, indices=torch.empty(0, dtype=I64, device=o.device)), operands(F))
over_input_rows("sort.values indices", lambda i, o: A.sort.values(
    i[0], 1, False, values=torch.empty(0, dtype=I64, device=o.device), indices=o), operands(L))
over_input_rows("sort.values of a transposed input", lambda i, o: A.sort.values(
    i[0], 1, False, values=o, indices=torch.empty(0, dtype=I64, device=o.device)),
    lambda d: [data((4, 3), F32).to(d).t()])
over_input_rows("topk.values of every other column", lambda i, o: A.topk.values(
    i[0], 3, 1, True, True, values=o, indices=torch.empty(0, dtype=I64, device=o.device)),
    lambda d: [data((3, 6), F32).to(d)[:, ::2]])
over_input_rows("msort.out", lambda i, o: torch.msort(i[0], out=o), operands(F))
over_input_rows("topk.values", lambda i, o: A.topk.values(
    i[0], 4, 1, True, True, values=o, indices=torch.empty(0, dtype=I64, device=o.device)),
    operands(F))
over_input_rows("topk.values indices", lambda i, o: A.topk.values(
    i[0], 4, 1, False, True, values=torch.empty(0, dtype=I64, device=o.device), indices=o),
    operands(L))
# Products read rows of one factor and columns of the other.
for k in (0, 1):
    over_input_rows("mm.out", lambda i, o: A.mm.out(i[0], i[1], out=o), operands(SQ, SQ), k)
for k in (0, 1, 2):
    over_input_rows("addmm.out", lambda i, o: A.addmm.out(i[0], i[1], i[2], out=o),
                    operands(SQ, SQ, SQ), k)
# Windows and gathers read other elements than the one they write.
over_input_rows("adaptive_avg_pool2d.out", lambda i, o: A.adaptive_avg_pool2d.out(
    i[0], [2, 2], out=o), operands(((1, 2, 2, 2), F32)))
over_input_rows("adaptive_max_pool2d.out", lambda i, o: A.adaptive_max_pool2d.out(
    i[0], [2, 2], out=o, indices=torch.empty(0, dtype=I64, device=o.device)),
    operands(((1, 2, 2, 2), F32)))
over_input_rows("max_pool2d_with_indices.out", lambda i, o: A.max_pool2d_with_indices.out(
    i[0], [1, 1], [1, 1], out=o, indices=torch.empty(0, dtype=I64, device=o.device)),
    operands(IMG))
for k, shape in [(1, (2, 3, 5)), (2, (1, 2, 4, 4)), (3, (1, 2, 2, 3, 3))]:
    over_input_rows(f"replication_pad{k}d.out", lambda i, o, k=k: getattr(
        A, f"replication_pad{k}d").out(i[0], [0] * 2 * k, out=o), operands((shape, F32)))
over_input_rows("gather.out over the index", lambda i, o: A.gather.out(i[1], 1, i[0], out=o),
                lambda d: index_rows(d) + [data((3, 4), I64).to(d)])
over_input_rows("index_select.out over the index", lambda i, o: A.index_select.out(
    i[1], 0, i[0], out=o), lambda d: [torch.tensor([3, 0, 2, 1, 1], device=d),
                                      data((4,), I64).to(d)], want=RE)
for k in (0, 2):
    over_input_rows("scatter.src_out", lambda i, o: A.scatter.src_out(i[0], 1, i[1], i[2], out=o),
                    lambda d: [data((3, 4), F32).to(d), index_rows(d)[0],
                               data((3, 4), F32, 1).to(d)], k, want=OK if k == 0 else RE)
for k in (0, 1):
    over_input_rows("scatter.src_out of int64", lambda i, o: A.scatter.src_out(
        i[0], 1, i[1], i[2], out=o), lambda d: [data((3, 4), I64).to(d), index_rows(d)[0],
                                                data((3, 4), I64, 1).to(d)], k,
                    want=OK if k == 0 else RE)
over_input_rows("scatter.value_out over the index", lambda i, o: A.scatter.value_out(
    i[1], 1, i[0], 7, out=o), lambda d: index_rows(d) + [data((3, 4), I64).to(d)], want=RE)
over_input_rows("normal.Tensor_Tensor_out", lambda i, o: A.normal.Tensor_Tensor_out(
    i[0], i[1].abs(), out=o), operands(F, F), random=True)

@pytest.mark.parametrize("want,fn,random", ROWS)
def test_out_and_inplace_follow_the_host(want, fn, random):
    cpu_outcome, cpu_value, cpu_warned = run(fn, "cpu")
    assert cpu_outcome == want, f"the host gave {cpu_outcome}: {cpu_value}"
    outcome, value, warned = run(fn, DEV)
    assert outcome == cpu_outcome, f"cpu: {cpu_outcome} {cpu_value}\n{DEV}: {outcome} {value}"
    assert warned == cpu_warned
    if outcome is not OK:
        return
    assert value.dtype == cpu_value.dtype and value.shape == cpu_value.shape
    if not random:
        torch.testing.assert_close(value, cpu_value, rtol=1e-5, atol=1e-5, equal_nan=True)


@pytest.mark.parametrize("want,call,make,which,alias,random", OVER_ROWS)
def test_out_over_an_input_is_computed_from_the_input(want, call, make, which, alias, random):
    def over(dev, apart):
        inputs = make(dev)
        out = inputs[which]
        out = out.clone() if apart else out if alias == "itself" else out.view(out.shape)
        results = call(inputs, out)
        results = results if isinstance(results, (tuple, list)) else (results,)
        return torch.cat([t.flatten().double() for t in (out, *results)])

    cpu_outcome, cpu_value, _ = run(lambda d: over(d, False), "cpu")
    assert cpu_outcome == want, f"the host gave {cpu_outcome}: {cpu_value}"
    outcome, value, _ = run(lambda d: over(d, False), DEV)
    assert outcome == cpu_outcome, f"cpu: {cpu_outcome} {cpu_value}\n{DEV}: {outcome} {value}"
    if outcome is not OK:
        return
    reference = over("cpu", True)
    assert value.shape == reference.shape
    if not random:
        torch.testing.assert_close(value, reference, rtol=1e-5, atol=1e-5, equal_nan=True)
