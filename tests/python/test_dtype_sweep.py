"""Every registered ATen overload over every dtype the device takes, against the CPU: one call each
with small valid operands of that dtype. Where the CPU computes, the device gives the same values,
dtype and shape; where the CPU refuses, the device refuses with the same kind of exception and a
message that names the dtype as the CPU's does. bfloat16 is left out: the device refuses it by
design (test_refusals_elementwise checks how)."""

import os

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV

aten = torch.ops.aten

HERE = os.path.dirname(os.path.abspath(__file__))
OPERATOR_LIST = os.path.join(HERE, "..", "..", "lumo", "tools", "nyx_operators.txt")

DTYPES = [torch.float32, torch.float16, torch.float64, torch.int64, torch.int32, torch.int16,
          torch.int8, torch.uint8, torch.bool]
TOL = {torch.float16: (2e-3, 2e-3), torch.float32: (1e-5, 1e-5), torch.float64: (1e-10, 1e-10)}

# Overloads the sweep cannot compare with the CPU, and why.
NOT_SWEPT = {
    "_copy_from_and_resize": "the framework's copy between backends: CPU has no kernel",
}
# Results that are not a function of the operands: dtype and shape are compared, not values.
UNDETERMINED = {"empty", "empty_strided", "resize_", "resize_as_", "uniform_", "exponential_",
                "normal_", "normal", "randperm"}


def cpu_convolution_backward(grad, x, weight, *rest):
    return aten.convolution_backward.default(grad, x, weight, [weight.shape[0]], *rest)


# Overloads that the CPU serves through another one (these are the device's hooks for them).
CPU_REFERENCE = {"convolution_overrideable": aten.convolution.default,
                 "convolution_backward_overrideable": cpu_convolution_backward}


def X(d, *shape):
    """Small exact values in every dtype: no zero (operands divide), no ties along rows."""
    n = 1
    for s in shape:
        n *= s
    k = torch.arange(n)
    if d == torch.bool:
        return (k % 3 != 1).reshape(shape)
    v = k * 5 % 7 + 1
    v = v.double() * 0.5 if d.is_floating_point else v
    return v.reshape(shape).to(d)


def Y(d, *shape):
    x = X(d, *shape)
    return ~x if d == torch.bool else x.flip(-1) if x.dim() else x + 1


def L(*values):
    return torch.tensor(values, dtype=torch.long)


def M(*values):
    return torch.tensor(values, dtype=torch.bool)


def unary(d):
    return (X(d, 2, 3),), {}


def binary(d):
    return (X(d, 2, 3), Y(d, 2, 3)), {}


def with_scalar(d):
    return (X(d, 2, 3), 2), {}


def reduce_all(d):
    return (X(d, 2, 3),), {}


def reduce_dim_list(d):
    return (X(d, 2, 3), [1]), {}


def reduce_dim(d):
    return (X(d, 2, 3), 1), {}


def ref_of(d, shape=(2, 3)):
    """A floating operand of a floating dtype (integral dtypes get float32)."""
    return X(d if d.is_floating_point else torch.float32, *shape)


