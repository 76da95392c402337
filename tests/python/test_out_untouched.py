"""An out= tensor that the operator refuses is left as it was: its shape, strides, storage and
values. One row per registered out= overload with a refusing call (an output dtype the result
cannot be cast to, an impossible argument, or mismatched operands), each run with a plain out, a
strided view as out, and, where the operator has a device input, an out on the CPU or on another
device. The CPU runs the same call: the device raises the same kind of exception, and leaves out
untouched wherever the CPU does (where the CPU resizes out before refusing, the device may resize
it the same way or not at all)."""

import os

import pytest
import torch

from op_checks import DEV

A = torch.ops.aten
F16, F32, F64, I32, I64, U8, BOOL = (torch.float16, torch.float32, torch.float64, torch.int32,
                                     torch.int64, torch.uint8, torch.bool)


def x(d, shape=(2, 3), dtype=F32, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randint(-8, 9, shape, generator=g) / 4).to(dtype).to(d)


def xi(d, shape=(2, 3), dtype=I32, seed=0):
    return torch.randint(0, 7, shape, generator=torch.Generator().manual_seed(seed)).to(dtype).to(d)


def idx(d, values):
    return torch.tensor(values, device=d)


X4 = (1, 2, 4, 4)
ROWS = []


HOST_OUT_ROWS = []


def row(overload, call, dtypes):
    """call(d, outs) is refused on the CPU for outs of `dtypes` (one per out= tensor)."""
    ROWS.append(pytest.param(call, dtypes, id=overload))


def refused_dtype(overload, call, good, bad, n_outs=1):
    """The first out of dtype `bad` (the others of their accepted dtypes: `good`, then int64
    indices) is refused; with `good` and the first out on the CPU, it is refused as well. With
    two outs, float indices are refused too, and the values out beside them stays as it was."""
    dtypes = [good] + [I64] * (n_outs - 1)
    if overload == "native_batch_norm.out":
        dtypes = [good] * n_outs
    row(overload, call, [bad] + dtypes[1:])
    if n_outs == 2:
        row(overload + " with float indices", call, [good, F32])
    HOST_OUT_ROWS.append(pytest.param(call, dtypes, id=overload))


# Element-wise with a float result: an int64 out cannot take it.
UNARY = ["abs", "acos", "acosh", "asin", "asinh", "atan", "atanh", "ceil", "cos", "cosh", "erf",
         "exp", "floor", "log", "log10", "log2", "neg", "reciprocal", "rsqrt", "sigmoid", "sin",
         "sinh", "sqrt", "tan", "tanh", "trunc", "silu", "hardsigmoid", "hardswish"]
for op in UNARY:
    refused_dtype(f"{op}.out", lambda d, o, op=op: getattr(A, op).out(x(d), out=o[0]), F32, I64)
refused_dtype("gelu.out", lambda d, o: A.gelu.out(x(d), out=o[0]), F32, I64)
refused_dtype("elu.out", lambda d, o: A.elu.out(x(d), 1.0, 1.0, 1.0, out=o[0]), F32, I64)
refused_dtype("hardtanh.out", lambda d, o: A.hardtanh.out(x(d), -0.5, 0.5, out=o[0]), F32, I64)
# A uint8 input with a negative limit: refused before out (of another shape) is resized.
row("hardtanh.out uint8 negative limit",
    lambda d, o: A.hardtanh.out(xi(d, dtype=torch.uint8), -128, 1, out=o[0]), [torch.uint8])
refused_dtype("elu_backward.grad_input", lambda d, o: A.elu_backward.grad_input(
    x(d), 1.0, 1.0, 1.0, False, x(d, seed=1), grad_input=o[0]), F32, I64)