# Arguments of each functional overload (out= and in-place forms take the same ones).
MAKERS = {
    "adaptive_avg_pool1d": lambda d: ((X(d, 1, 2, 4), [2]), {}),
    "adaptive_avg_pool2d": lambda d: ((X(d, 1, 2, 4), [2, 2]), {}),
    "_adaptive_avg_pool2d": lambda d: ((X(d, 1, 2, 4), [2, 2]), {}),
    "_adaptive_avg_pool2d_backward": lambda d: ((X(d, 1, 2, 2), X(d, 1, 2, 4)), {}),
    "adaptive_max_pool2d": lambda d: ((X(d, 1, 2, 4), [2, 2]), {}),
    "add.Tensor": binary, "add.Scalar": with_scalar,
    "addmm": lambda d: ((X(d, 2, 2), X(d, 2, 3), Y(d, 3, 2)), {}),
    "all": reduce_all, "all.dim": reduce_dim, "any": reduce_all, "any.dim": reduce_dim,
    "amax": reduce_dim_list, "amin": reduce_dim_list,
    "arange": lambda d: ((5,), {"dtype": d, "device": "cpu"}),
    "arange.start": lambda d: ((1, 5), {"dtype": d, "device": "cpu"}),
    "arange.start_step": lambda d: ((1, 5, 2), {"dtype": d, "device": "cpu"}),
    "argmax": reduce_dim, "argmin": reduce_dim,
    "as_strided": lambda d: ((X(d, 2, 3), [2, 2], [1, 2], 1), {}),
    "cat": lambda d: (([X(d, 2, 3), Y(d, 1, 3)],), {}),
    "clamp": lambda d: ((X(d, 2, 3), 1, 2), {}),
    "clamp.Tensor": lambda d: ((X(d, 2, 3), Y(d, 3), X(d, 1, 3)), {}),
    "clamp_max": with_scalar, "clamp_min": with_scalar,
    "clamp_max.Tensor": binary, "clamp_min.Tensor": binary,
    "col2im": lambda d: ((X(d, 1, 4, 4), [3, 3], [2, 2], [1, 1], [0, 0], [1, 1]), {}),
    "constant_pad_nd": lambda d: ((X(d, 2, 3), [1, 2], 1), {}),
    "convolution_overrideable": lambda d: (
        (X(d, 1, 2, 4, 4), Y(d, 3, 2, 2, 2), X(d, 3), [1, 1], [0, 0], [1, 1], False, [0, 0], 1),
        {}),
    "convolution_backward_overrideable": lambda d: (
        (X(d, 1, 3, 3, 3), X(d, 1, 2, 4, 4), Y(d, 3, 2, 2, 2), [1, 1], [0, 0], [1, 1], False,
         [0, 0], 1, [True, True, False]), {}),
    "copy_": lambda d: ((X(d, 2, 3), Y(torch.float32, 2, 3)), {}),
    "cumsum": lambda d: ((X(d, 2, 3), 1), {}),
    "div.Tensor": binary, "div.Scalar": with_scalar,
    "div.Tensor_mode": [lambda d: ((X(d, 2, 3), Y(d, 2, 3)), {"rounding_mode": "trunc"}),
                        lambda d: ((X(d, 2, 3), Y(d, 2, 3)), {"rounding_mode": "floor"})],
    "div.Scalar_mode": [lambda d: ((X(d, 2, 3), 2), {"rounding_mode": "trunc"}),
                        lambda d: ((X(d, 2, 3), 2), {"rounding_mode": "floor"})],
    "elu_backward": lambda d: ((X(d, 2, 3), 1.0, 1.0, 1.0, False, Y(d, 2, 3)), {}),
    "empty.memory_format": lambda d: (([2, 3],), {"dtype": d, "device": "cpu"}),
    "empty_strided": lambda d: (([2, 3], [3, 1]), {"dtype": d, "device": "cpu"}),
    "eq.Tensor": binary, "eq.Scalar": with_scalar,
    "equal": [binary, lambda d: ((X(d, 2, 3), X(torch.float32 if d != torch.float32
                                                   else torch.int64, 2, 3)), {})],
    "eye": lambda d: ((3,), {"dtype": d, "device": "cpu"}),
    "eye.m": lambda d: ((2, 3), {"dtype": d, "device": "cpu"}),
    "fill_.Scalar": with_scalar,
    "fill_.Tensor": lambda d: ((X(d, 2, 3), torch.tensor(2, dtype=d)), {}),
    "flatten_dense_tensors": lambda d: (([X(d, 2, 3), Y(d, 4)],), {}),
    "floor_divide": binary, "floor_divide.Scalar": with_scalar,
    "gather": lambda d: ((X(d, 2, 3), 1, L([0, 2], [1, 1])), {}),
    "gelu_backward": lambda d: ((X(d, 2, 3), Y(d, 2, 3)), {}),
    "gt.Tensor": binary, "gt.Scalar": with_scalar,
    "hardtanh": unary,
    "im2col": lambda d: ((X(d, 1, 2, 4, 4), [2, 2], [1, 1], [0, 0], [1, 1]), {}),
    "index.Tensor": lambda d: ((X(d, 2, 3), [L(1, 0, 1)]), {}),
    "index_copy": lambda d: ((X(d, 3, 2), 0, L(2, 0), Y(d, 2, 2)), {}),
    "index_select": lambda d: ((X(d, 2, 3), 1, L(2, 0)), {}),
    "le.Tensor": binary, "le.Scalar": with_scalar,
    "log_softmax.int": reduce_dim, "softmax.int": reduce_dim,
    "_log_softmax": lambda d: ((X(d, 2, 3), 1, False), {}),
    "_softmax": lambda d: ((X(d, 2, 3), 1, False), {}),
    "_log_softmax_backward_data": lambda d: ((X(d, 2, 3), Y(d, 2, 3), 1, d), {}),
    "_softmax_backward_data": lambda d: ((X(d, 2, 3), Y(d, 2, 3), 1, d), {}),
    "logical_and": binary, "logical_or": binary, "logical_xor": binary,
    "lt.Tensor": binary, "lt.Scalar": with_scalar,
    "masked_fill_.Scalar": lambda d: ((X(d, 2, 3), M([True, False, True], [False] * 3), 2), {}),
    "masked_fill_.Tensor": lambda d: ((X(d, 2, 3), M([True, False, True], [False] * 3),
                                       torch.tensor(2, dtype=d)), {}),
    "max": reduce_all, "min": reduce_all, "max.dim": reduce_dim, "min.dim": reduce_dim,
    "max_pool2d_with_indices": lambda d: ((X(d, 1, 2, 4), [2, 2]), {}),
    "mean": reduce_all, "mean.dim": reduce_dim_list,
    "mm": lambda d: ((X(d, 2, 3), Y(d, 3, 2)), {}),
    "mul.Tensor": binary, "mul.Scalar": with_scalar,
    "native_batch_norm": lambda d: ((X(d, 2, 3, 2), X(d, 3), Y(d, 3), ref_of(d, (3,)),
                                     ref_of(d, (3,)), True, 0.1, 1e-5), {}),
    "_native_batch_norm_legit": lambda d: ((X(d, 2, 3, 2), X(d, 3), Y(d, 3), ref_of(d, (3,)),
                                            ref_of(d, (3,)), True, 0.1, 1e-5), {}),
    "native_batch_norm_backward": lambda d: (
        (X(d, 2, 3, 2), Y(d, 2, 3, 2), X(d, 3), None, None, ref_of(d, (3,)), ref_of(d, (3,)),
         True, 1e-5, [True, True, True]), {}),
    "native_layer_norm": lambda d: ((X(d, 2, 3), [3], X(d, 3), Y(d, 3), 1e-5), {}),
    "native_layer_norm_backward": lambda d: (
        (X(d, 2, 3), Y(d, 2, 3), [3], ref_of(d, (2, 1)), ref_of(d, (2, 1)), X(d, 3), Y(d, 3),
         [True, True, True]), {}),
    "neg": unary,
    "normal.Tensor_float": lambda d: ((X(d, 2, 3), 1.0), {}),
    "normal.float_Tensor": lambda d: ((0.0, X(d, 2, 3)), {}),
    "normal.Tensor_Tensor": lambda d: ((X(d, 2, 3), Y(d, 2, 3)), {}),
    "normal.float_float": lambda d: ((0.0, 1.0, [2, 3]), {"dtype": d, "device": "cpu"}),
    "normal_": unary,
    "ones": lambda d: (([2, 3],), {"dtype": d, "device": "cpu"}),
    "zeros": lambda d: (([2, 3],), {"dtype": d, "device": "cpu"}),
    "ones_like": unary, "zeros_like": unary,
    "pow.Tensor_Tensor": binary, "pow.Tensor_Scalar": with_scalar,
    "pow.Scalar": lambda d: ((2, X(d, 2, 3)), {}),
    "prod": reduce_all, "prod.dim_int": reduce_dim,
    "randperm": lambda d: ((5,), {"dtype": d, "device": "cpu"}),
    "randperm.generator": lambda d: ((5,), {"generator": None, "dtype": d, "device": "cpu"}),
    "replication_pad1d": lambda d: ((X(d, 2, 3), [1, 2]), {}),
    "replication_pad2d": lambda d: ((X(d, 1, 2, 3), [1, 2, 0, 1]), {}),
    "replication_pad3d": lambda d: ((X(d, 1, 1, 2, 3), [1, 2, 0, 1, 1, 0]), {}),
    "_reshape_alias": lambda d: ((X(d, 2, 3), [3, 2], [2, 1]), {}),
    "resize_": lambda d: ((X(d, 2, 3), [3]), {}),
    "resize_as_": lambda d: ((X(d, 2, 3), X(d, 4)), {}),
    "rsub.Tensor": binary, "rsub.Scalar": with_scalar,
    "scatter.src": lambda d: ((X(d, 2, 3), 1, L([0, 2], [1, 0]), Y(d, 2, 2)), {}),
    "scatter.value": lambda d: ((X(d, 2, 3), 1, L([0, 2], [1, 0]), 2), {}),
    "sort": reduce_dim, "squeeze": lambda d: ((X(d, 1, 3),), {}),
    "squeeze.dim": lambda d: ((X(d, 1, 3), 0), {}),
    "stack": lambda d: (([X(d, 2, 3), Y(d, 2, 3)],), {}),
    "sub.Tensor": binary, "sub.Scalar": with_scalar,
    "sum": reduce_all, "sum.dim_IntList": reduce_dim_list,
    "topk": lambda d: ((X(d, 2, 3), 2), {}),
    "uniform_": unary, "exponential_": unary,
    "unsqueeze": reduce_dim,
    "var.correction": reduce_dim_list,
    "view": lambda d: ((X(d, 2, 3), [3, 2]), {}),
    "where.self": lambda d: ((M([True, False, True], [False, False, True]), X(d, 2, 3),
                              Y(d, 2, 3)), {}),
    "zero_": unary,
    "_local_scalar_dense": lambda d: ((X(d, 1).reshape(()),), {}),
    "_has_compatible_shallow_copy_type": binary,
}
for name in ("abs acos acosh asin asinh atan atanh bitwise_not ceil cos cosh erf exp floor log "
             "log10 log2 reciprocal rsqrt sigmoid sin sinh sqrt tan tanh trunc relu selu silu gelu "
             "elu hardsigmoid hardswish").split():
    MAKERS[name] = unary