refused_dtype("bitwise_not.out", lambda d, o: A.bitwise_not.out(xi(d), out=o[0]), I32, BOOL)
for op, call in [
        ("add.out", lambda d, o: A.add.out(x(d), x(d, (3,)), alpha=2, out=o[0])),
        ("sub.out", lambda d, o: A.sub.out(x(d), x(d, (3,)), out=o[0])),
        ("mul.out", lambda d, o: A.mul.out(x(d), x(d, (3,)), out=o[0])),
        ("div.out", lambda d, o: A.div.out(x(d), x(d, (3,)), out=o[0])),
        ("div.out_mode", lambda d, o: A.div.out_mode(x(d), 3.0, rounding_mode="trunc", out=o[0])),
        ("floor_divide.out", lambda d, o: A.floor_divide.out(x(d), x(d, (3,)) + 3, out=o[0])),
        ("pow.Tensor_Tensor_out", lambda d, o: A.pow.Tensor_Tensor_out(x(d).abs(), x(d),
                                                                       out=o[0])),
        ("pow.Tensor_Scalar_out", lambda d, o: A.pow.Tensor_Scalar_out(x(d), 2, out=o[0])),
        ("pow.Scalar_out", lambda d, o: A.pow.Scalar_out(2, x(d), out=o[0])),
        ("clamp.out", lambda d, o: A.clamp.out(x(d), -0.5, 0.5, out=o[0])),
        ("clamp.Tensor_out", lambda d, o: A.clamp.Tensor_out(x(d), x(d, (3,)), None, out=o[0])),
        ("clamp_min.out", lambda d, o: A.clamp_min.out(x(d), 0, out=o[0])),
        ("clamp_min.Tensor_out", lambda d, o: A.clamp_min.Tensor_out(x(d), x(d, (3,)),
                                                                     out=o[0])),
        ("clamp_max.out", lambda d, o: A.clamp_max.out(x(d), 0, out=o[0])),
        ("clamp_max.Tensor_out", lambda d, o: A.clamp_max.Tensor_out(x(d), x(d, (3,)),
                                                                     out=o[0])),
        ("where.self_out", lambda d, o: A.where.self_out(x(d) > 0, x(d), x(d, (3,)), out=o[0]))]:
    refused_dtype(op, call, F32, I64)
# An integral base to a negative integral power: refused before out (of another shape) is resized.
row("pow.Tensor_Scalar_out uint8 to a negative power",
    lambda d, o: A.pow.Tensor_Scalar_out(xi(d, dtype=U8), -7, out=o[0]), [U8])
row("pow.Tensor_Scalar_out int32 to a negative power into float",
    lambda d, o: A.pow.Tensor_Scalar_out(xi(d), -1, out=o[0]), [F32])
# The report's example: a float 0-dim self and an integer out.
row("sub.out of a float scalar tensor into int64",
    lambda d, o: torch.sub(torch.tensor(1.5, device=d), 5, out=o[0]), [I64])
for op in ["bitwise_and", "bitwise_or", "bitwise_xor"]:
    refused_dtype(f"{op}.Tensor_out", lambda d, o, op=op: getattr(A, op).Tensor_out(
        xi(d), xi(d, (3,)), out=o[0]), I32, BOOL)
    refused_dtype(f"{op}.Scalar_out", lambda d, o, op=op: getattr(A, op).Scalar_out(
        xi(d), 3, out=o[0]), I32, BOOL)
# Any output dtype is taken: operands that do not broadcast are refused instead.
for op in ["logical_and", "logical_or", "logical_xor"]:
    row(f"{op}.out", lambda d, o, op=op: getattr(A, op).out(x(d), x(d, (4,)), out=o[0]), [BOOL])
for op in ["eq", "le", "gt", "lt"]:
    row(f"{op}.Tensor_out", lambda d, o, op=op: getattr(A, op).Tensor_out(
        x(d), x(d, (4,)), out=o[0]), [BOOL])
    # A Scalar comparison takes every out: an out overlapping its input is what it refuses.
    row(f"{op}.Scalar_out", lambda d, o, op=op: (lambda b: getattr(A, op).Scalar_out(
        b[:6].view(2, 3), 0.5, out=b[1:].view(2, 3)))(x(d, (7,))), [F32])

# Reductions.
for op in ["all", "any"]:
    refused_dtype(f"{op}.out", lambda d, o, op=op: getattr(A, op).out(x(d), 1, out=o[0]), BOOL,
                  F32)
    refused_dtype(f"{op}.all_out", lambda d, o, op=op: getattr(A, op).all_out(x(d), out=o[0]),
                  BOOL, F32)
for op in ["argmax", "argmin"]:
    refused_dtype(f"{op}.out", lambda d, o, op=op: getattr(A, op).out(x(d), 1, out=o[0]), I64,
                  F64)