for name in ("bitwise_and", "bitwise_or", "bitwise_xor"):
    MAKERS[name + ".Tensor"] = binary
    MAKERS[name + ".Scalar"] = with_scalar


def listed():
    """(overload, custom) of every built entry of the operator list."""
    entries = []
    with open(OPERATOR_LIST) as listing:
        for line in listing:
            fields = line.split()
            if len(fields) >= 3 and not line.startswith("#") and fields[2] == "built":
                entries.append((fields[0], " schema: " in line))
    return entries


def packet_and_name(overload):
    op, _, name = overload.partition(".")
    return op, name or "default"


def aten_overload(overload):
    op, name = packet_and_name(overload)
    return getattr(getattr(aten, op), name)


def functional_of(overload):
    """The functional overload whose arguments `overload` takes, and the names of its outs: itself,
    or the one of the same operator (without the in-place underscore) with the same arguments
    less the outs."""
    if overload in MAKERS:
        return overload, []
    op, name = packet_and_name(overload)
    schema = aten_overload(overload)._schema
    outs = [a.name for a in schema.arguments if a.is_out]
    inputs = [(a.name, str(a.type)) for a in schema.arguments if not a.is_out]
    base = op[:-1] if not outs and op.endswith("_") else op
    # Factories' out= forms lack the functional form's keyword-only dtype and device.
    matches = sorted((len(c.arguments), c.overload_name)
                     for c in torch._C._jit_get_schemas_for_operator("aten::" + base)
                     if [(a.name, str(a.type)) for a in c.arguments[:len(inputs)]] == inputs
                     and all(a.kwarg_only and not a.is_out for a in c.arguments[len(inputs):]))
    if not matches:
        raise LookupError(f"no functional form for {overload}")
    return base + ("." + matches[0][1] if matches[0][1] else ""), outs