for op in ["amax", "amin"]:
    refused_dtype(f"{op}.out", lambda d, o, op=op: getattr(A, op).out(x(d), [1], out=o[0]), F32,
                  I64)
refused_dtype("max.dim_max", lambda d, o: A.max.dim_max(x(d), 1, max=o[0], max_values=o[1]),
              F32, I64, 2)
refused_dtype("min.dim_min", lambda d, o: A.min.dim_min(x(d), 1, min=o[0], min_indices=o[1]),
              F32, I64, 2)
refused_dtype("mean.out", lambda d, o: A.mean.out(x(d), [1], out=o[0]), F32, I64)
refused_dtype("var.correction_out", lambda d, o: A.var.correction_out(x(d), [1], out=o[0]), F32,
              I64)
# The CPU resizes out before refusing the dtypes above; a dimension out of range it refuses first.
row("mean.out of a dimension out of range", lambda d, o: A.mean.out(x(d), [5], out=o[0]), [F32])
row("var.correction_out of a dimension out of range",
    lambda d, o: A.var.correction_out(x(d), [5], out=o[0]), [F32])
# sum and prod take any out: a dimension out of range is refused instead.
row("sum.IntList_out", lambda d, o: A.sum.IntList_out(x(d), [5], out=o[0]), [F32])
row("prod.int_out", lambda d, o: A.prod.int_out(x(d), 5, out=o[0]), [F32])
row("cumsum.out", lambda d, o: A.cumsum.out(x(d), 5, out=o[0]), [F32])
refused_dtype("_softmax.out", lambda d, o: A._softmax.out(x(d), 1, False, out=o[0]), F32, F64)
refused_dtype("_log_softmax.out", lambda d, o: A._log_softmax.out(x(d), 1, False, out=o[0]), F32,
              F64)
refused_dtype("_softmax_backward_data.out", lambda d, o: A._softmax_backward_data.out(
    x(d), x(d, seed=1).softmax(1), 1, F32, grad_input=o[0]), F32, F64)
refused_dtype("_log_softmax_backward_data.out", lambda d, o: A._log_softmax_backward_data.out(
    x(d), x(d, seed=1).log_softmax(1), 1, F32, out=o[0]), F32, F64)
# A Bool or integral input that the operator has no loop for: the out of another dtype is refused
# first, with the CPU's RuntimeError, and stays as it was.
for op in ("abs", "ceil", "floor", "trunc"):
    row(f"{op}.out of Bool into float", lambda d, o, op=op: getattr(A, op).out(
        torch.tensor([True, False], device=d), out=o[0]), [F32])
row("_softmax_backward_data.out of int64 into float", lambda d, o: A._softmax_backward_data.out(
    xi(d, dtype=I64), xi(d, dtype=I64, seed=1), 1, I64, grad_input=o[0]), [F32])
row("_log_softmax_backward_data.out of int64 into float",
    lambda d, o: A._log_softmax_backward_data.out(
        xi(d, dtype=I64), xi(d, dtype=I64, seed=1), 1, I64, out=o[0]), [F32])
row("mean.out of int64 into float", lambda d, o: A.mean.out(xi(d, dtype=I64), [1], out=o[0]),
    [F32])
row("mean.out with a dtype into another", lambda d, o: A.mean.out(
    x(d), [1], dtype=F64, out=o[0]), [F32])
row("cumsum.out with a dtype into another", lambda d, o: A.cumsum.out(
    x(d), 1, dtype=F64, out=o[0]), [F32])
refused_dtype("sort.values", lambda d, o: A.sort.values(x(d), 1, False, values=o[0],
                                                        indices=o[1]), F32, I64, 2)
refused_dtype("topk.values", lambda d, o: A.topk.values(x(d), 2, values=o[0], indices=o[1]), F32,
              I64, 2)

# Joining, indexing and scattering.
refused_dtype("cat.out", lambda d, o: A.cat.out([x(d), x(d, seed=1)], 0, out=o[0]), F32, I64)
refused_dtype("stack.out", lambda d, o: A.stack.out([x(d), x(d, seed=1)], 0, out=o[0]), F32, I64)
refused_dtype("index_select.out", lambda d, o: A.index_select.out(
    x(d), 1, idx(d, [2, 0]), out=o[0]), F32, I64)