def swept():
    rows = []
    for overload, custom in listed():
        if custom or overload in NOT_SWEPT:
            continue
        functional, outs = functional_of(overload)
        makers = MAKERS[functional]
        makers = makers if isinstance(makers, list) else [makers]
        for variant, maker in enumerate(makers):
            for d in DTYPES:
                rows.append(pytest.param(overload, functional, outs, maker, d,
                                         id=f"{overload}-{variant}-{str(d)[6:]}"))
    return rows


def to_device(value):
    if isinstance(value, torch.Tensor):
        # A zero-dimensional tensor that a row makes as a Scalar operand stays one on the device.
        return value.to(DEV)
    if isinstance(value, (list, tuple)):
        return type(value)(to_device(v) for v in value)
    return value


def outcome(fn):
    try:
        return fn()
    except Exception as error:  # noqa: BLE001 - the kind and the message are compared
        return error


def call(overload, functional, outs, args, kwargs, device):
    if device != "cpu":
        args = to_device(args)
        kwargs = {k: device if k == "device" else to_device(v) for k, v in kwargs.items()}
    else:
        args = [a.clone() if isinstance(a, torch.Tensor) else a for a in args]
    op = CPU_REFERENCE.get(overload, aten_overload(overload)) if device == "cpu" else \
        aten_overload(overload)
    if not outs:
        return op(*args, **kwargs)
    # Out tensors of the dtypes the functional form gives on the CPU (the operand's dtype where
    # the CPU refuses it), empty so that the operator sizes them.
    cpu_args = [a.cpu() if isinstance(a, torch.Tensor) else a for a in args]
    want = outcome(lambda: CPU_REFERENCE.get(functional, aten_overload(functional))(
        *cpu_args, **{k: "cpu" if k == "device" else v for k, v in kwargs.items()}))
    if isinstance(want, Exception):
        first = next((a for a in cpu_args if isinstance(a, torch.Tensor)), None)
        dtype = first.dtype if first is not None else torch.float32
        dtypes = [torch.long if "indices" in name else dtype for name in outs]
    else:
        dtypes = [w.dtype for w in (want if isinstance(want, (tuple, list)) else [want])]
    names = {a.name for a in op._schema.arguments}
    kwargs = {k: v for k, v in kwargs.items() if k in names}
    for name, dtype in zip(outs, dtypes):
        kwargs[name] = torch.empty(0, dtype=dtype, device=device)
    return op(*args, **kwargs)


DTYPE_WORDS = {torch.float32: ("Float", "float32"), torch.float16: ("Half", "float16"),
               torch.float64: ("Double", "float64"), torch.int64: ("Long", "int64"),
               torch.int32: ("Int", "int32"), torch.int16: ("Short", "int16"),
               torch.int8: ("Char", "int8"), torch.uint8: ("Byte", "uint8"),
               torch.bool: ("Bool", "bool")}


def shown(value):
    """A result as the host prints it (printing a device tensor needs operators of its own)."""
    if isinstance(value, torch.Tensor):
        return value.detach().cpu()
    if isinstance(value, (tuple, list)):
        return [shown(v) for v in value]
    return value


def compare(got, want, d, values=True):
    if isinstance(want, Exception):
        assert isinstance(got, Exception), f"CPU raised {want!r}, the device gave {shown(got)}"
        assert type(got) is type(want), f"CPU raised {want!r}, the device raised {got!r}"
        message = str(got)
        assert "INTERNAL ASSERT" not in message and len(message) < 600, message
        words = DTYPE_WORDS[d]
        if any(w in str(want) for w in words):
            assert any(w in message for w in words), f"CPU: {want}\ndevice: {got}"
        return
    assert not isinstance(got, Exception), f"CPU gave {want}, the device raised {got!r}"
    if isinstance(want, (tuple, list)):
        assert isinstance(got, (tuple, list)) and len(got) == len(want)
        for g, w in zip(got, want):
            compare(g, w, d, values)
        return
    if not isinstance(want, torch.Tensor):
        assert got == want
        return
    assert got.device.type == DEV
    assert (got.dtype, got.shape) == (want.dtype, want.shape), (shown(got), want)
    if values:
        rtol, atol = TOL.get(want.dtype, (0, 0))
        torch.testing.assert_close(got.cpu(), want, rtol=rtol, atol=atol, equal_nan=True)


@pytest.fixture(scope="module", autouse=True)
def one_cpu_thread():
    """The CPU's references are tiny: its thread pool only costs time (much of it on a busy
    machine)."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.mark.parametrize("overload,functional,outs,maker,d", swept())
def test_dtype_matches_cpu(overload, functional, outs, maker, d):
    args, kwargs = maker(d)
    want = outcome(lambda: call(overload, functional, outs, args, dict(kwargs), "cpu"))
    got = outcome(lambda: call(overload, functional, outs, args, dict(kwargs), DEV))
    compare(got, want, d, values=packet_and_name(overload)[0] not in UNDETERMINED)


def test_every_built_overload_is_swept():
    missing = [o for o, custom in listed()
               if not custom and o not in NOT_SWEPT and functional_of(o)[0] not in MAKERS]
    assert not missing


# ---- single calls where the device used to refuse or compute differently -----------------------

NAN = float("nan")

ROWS = [
    # equal answers across dtypes in their common dtype, as the CPU does.
    ("equal float and int", torch.equal, lambda: (torch.ones(2), torch.ones(2, dtype=torch.int))),
    ("equal 1.5 and 1", torch.equal, lambda: (torch.tensor([1.5]), torch.tensor([1]))),
    ("equal int8 -1 and uint8 255", torch.equal,
     lambda: (torch.tensor([-1], dtype=torch.int8), torch.tensor([255], dtype=torch.uint8))),
    ("equal int64 2**53+1 and float64 2**53", torch.equal,
     lambda: (torch.tensor([2**53 + 1]), torch.tensor([2.0**53], dtype=torch.float64))),
    ("equal bool and float", torch.equal,
     lambda: (torch.tensor([True, False]), torch.tensor([1.0, 0.0]))),
    ("equal half and float NaN", torch.equal,
     lambda: (torch.tensor([NAN, 1.0], dtype=torch.float16), torch.tensor([NAN, 1.0]))),
    ("equal of two sizes and dtypes", torch.equal,
     lambda: (torch.ones(2), torch.ones(3, dtype=torch.int))),
    ("equal empty int and float", torch.equal,
     lambda: (torch.ones(0, 2), torch.ones(0, 2, dtype=torch.int16))),
    # top-k of a zero-dimensional input is the input and position 0, for k 0 as for k 1.
    ("topk 0-dim k 0", lambda x: torch.topk(x, 0), lambda: (torch.tensor(3.0),)),
    ("topk 0-dim k 1 smallest", lambda x: torch.topk(x, 1, largest=False),
     lambda: (torch.tensor(-7, dtype=torch.int32),)),
    ("topk 0-dim NaN k 0 out=", lambda x: torch.topk(x, 0, out=(
        torch.empty(4, device=x.device), torch.empty(4, dtype=torch.long, device=x.device))),
     lambda: (torch.tensor(NAN),)),
    ("topk k 0 of rows", lambda x: torch.topk(x, 0, dim=1), lambda: (torch.ones(3, 4),)),
    ("topk 0-dim k 2", lambda x: torch.topk(x, 2), lambda: (torch.tensor(3.0),)),
    # The CPU has no Bool truncating division, no Bool replicate padding and no integral adaptive
    # pooling: NotImplementedError.
    ("div bool trunc", lambda a, b: torch.div(a, b, rounding_mode="trunc"),
     lambda: (torch.tensor([True, False]), torch.tensor([True, True]))),
    ("div bool trunc by a Scalar", lambda a: torch.div(a, True, rounding_mode="trunc"),
     lambda: (torch.tensor([True, False]),)),
    ("div_ bool trunc", lambda a, b: a.div_(b, rounding_mode="trunc"),
     lambda: (torch.tensor([True, False]), torch.tensor([True, True]))),
    ("div bool trunc out=", lambda a, b: torch.div(a, b, rounding_mode="trunc",
                                                   out=torch.empty(2, device=a.device)),
     lambda: (torch.tensor([True, False]), torch.tensor([True, True]))),
    ("div bool by int trunc computes", lambda a, b: torch.div(a, b, rounding_mode="trunc"),
     lambda: (torch.tensor([True, False]), torch.tensor([2, 1]))),
    ("replicate pad 1-D bool", lambda x: F.pad(x, (1, 2), mode="replicate"),
     lambda: (torch.tensor([[True, False, True]]),)),
    ("replicate pad 2-D bool", lambda x: F.pad(x, (1, 2, 2, 1), mode="replicate"),
     lambda: (torch.tensor([[[True, False], [False, False]]]),)),
    ("replicate pad 3-D bool", lambda x: F.pad(x, (1, 0, 0, 1, 1, 1), mode="replicate"),
     lambda: (torch.tensor([[[[True, False]]]]),)),
    ("replicate pad 2-D uint8 computes", lambda x: F.pad(x, (1, 2, 2, 1), mode="replicate"),
     lambda: (torch.tensor([[[1, 255], [0, 7]]], dtype=torch.uint8),)),
    ("adaptive_avg_pool1d int64", lambda x: F.adaptive_avg_pool1d(x, 2),
     lambda: (torch.arange(8).reshape(1, 2, 4),)),
    ("adaptive_avg_pool2d int64", lambda x: F.adaptive_avg_pool2d(x, (1, 2)),
     lambda: (torch.arange(8).reshape(1, 2, 4),)),
    ("adaptive_max_pool2d int64", lambda x: F.adaptive_max_pool2d(x, (1, 2), return_indices=True),
     lambda: (torch.arange(8).reshape(1, 1, 2, 4),)),
    # Average pooling of an empty batch runs no loop, so the CPU takes any dtype there.
    ("adaptive_avg_pool2d int64 empty batch", lambda x: F.adaptive_avg_pool2d(x, (1, 2)),
     lambda: (torch.ones(0, 2, 4, dtype=torch.long),)),
    ("adaptive_avg_pool1d bool empty batch", lambda x: F.adaptive_avg_pool1d(x, 2),
     lambda: (torch.ones(0, 2, 4, dtype=torch.bool),)),
    ("adaptive_max_pool2d int64 empty batch", lambda x: F.adaptive_max_pool2d(x, (1, 2)),
     lambda: (torch.ones(0, 2, 4, dtype=torch.long),)),
    # An out of another dtype is refused first, with the CPU's RuntimeError.
    ("replicate pad bool into int8", lambda x: torch.ops.aten.replication_pad1d.out(
        x, [1, 1], out=torch.empty(0, dtype=torch.int8, device=x.device)),
     lambda: (torch.tensor([[True, False]]),)),
    ("adaptive_avg_pool2d int64 into float", lambda x: torch.ops.aten.adaptive_avg_pool2d.out(
        x, [1, 2], out=torch.empty(0, device=x.device)),
     lambda: (torch.arange(8).reshape(1, 2, 4),)),
    ("adaptive_max_pool2d int64 into float", lambda x: torch.ops.aten.adaptive_max_pool2d.out(
        x, [1, 2], out=torch.empty(0, device=x.device),
        indices=torch.empty(0, dtype=torch.long, device=x.device)),
     lambda: (torch.arange(8).reshape(1, 2, 4),)),
    ("max_pool2d bool into float", lambda x: torch.ops.aten.max_pool2d_with_indices.out(
        x, [2, 2], out=torch.empty(0, device=x.device),
        indices=torch.empty(0, dtype=torch.long, device=x.device)),
     lambda: (torch.ones(1, 2, 4, dtype=torch.bool),)),
    ("elu_backward int64 into bool", lambda g, x: torch.ops.aten.elu_backward.grad_input(
        g, 1.0, 1.0, 1.0, False, x, grad_input=torch.empty(0, dtype=torch.bool, device=x.device)),
     lambda: (torch.arange(4), torch.arange(4))),
    ("adaptive_max_pool2d int32 out=", lambda x: torch.ops.aten.adaptive_max_pool2d.out(
        x, [1, 2], out=torch.empty(0, dtype=x.dtype, device=x.device),
        indices=torch.empty(0, dtype=torch.long, device=x.device)),
     lambda: (torch.arange(8, dtype=torch.int32).reshape(1, 2, 4),)),
    # The indices' dtype is checked (and out resized) before the input's dtype is refused.
    ("adaptive_max_pool2d int32 with bool indices", lambda x: torch.ops.aten.adaptive_max_pool2d.out(
        x, [3, 2], out=torch.empty(0, dtype=x.dtype, device=x.device),
        indices=torch.empty(0, dtype=torch.bool, device=x.device)),
     lambda: (torch.arange(32, dtype=torch.int32).reshape(1, 2, 8, 2),)),
    # Norms of integers: the CPU's shape and parameter checks come first, then its refusal of the
    # dtype; layer norm's backward over no rows runs no kernel and gives zeros.
    ("batch_norm 1-D int64", lambda x: aten.native_batch_norm(
        x, None, None, None, None, True, 0.1, 1e-5), lambda: (torch.arange(3),)),
    ("batch_norm empty int64 in training", lambda x: aten.native_batch_norm(
        x, None, None, None, None, True, 0.1, 1e-5), lambda: (torch.ones(0, 3, dtype=torch.long),)),
    ("batch_norm int32 with float statistics", lambda x, m: aten.native_batch_norm(
        x, None, None, m, m.clone(), False, 0.1, 1e-5),
     lambda: (torch.ones(2, 3, dtype=torch.int32), torch.ones(3))),
    ("batch_norm.out int64 into float", lambda x: aten.native_batch_norm.out(
        x, None, None, None, None, True, 0.1, 1e-5, out=torch.empty(0, device=x.device),
        save_mean=torch.empty(0, device=x.device), save_invstd=torch.empty(0, device=x.device)),
     lambda: (torch.ones(2, 3, dtype=torch.long),)),
    ("batch_norm_backward 1-D int64", lambda x, s: aten.native_batch_norm_backward(
        x, x, None, None, None, s, s, True, 1e-5, [True, True, True]),
     lambda: (torch.arange(3), torch.ones(3))),
    ("batch_norm_backward empty bool", lambda x, s: aten.native_batch_norm_backward(
        x, x, None, None, None, s, s, True, 1e-5, [True, True, True]),
     lambda: (torch.ones(0, 3, dtype=torch.bool), torch.ones(3))),
    ("layer_norm int64 with float weight", lambda x, w: aten.native_layer_norm(
        x, [3], w, None, 1e-5), lambda: (torch.ones(2, 3, dtype=torch.long), torch.ones(3))),
    ("layer_norm int64 of the wrong shape", lambda x: aten.native_layer_norm(
        x, [4], None, None, 1e-5), lambda: (torch.ones(2, 3, dtype=torch.long),)),
    ("layer_norm empty int8", lambda x: aten.native_layer_norm(x, [3], None, None, 1e-5),
     lambda: (torch.ones(0, 3, dtype=torch.int8),)),
    ("layer_norm_backward int64 over no rows", lambda g, x, s, w: aten.native_layer_norm_backward(
        g, x, [3], s, s, w, w, [True, True, True]),
     lambda: (torch.ones(0, 3, dtype=torch.long), torch.ones(0, 3, dtype=torch.long),
              torch.ones(0, 1), torch.ones(3, dtype=torch.long))),
    ("layer_norm_backward int64 over empty rows", lambda g, x, s, w: (
        aten.native_layer_norm_backward(g, x, [0], s, s, w, w, [True, True, True])),
     lambda: (torch.ones(2, 0, dtype=torch.long), torch.ones(2, 0, dtype=torch.long),
              torch.ones(2, 1), torch.ones(0, dtype=torch.long))),
    ("layer_norm_backward weight of another shape", lambda g, x, s, w: (
        aten.native_layer_norm_backward(g, x, [3], s, s, w, None, [True, True, True])),
     lambda: (torch.ones(2, 3), torch.ones(2, 3), torch.ones(2, 1), torch.ones(4))),
    ("layer_norm_backward bias of another shape", lambda g, x, s, w: (
        aten.native_layer_norm_backward(g, x, [3], s, s, None, w, [True, False, False])),
     lambda: (torch.ones(2, 3), torch.ones(2, 3), torch.ones(2, 1), torch.ones(1, 3))),
    ("layer_norm_backward no normalized shape", lambda g, x, s: aten.native_layer_norm_backward(
        g, x, [], s, s, None, None, [True, True, True]),
     lambda: (torch.ones(2, 3), torch.ones(2, 3), torch.ones(2, 3))),
    # An out of another dtype is refused before the input's dtype, as the CPU orders its checks.
    *[(f"{op} bool into float", lambda x, op=op: getattr(aten, op).out(
        x, out=torch.empty(0, device=x.device)), lambda: (torch.tensor([True, False]),))
      for op in ("abs", "ceil", "floor", "trunc")],
    ("neg bool into float", lambda x: aten.neg.out(x, out=torch.empty(0, device=x.device)),
     lambda: (torch.tensor([True, False]),)),
    ("abs int64 into float", lambda x: aten.abs.out(x, out=torch.empty(0, device=x.device)),
     lambda: (torch.tensor([-1, 2]),)),
    *[(f"{op} int64 into float", lambda g, o, op=op, name=name: getattr(aten, op).out(
        g, o, 1, torch.long, **{name: torch.empty(0, device=g.device)}),
       lambda: (torch.ones(2, 3, dtype=torch.long), torch.ones(2, 3, dtype=torch.long)))
      for op, name in (("_softmax_backward_data", "grad_input"),
                       ("_log_softmax_backward_data", "out"))],
    ("mean.out int64 into float", lambda x: aten.mean.out(
        x, [1], out=torch.empty(0, device=x.device)),
     lambda: (torch.ones(2, 3, dtype=torch.long),)),
    ("mean.out bool into half", lambda x: aten.mean.out(
        x, None, out=torch.empty(0, dtype=torch.float16, device=x.device)),
     lambda: (torch.ones(2, 3, dtype=torch.bool),)),
    ("mean.out float into int64", lambda x: aten.mean.out(
        x, [1], out=torch.empty(0, dtype=torch.long, device=x.device)),
     lambda: (torch.ones(2, 3),)),
    ("mean.out half into float64", lambda x: aten.mean.out(
        x, [1], out=torch.empty(0, dtype=torch.float64, device=x.device)),
     lambda: (torch.tensor([[1.0, 2.0, 4.0]], dtype=torch.float16),)),
    ("mean.out with dtype float into float64", lambda x: aten.mean.out(
        x, [1], dtype=torch.float32, out=torch.empty(0, dtype=torch.float64, device=x.device)),
     lambda: (torch.ones(2, 3),)),
    ("gather.out float into int64", lambda x, i: aten.gather.out(
        x, 1, i, out=torch.empty(0, dtype=torch.long, device=x.device)),
     lambda: (torch.ones(2, 3), torch.tensor([[0, 2], [1, 1]]))),
    ("gather.out bool into float", lambda x, i: aten.gather.out(
        x, 1, i, out=torch.empty(0, device=x.device)),
     lambda: (torch.ones(2, 3, dtype=torch.bool), torch.tensor([[0, 2], [1, 1]]))),
    ("cumsum.out with dtype float64 into float", lambda x: aten.cumsum.out(
        x, 1, dtype=torch.float64, out=torch.empty(0, device=x.device)),
     lambda: (torch.ones(2, 3),)),
    # Over no elements the CPU runs no kernel: integral and Bool softmax, normal draws and Bool
    # scans give empty results (a zero-dimensional input is one element).
    *[(f"{name} empty {str(d)[6:]}", fn, lambda d=d: (torch.ones(0, 3, dtype=d),))
      for d in (torch.long, torch.bool)
      for name, fn in (
          ("_softmax", lambda x: aten._softmax(x, 1, False)),
          ("_log_softmax", lambda x: aten._log_softmax(x, 1, False)),
          ("softmax", lambda x: aten.softmax.int(x, 1)),
          ("log_softmax", lambda x: aten.log_softmax.int(x, 1)),
          ("softmax to int32", lambda x: aten.softmax.int(x, 1, torch.int32)),
          ("log_softmax to int32", lambda x: aten.log_softmax.int(x, 1, torch.int32)),
          ("_softmax.out", lambda x: aten._softmax.out(x, 1, False, out=torch.empty(
              4, dtype=x.dtype, device=x.device))),
          ("_log_softmax.out", lambda x: aten._log_softmax.out(x, 1, False, out=torch.empty(
              4, dtype=x.dtype, device=x.device))),
          ("_softmax_backward_data", lambda x: aten._softmax_backward_data(x, x, 1, x.dtype)),
          ("_log_softmax_backward_data",
           lambda x: aten._log_softmax_backward_data(x, x, 1, x.dtype)),
          ("_log_softmax_backward_data.out", lambda x: aten._log_softmax_backward_data.out(
              x, x, 1, x.dtype, out=torch.empty(0, dtype=x.dtype, device=x.device))),
          ("_softmax of a dimension out of range", lambda x: aten._softmax(x, 2, False)),
          ("_log_softmax of a dimension out of range", lambda x: aten._log_softmax(x, 2, False)),
          ("normal_", lambda x: x.normal_()),
          ("normal.Tensor_float", lambda x: torch.normal(x, 1.0)),
          ("normal.float_Tensor", lambda x: torch.normal(0.0, x)),
          ("normal.Tensor_Tensor", lambda x: torch.normal(x, x)),
          ("normal.Tensor_Tensor_out", lambda x: torch.normal(x, x, out=torch.empty(
              0, dtype=x.dtype, device=x.device))),
          ("normal.float_float", lambda x: torch.normal(0.0, 1.0, (0, 2), dtype=x.dtype,
                                                         device=x.device)),
          ("normal.float_float_out", lambda x: torch.normal(0.0, 1.0, (2, 0), out=torch.empty(
              3, dtype=x.dtype, device=x.device))),
          ("cumsum_", lambda x: x.cumsum_(1)),
          ("cumsum.out", lambda x: aten.cumsum.out(x, 1, out=torch.empty(
              0, dtype=x.dtype, device=x.device))),
          ("cumsum to bool", lambda x: aten.cumsum(x, 1, dtype=torch.bool)))],
    ("_softmax 0-dim int64", lambda x: aten._softmax(x, 0, False), lambda: (torch.tensor(3),)),
    ("normal_ int64 of one element", lambda x: x.normal_(),
     lambda: (torch.ones(1, dtype=torch.long),)),
    ("cumsum_ 0-dim bool", lambda x: x.cumsum_(0), lambda: (torch.tensor(True),)),
    ("cumsum.out 0-dim int64 into bool", lambda x: aten.cumsum.out(
        x, 0, out=torch.empty(0, dtype=torch.bool, device=x.device)), lambda: (torch.tensor(3),)),
    ("cumsum.out 0-dim float into int8", lambda x: aten.cumsum.out(
        x, 0, out=torch.empty(2, dtype=torch.int8, device=x.device)),
     lambda: (torch.tensor(-2.5),)),
    ("cumsum_ bool of one row", lambda x: x.cumsum_(1),
     lambda: (torch.ones(1, 3, dtype=torch.bool),)),
]


@pytest.mark.parametrize("fn,inputs", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_single_calls_match_cpu(fn, inputs):
    want = outcome(lambda: fn(*inputs()))
    got = outcome(lambda: fn(*to_device(inputs())))
    dtype = next(x for x in inputs() if isinstance(x, torch.Tensor)).dtype
    compare(got, want, dtype)