refused_dtype("gather.out", lambda d, o: A.gather.out(x(d), 1, idx(d, [[0, 2], [1, 1]]),
                                                      out=o[0]), F32, I64)
refused_dtype("scatter.src_out", lambda d, o: A.scatter.src_out(
    x(d), 1, idx(d, [[0], [2]]), x(d, seed=1), out=o[0]), F32, I64)
refused_dtype("scatter.value_out", lambda d, o: A.scatter.value_out(
    x(d), 1, idx(d, [[0], [2]]), 1.5, out=o[0]), F32, I64)

# Matrix products.
refused_dtype("mm.out", lambda d, o: A.mm.out(x(d), x(d, (3, 2), seed=1), out=o[0]), F32, F64)
refused_dtype("addmm.out", lambda d, o: A.addmm.out(x(d, (2,)), x(d), x(d, (3, 2), seed=1),
                                                    out=o[0]), F32, F64)

# Networks.
refused_dtype("native_batch_norm.out", lambda d, o: A.native_batch_norm.out(
    x(d, X4), None, None, None, None, True, 0.1, 1e-5, out=o[0], save_mean=o[1],
    save_invstd=o[2]), F32, I64, 3)
refused_dtype("adaptive_avg_pool2d.out", lambda d, o: A.adaptive_avg_pool2d.out(
    x(d, X4), [2, 2], out=o[0]), F32, I64)
refused_dtype("adaptive_max_pool2d.out", lambda d, o: A.adaptive_max_pool2d.out(
    x(d, X4), [2, 2], out=o[0], indices=o[1]), F32, I64, 2)
refused_dtype("max_pool2d_with_indices.out", lambda d, o: A.max_pool2d_with_indices.out(
    x(d, X4), [2, 2], [], [0, 0], [1, 1], False, out=o[0], indices=o[1]), F32, I64, 2)
refused_dtype("replication_pad1d.out", lambda d, o: A.replication_pad1d.out(
    x(d, (1, 2, 3)), [1, 1], out=o[0]), F32, I64)
refused_dtype("replication_pad2d.out", lambda d, o: A.replication_pad2d.out(
    x(d, (1, 2, 3)), [1, 1, 1, 1], out=o[0]), F32, I64)
refused_dtype("replication_pad3d.out", lambda d, o: A.replication_pad3d.out(
    x(d, (1, 1, 2, 3)), [1, 1, 1, 1, 1, 1], out=o[0]), F32, I64)
refused_dtype("im2col.out", lambda d, o: A.im2col.out(x(d, X4), [2, 2], [1, 1], [0, 0], [1, 1],
                                                      out=o[0]), F32, I64)
refused_dtype("col2im.out", lambda d, o: A.col2im.out(x(d, (1, 8, 9)), [4, 4], [2, 2], [1, 1],
                                                      [0, 0], [1, 1], out=o[0]), F32, I64)

# Random draws: an integer out is refused.
refused_dtype("normal.Tensor_Tensor_out", lambda d, o: A.normal.Tensor_Tensor_out(
    x(d), x(d, seed=1).abs(), out=o[0]), F32, I64)
refused_dtype("normal.Tensor_float_out", lambda d, o: A.normal.Tensor_float_out(
    x(d), 1.0, out=o[0]), F32, I64)
refused_dtype("normal.float_Tensor_out", lambda d, o: A.normal.float_Tensor_out(
    1.0, x(d).abs(), out=o[0]), F32, I64)

# Factories: no device input, so the out's own device decides where they run.
for op, call in [
        ("arange.out", lambda d, o: A.arange.out(-3, out=o[0])),
        ("arange.start_out", lambda d, o: A.arange.start_out(0, 10, -1, out=o[0])),
        ("eye.out", lambda d, o: A.eye.out(-1, out=o[0])),
        ("eye.m_out", lambda d, o: A.eye.m_out(3, -1, out=o[0])),
        ("ones.out", lambda d, o: A.ones.out([2, -1], out=o[0])),
        ("zeros.out", lambda d, o: A.zeros.out([2, -1], out=o[0])),
        ("randperm.out", lambda d, o: A.randperm.out(-1, out=o[0])),
        ("randperm.generator_out", lambda d, o: A.randperm.generator_out(
            -1, generator=torch.Generator(d), out=o[0])),
        ("normal.float_float_out", lambda d, o: A.normal.float_float_out(
            0.0, 1.0, [2, 3], out=o[0]))]:
    row(op, call, [I64])


SENTINEL = {BOOL: True, F16: 3.5, F32: 3.5, F64: 3.5, I32: 3, I64: 3, U8: 3}


def plain_out(dtype, device):
    out = torch.full((5,), SENTINEL[dtype], dtype=dtype, device=device)
    # An alias made now keeps its geometry: it shows the storage's values whatever out becomes.
    return out, out[:]


def view_out(dtype, device):
    """Every other column of a larger tensor: a resize or a write would show in the base."""
    base = torch.full((4, 5), SENTINEL[dtype], dtype=dtype, device=device)
    base[0, 0] = 0
    return base[:, 1::2], base


def snapshot(out, base):
    storage = out.untyped_storage()
    return dict(shape=tuple(out.shape), stride=out.stride(), offset=out.storage_offset(),
                data=storage.data_ptr(), nbytes=storage.nbytes(), base=base.cpu().clone())


def refuse(call, dtypes, maker, device, out_device):
    """Runs the call with fresh outs; returns (exception class or None, [(before, after)])."""
    outs = [maker(dtype, out_device) for dtype in dtypes]
    before = [snapshot(*o) for o in outs]
    try:
        call(device, [o for o, _ in outs])
        error = None
    except Exception as e:  # noqa: BLE001 - the class is what is compared
        error = type(e)
    return error, list(zip(before, [snapshot(*o) for o in outs]))


def untouched(before, after):
    return (before["shape"] == after["shape"] and before["stride"] == after["stride"] and
            before["offset"] == after["offset"] and before["data"] == after["data"] and
            before["nbytes"] == after["nbytes"] and torch.equal(before["base"], after["base"]))


@pytest.mark.parametrize("maker", [plain_out, view_out], ids=["out", "view as out"])
@pytest.mark.parametrize("call,dtypes", ROWS)
def test_refused_out_is_left_as_the_cpu_leaves_it(call, dtypes, maker):
    cpu_error, cpu_states = refuse(call, dtypes, maker, "cpu", "cpu")
    assert cpu_error is not None, "the case must be one the CPU refuses"
    error, states = refuse(call, dtypes, maker, DEV, DEV)
    assert error == cpu_error
    for (cpu_before, cpu_after), (before, after) in zip(cpu_states, states):
        if untouched(cpu_before, cpu_after):
            assert untouched(before, after), (before, after)
        elif not untouched(before, after):
            # The CPU resized before refusing: the same geometry, or none at all.
            assert (after["shape"], after["stride"]) == (cpu_after["shape"], cpu_after["stride"])


@pytest.mark.parametrize("call,dtypes", HOST_OUT_ROWS)
def test_host_out_of_a_device_operator_is_refused_untouched(call, dtypes):
    # The call is one the device accepts with outs of these dtypes on the device; with the first
    # out on the CPU it is refused before anything is resized, and the other outs stay as well.
    outs = [plain_out(t, "cpu" if i == 0 else DEV) for i, t in enumerate(dtypes)]
    before = [snapshot(*o) for o in outs]
    with pytest.raises(RuntimeError):
        call(DEV, [o for o, _ in outs])
    for b, o in zip(before, outs):
        assert untouched(b, snapshot(*o))


def test_out_on_another_device_is_refused_untouched(two_devices):
    # The same calls with the inputs on nyx:0 and the first out on nyx:1.
    out = two_devices(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_out_untouched as T
        failures = []
        for p in T.HOST_OUT_ROWS:
            call, dtypes = p.values
            outs = [T.plain_out(t, "nyx:1" if i == 0 else "nyx:0") for i, t in enumerate(dtypes)]
            before = [T.snapshot(*o) for o in outs]
            try:
                call("nyx:0", [o for o, _ in outs])
                failures.append((p.id, "accepted"))
            except RuntimeError:
                pass
            if not all(T.untouched(b, T.snapshot(*o)) for b, o in zip(before, outs)):
                failures.append((p.id, "changed"))
        print(failures)
        """)
    assert out.splitlines()[-1] == "[]"
