"""Differential tester: seeded random programs of the device's ATen overloads, run on the CPU and on
the device from the same inputs and compared after every step.

A program is data (inputs and steps over references to inputs, step results, views, scalars and
fresh out= tensors), so that it can be replayed, shrunk and printed as a standalone repro.

    python3 tests/python/fuzz_programs.py --seed 7                 # one program, verbose
    python3 tests/python/fuzz_programs.py --seconds 600 --jobs 3 --out build/fuzz-failures
"""

import argparse
import contextlib
import copy
import dataclasses
import functools
import math
import os
import random
import re
import sys
import time
import traceback
import warnings
from typing import Any, Optional

os.environ.setdefault("MIRA_DEVICE_TYPE", "all")

import torch  # noqa: E402
from torch.utils._python_dispatch import TorchDispatchMode  # noqa: E402

DEV = "nyx"
aten = torch.ops.aten
OPS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lumo", "tools",
                        "nyx_operators.txt")

FLOATS = (torch.float32, torch.float16, torch.float64)
INTS = (torch.int64, torch.int32, torch.int16, torch.int8, torch.uint8)
DTYPES = FLOATS + INTS + (torch.bool,)
DTYPE_WEIGHTS = (30, 10, 10, 12, 8, 5, 5, 7, 8)

# Overloads the tester does not call, with the reason. Everything else in the operator list is.
NOT_CALLED = {
    "_copy_from_and_resize": "copies between two devices only: the framework calls it inside copy_",
    "paged_attention_v1": "its block tables and caches need operands built for one another; "
                          "tests/python/test_custom_ops.py checks it against a float64 reference",
}
# The custom library's entries (the list's `schema:` flag) are compared with the float64 host
# references of their meaning in NYX_REFERENCE (below), rounded to their dtype.

# Operators whose values depend on a random stream: only shape, dtype and bounds are compared.
RANDOM = {"uniform", "exponential", "normal", "randperm"}
# Operators whose result values are uninitialised memory: only shape and dtype are compared.
UNINITIALISED = {"empty", "empty_strided", "resize", "resize_as"}
SMOOTH = {"gelu", "gelu_backward", "silu", "elu", "elu_backward", "selu", "sigmoid", "hardswish",
          "erf", "tanh", "fast_gelu", "fast_gelu_backward", "silu_and_mul"}
# Sums of many terms: their rounding depends on the order of the additions.
REDUCING = {"sum", "mean", "var", "prod", "cumsum", "mm", "addmm", "softmax", "_softmax",
            "log_softmax", "_log_softmax", "_softmax_backward_data", "_log_softmax_backward_data",
            "native_layer_norm", "native_layer_norm_backward", "native_batch_norm",
            "_native_batch_norm_legit", "native_batch_norm_backward", "convolution_overrideable",
            "convolution_backward_overrideable", "adaptive_avg_pool1d", "adaptive_avg_pool2d",
            "_adaptive_avg_pool2d", "_adaptive_avg_pool2d_backward", "col2im",
            "flatten_dense_tensors", "mira_gemm", "mira_conv2d", "mira_conv_transpose2d",
            "<backward>"}
# Where an operand ties with a bound of the other zero's sign, the CPU's clamp picks either zero by
# the element's place in its vector loop (bound in whole blocks, operand in the tail): no answer to
# compare the sign with.
ZERO_TIES = {"clamp", "clamp_min", "clamp_max", "hardtanh"}
# The CPU's whole-tensor max and min, and its amax and amin of a contiguous input, pick either zero
# of a set holding both by the zeros' places in its vector loop (max: the later of the two in a
# short row; amax: the first; either in a long one), and the device's lane tree by their lanes:
# where the input holds both, the result's sign has no answer to compare with. max.dim and min.dim
# keep the zero at the first index of the extremum on both: they are compared.
ZERO_TIE_EXTREMA = {"max", "min", "amax", "amax.out", "amin", "amin.out"}


# ----------------------------------------------------------------------------------------------
# Known deviations. Each entry names the README line that documents it; nothing else is filtered.
# `match(step, cpu_exc, dev_exc, args)` is true when the step's difference is that deviation.

def _int_div_zero(step, cpu_exc, dev_exc, args):
    return (op_family(step.op) in ("div", "floor_divide") and cpu_exc is not None
            and dev_exc is None and "ZeroDivisionError" in str(cpu_exc))


def _topk_limit(step, cpu_exc, dev_exc, args):
    return (op_family(step.op) == "topk" and cpu_exc is None and dev_exc is not None
            and "512" in str(dev_exc))


def _negative_padding_out(step, cpu_exc, dev_exc, args):
    return (op_family(step.op).startswith("replication_pad") and step.op.endswith(".out")
            and cpu_exc is None and dev_exc is not None and "negative dimension" in str(dev_exc))


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# The backward operators the README's "Training" list names in words, with its words; it names
# the others in code (`threshold_backward`), which the tester reads from it.
BACKWARD_IN_WORDS = [
    ("the backward of ReLU, ReLU6, hardtanh, tanh, sigmoid, hardswish and hardsigmoid",
     {"threshold_backward", "hardtanh_backward", "tanh_backward", "sigmoid_backward",
      "hardswish_backward", "hardsigmoid_backward"}),
    ("of max pooling and adaptive max pooling",
     {"max_pool2d_with_indices_backward", "adaptive_max_pool2d_backward"}),
    ("and of embedding", {"embedding_dense_backward", "embedding_backward"}),
]


@functools.lru_cache(maxsize=None)
def backward_not_yet():
    """The operators whose absence the README's "Training: not yet" list documents: the names it
    quotes in code, and those of BACKWARD_IN_WORDS whose words it holds."""
    with open(README) as f:
        text = f.read()
    start = text.index("### Training")
    part = text[start:text.index("\n### ", start + 1)]
    part = " ".join(part[part.index("Not yet"):].split())
    names = set(re.findall(r"`([\w.]+)`", part))
    for words, ops in BACKWARD_IN_WORDS:
        if words in part:
            names |= ops
    return names


def _backward_unregistered(step, cpu_exc, dev_exc, args):
    """A backward pass that stops at an operator the README lists as not yet supported in
    training (the error names it: "Could not run 'aten::ge.Scalar_out' ...")."""
    if step.op != "<backward>" or cpu_exc is not None \
            or not isinstance(dev_exc, NotImplementedError):
        return False
    m = re.search(r"aten::([\w.]+)", str(dev_exc))
    names = backward_not_yet()
    return m is not None and (m.group(1) in names or m.group(1).split(".")[0] in names)


def _reads_raw(step):
    """The step reads memory through strides it gives itself (view, as_strided, _reshape_alias, or
    an operand viewed through as_strided)."""
    def windowed(ref):  # an as_strided anywhere in a chain of views, or in a list's items
        if isinstance(ref, View):
            return any(o[0] == "as_strided" for o in ref.ops) or windowed(ref.base)
        return isinstance(ref, TList) and any(windowed(r) for r in ref.items)

    return op_family(step.op) in ("view", "_reshape_alias", "as_strided") or any(
        windowed(r) for r in _refs(step))


def _raw_memory(step, cpu_exc, dev_exc, args):
    """A step that reads memory through strides of a result the device lays out row-major where
    the CPU keeps another layout: the strides of what it reads, taken before the step (as_strided_
    replaces them), differ."""
    cpre, dpre = args[2] if len(args) > 2 else ((), ())
    return _reads_raw(step) and any(c != d for c, d in zip(cpre, dpre))


def _overlap_by_layout(step, cpu_exc, dev_exc, args):
    """The framework's check of an operand that shares part of the written tensor's memory, raising
    on one side only, where the two sides lay a step's tensor out otherwise (a view of a result
    the device lays out row-major reads other elements)."""
    exc = cpu_exc if dev_exc is None else dev_exc if cpu_exc is None else None
    cts, dts = (args[0], args[1]) if len(args) > 1 else ((), ())
    return (exc is not None and "some elements of the input tensor and the written-to tensor"
            in str(exc) and len(cts) == len(dts)
            and any(c.stride() != d.stride() for c, d in zip(cts, dts) if c.numel() > 1))


def _bool_mask_index(step, cpu_exc, dev_exc, args):
    """The device cannot run a bool-mask index step, whatever the CPU makes of its operands."""
    return (op_family(step.op) == "index" and isinstance(dev_exc, NotImplementedError)
            and "aten::nonzero" in str(dev_exc))


def _gelu_backward_broadcast(step, cpu_exc, dev_exc, args):
    return (op_family(step.op) == "gelu_backward" and dev_exc is None and cpu_exc is not None
            and any(m in str(cpu_exc) for m in ("primitive descriptor", "itensor_view_from_dense")))


# The CPU's reductions that write an out= whose elements share memory (an expanded tensor) without
# checking it: they accumulate into the shared elements, a result of no defined value.
OVERLAPPING_REDUCTIONS = {"sum", "prod", "amax", "amin", "all", "any", "argmax", "argmin", "var"}


def _reduction_into_overlapping_out(step, cpu_exc, dev_exc, args):
    return (op_family(step.op) in OVERLAPPING_REDUCTIONS and cpu_exc is None
            and dev_exc is not None
            and "more than one element of the written-to tensor" in str(dev_exc))


ALLOWED = [
    ("gelu_backward broadcasts grad or mixes dtypes", _gelu_backward_broadcast,
     "`gelu_backward` broadcasts a smaller grad to the input's shape, and takes a grad of another "
     "floating dtype, where the CPU's float and half form of approximate=\"none\" fails in its "
     "oneDNN path"),
    ("row-major results", _raw_memory,
     "Outputs are laid out row-major: a channels_last input gives correct values, but results of "
     "element-wise operators, ... are not channels_last where the CPU's are"),
    ("memory overlap of operands laid out otherwise", _overlap_by_layout,
     "The framework's memory-overlap check of an in-place operator whose operand is a view of its "
     "own self looks at the layout, so it may raise on one side only"),
    ("integer division by zero", _int_div_zero,
     "Integer division by zero (`//`, `div` with a rounding mode) gives 0 where the CPU raises "
     "ZeroDivisionError"),
    ("indexing with a bool mask", _bool_mask_index,
     "boolean masks and index assignment: `x[mask]`, `x[mask] = v`, `x[idx] = v` with a tensor "
     "index, `nonzero`"),
    ("topk k > 512", _topk_limit, "`topk` with k > 512 on a dimension longer than 1024"),
    ("replication padding out= of a negative size", _negative_padding_out,
     "Replication padding into an `out=` with a negative padding that leaves a negative size raises "
     "as the functional form does"),
    ("reduction into an out= whose elements share memory", _reduction_into_overlapping_out,
     "Reductions (`sum`, `prod`, `amax`, `amin`, `all`, `any`, `argmax`, `argmin`, `var`) into an "
     "`out=` whose elements share memory (an expanded tensor) raise, as `mean` and the CPU's "
     "element-wise operators do"),
    ("backward not registered", _backward_unregistered,
     "Training ... Not yet (NotImplementedError): - the backward of"),
]
# Not compared at all: result strides ("Outputs are laid out row-major: ... not channels_last where
# the CPU's are"), values of random operators (their streams differ from the CPU's), and the order
# of equal keys in sort and topk (indices are checked to point at the right values instead).

def _refs(st):
    return list(st.args) + [v for _, v in st.kwargs]


# ----------------------------------------------------------------------------------------------
# Program data

@dataclasses.dataclass(frozen=True)
class In:  # input k, placed in its layout
    k: int


@dataclasses.dataclass(frozen=True)
class Res:  # result j of step n
    n: int
    j: int = 0


@dataclasses.dataclass(frozen=True)
class View:  # a view of another reference: ops are (method, args) pairs
    base: Any
    ops: tuple


@dataclasses.dataclass(frozen=True)
class Zero:  # a 0-dim tensor on the CPU or on the device
    value: Any
    dtype: Any
    on_device: bool


@dataclasses.dataclass(frozen=True)
class New:  # a fresh tensor (out=), filled, then viewed
    shape: tuple
    dtype: Any
    fill: Any
    ops: tuple = ()


@dataclasses.dataclass(frozen=True)
class Device:
    pass


@dataclasses.dataclass(frozen=True)
class TList:
    items: tuple


@dataclasses.dataclass
class Step:
    op: str
    args: tuple
    kwargs: tuple = ()
    n: int = 0  # the step's number when generated: Res refers to it


@dataclasses.dataclass
class Program:
    seed: int
    inputs: list  # (cpu values, layout, requires_grad)
    steps: list
    grad: list = dataclasses.field(default_factory=list)  # Res refs whose gradients are compared


def op_family(name):
    """The overload's operator without its in-place underscore: add_.Tensor -> add."""
    base = name.split(".")[0]
    return base[:-1] if base.endswith("_") else base


def resolve(name):
    base, _, overload = name.partition(".")
    lib = torch.ops.nyx if base in custom_operators() else aten
    return getattr(getattr(lib, base), overload or "default")


@functools.lru_cache(maxsize=None)
def custom_operators():
    """The operators of the custom library "nyx" (the operator list's `schema:` entries)."""
    with open(OPS_FILE) as f:
        return frozenset(line.split()[0].split(".")[0] for line in f
                         if not line.startswith("#") and "schema:" in line)


def is_written(a):
    """Whether a schema argument or return is written by its operator (self in place, out=)."""
    return a.alias_info is not None and a.alias_info.is_write


def registered():
    names = []
    with open(OPS_FILE) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.split()
            if parts[2] != "built" or parts[0] in NOT_CALLED:
                continue
            names.append(parts[0])
    return names


# ----------------------------------------------------------------------------------------------
# Materialising references on one side

def place(values, layout, dev):
    """values (CPU, contiguous) on `dev` with the given memory layout."""
    if layout == "T":
        return values.transpose(-1, -2).contiguous().to(dev).transpose(-1, -2)
    if layout == "CL":
        return values.contiguous(memory_format=torch.channels_last).to(dev, copy=True)
    if layout == "step":
        return torch.stack([values, torch.zeros_like(values)], 1).flatten(0, 1).to(dev)[::2]
    if layout == "offset":
        flat = torch.cat([torch.zeros(3, dtype=values.dtype), values.reshape(-1)])
        return flat.to(dev)[3:].view(values.shape)
    return values.to(dev, copy=True)


def apply_ops(t, ops):
    for name, a in ops:
        if name == "step":
            dim, step = a
            t = t[(slice(None),) * dim + (slice(None, None, step),)]
        else:
            t = getattr(t, name)(*a)
    return t


class Missing(Exception):
    """A reference to a result its step did not produce (the step raised)."""


class Env:
    def __init__(self, prog, dev, upcast=False, widen=False):
        self.dev, self.upcast = dev, upcast
        # a wider computation of the program: its new float and half tensors (outs) are float64,
        # as its inputs are
        self.widen = widen
        self.inputs = []
        for values, layout, rg in prog.inputs:
            # A copy: a layout that needs no copy would leave the input a view of the program's
            # values, which an in-place step (and its autograd history) would then change.
            t = place(values.detach().clone(), layout, dev)
            if rg:
                t.requires_grad_(True)
            self.inputs.append(t)
        self.results = {}
        # the bytes given to uninitialised storages after each step (sync_storage), by
        # (step, "result", key) or (step, "operand", index): a rerun of the program gives them again
        self.synced = {}

    def get(self, ref):
        if isinstance(ref, In):
            return self.inputs[ref.k]
        if isinstance(ref, Res):
            if (ref.n, ref.j) not in self.results:
                raise Missing(ref)
            return self.results[(ref.n, ref.j)]
        if isinstance(ref, View):
            return apply_ops(self.get(ref.base), ref.ops)
        if isinstance(ref, Zero):
            return torch.tensor(ref.value, dtype=ref.dtype,
                                device=self.dev if ref.on_device else "cpu")
        if isinstance(ref, New):
            dtype = torch.float64 if getattr(self, "widen", False) and ref.dtype in (
                torch.float32, torch.float16) else ref.dtype
            t = torch.full(ref.shape, ref.fill, dtype=dtype, device=self.dev)
            return apply_ops(t, ref.ops)
        if isinstance(ref, Device):
            return torch.device(self.dev)
        if isinstance(ref, TList):
            return [self.get(r) for r in ref.items]
        return ref

    def args(self, step):
        args = [self.get(a) for a in step.args]
        kwargs = {k: self.get(v) for k, v in step.kwargs}
        if self.upcast:
            # outputs contiguous: the reference must not share a fault of the CPU's strided writes
            args = [_up(a) for a in args]
            kwargs = {k: _up(v).contiguous() if isinstance(v, torch.Tensor) else _up(v)
                      for k, v in kwargs.items()}
        return args, kwargs


def _up(a):
    """A float64 copy of a float32 or half tensor (the CPU's accurate reference of a step)."""
    if isinstance(a, list):
        return [_up(x) for x in a]
    if isinstance(a, torch.Tensor) and a.dtype in (torch.float32, torch.float16):
        return a.detach().double()
    if isinstance(a, torch.Tensor):
        return a.detach().clone()
    return a


def _cpu_convolution_backward(grad, inp, weight, *args, skipping=False):
    """The CPU's convolution_backward (the same arguments), whose oneDNN weight and bias gradients
    of a transposed convolution of a non-contiguous float32 operand (one kernel computes both)
    write past their buffer (a heap corruption that aborts the process later): there those two
    come from the same kernel run on contiguous copies (the same sums; the input's gradient keeps
    the layout's own kernel). Whether the kernel multiplies the terms that meet the cropped
    border (an infinity's NaN) or skips them depends on the layout: `skipping` gives the weight
    gradient as a kernel that skips them does."""
    *rest, mask = args
    if not _relaid_weight_gradients(grad, inp, weight, rest[4], mask):
        return aten.convolution_backward(grad, inp, weight, *rest, mask)
    dx = aten.convolution_backward(grad, inp, weight, *rest, [mask[0], False, False])[0] \
        if mask[0] else None
    operands = (grad, inp, weight)
    copies = tuple(t.contiguous() for t in operands)
    with _saved_as(copies, operands):
        _, dw, db = aten.convolution_backward(*copies, *rest, [False, mask[1], mask[2]])
    if skipping and dw is not None and bool(torch.isnan(dw).any()):
        step = Step("convolution_backward_overrideable",
                    (grad.detach(), inp.detach(), weight.detach(), *rest[1:],
                     [False, True, False]))
        ref = _float_convolution_ref(step, _CPU_ENV)
        if isinstance(ref, list) and len(ref) > 1 and isinstance(ref[1], torch.Tensor) \
                and ref[1].shape == dw.shape:
            dw = torch.where(torch.isnan(dw) & ~torch.isnan(ref[1]), ref[1].to(dw.dtype), dw)
    return dx, dw, db


@contextlib.contextmanager
def _saved_as(copies, originals):
    """Autograd saves the copies in place of the originals, whose in-place changes it then checks
    as it would for the originals themselves (its own check is off for saved tensors under hooks):
    a gradient through them is refused as the CPU's own node refuses it."""
    origin = {c._cdata: o for c, o in zip(copies, originals)}

    def pack(t):
        o = origin.get(t._cdata)
        return t, o, None if o is None else o._version

    def unpack(packed):
        t, o, version = packed
        if o is not None and o._version != version:
            raise RuntimeError(
                "one of the variables needed for gradient computation has been modified by an "
                f"inplace operation: [{o.type()} {list(o.shape)}] is at version {o._version}; "
                f"expected version {version} instead.")
        return t

    with torch.autograd.graph.saved_tensors_hooks(pack, unpack):
        yield


def _transposes(prog):
    """Whether a step of prog is a transposed convolution (or its gradient)."""
    return any(op_family(st.op) in CONVOLUTIONS
               and ((len(st.args) > 6 and st.args[6] is True) or ("transposed", True) in st.kwargs)
               for st in prog.steps)


def _relaid_weight_gradients(grad, inp, weight, transposed, mask):
    """Whether _cpu_convolution_backward takes the weight and bias gradients from contiguous
    copies. float32 only: half operands take another oneDNN kernel, which stays within its buffer
    (the faulty configuration crashes the process in float32, not in half)."""
    return bool(transposed and (mask[1] or mask[2]) and torch._C._get_mkldnn_enabled()
                and any(t.dtype == torch.float32 for t in (grad, inp, weight))
                and not all(t.is_contiguous() for t in (grad, inp, weight)))


class _SafeCpuConvolution(TorchDispatchMode):
    """Runs the CPU's convolution gradients in autograd through _cpu_convolution_backward."""

    def __init__(self, skipping=False):
        super().__init__()
        self.skipping = skipping
        self.relaid = False  # whether a gradient came from contiguous copies

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        if func is aten.convolution_backward.default and not kwargs and len(args) == 11 \
                and all(isinstance(t, torch.Tensor) and t.device.type == "cpu" for t in args[:3]):
            self.relaid |= _relaid_weight_gradients(*args[:3], args[7], args[10])
            return _cpu_convolution_backward(*args, skipping=self.skipping)
        return func(*args, **(kwargs or {}))


# CPU references of overloads whose CPU form is another overload.
def _conv_ref(inp, weight, bias, stride, padding, dilation, transposed, output_padding, groups):
    return aten.convolution(inp, weight, bias, stride, padding, dilation, transposed,
                            output_padding, groups)


def _conv_bwd_ref(grad, inp, weight, stride, padding, dilation, transposed, output_padding, groups,
                  output_mask):
    return _cpu_convolution_backward(grad, inp, weight, [weight.shape[1] * groups if transposed
                                                         else weight.shape[0]],
                                     stride, padding, dilation, transposed, output_padding, groups,
                                     output_mask)


CPU_FORM = {"convolution_overrideable": _conv_ref,
            "convolution_backward_overrideable": _conv_bwd_ref}


# The custom operators' meaning, computed in float64 on the host and rounded to the result's
# dtype (the device computes half in float: the float64 value rounded once is its answer).
def _floating(name, x):
    if not x.is_floating_point():
        raise NotImplementedError(f'"{name}" not implemented for \'{x.dtype}\'')


def _nyx_fast_gelu(x):
    """The tanh form of GELU: the framework's (its dtypes and refusals; its float64 form is the
    wider reference)."""
    _floating("fast_gelu", x)
    return aten.gelu(x, approximate="tanh")


def _nyx_fast_gelu_backward(grad, x):
    """The derivative of the tanh form of GELU: the framework's gelu_backward of that form."""
    if grad.shape != x.shape:
        raise RuntimeError("fast_gelu_backward grad and self sizes differ")
    return aten.gelu_backward(grad, x, approximate="tanh")


def _nyx_silu_and_mul(x):
    if x.dim() < 1:
        raise RuntimeError("silu_and_mul: expected a tensor with at least one dimension")
    _floating("silu_and_mul", x)
    if x.shape[-1] % 2:
        raise RuntimeError("silu_and_mul: the last dimension must be even")
    h = x.shape[-1] // 2

    def values():
        v = x.double()
        return (torch.nn.functional.silu(v[..., :h]) * v[..., h:]).to(x.dtype)
    return _with_native_history(values, lambda: _native_silu_and_mul(x), x)


def _native_silu_and_mul(x):
    """silu_and_mul as the framework's operators compute it in x's dtype (half in float, rounded
    once, as the device's)."""
    h = x.shape[-1] // 2
    w = x.float() if x.dtype == torch.float16 else x
    return (torch.nn.functional.silu(w[..., :h]) * w[..., h:]).to(x.dtype)


def _nyx_broadcast(x, size):
    return x.expand(size).clone(memory_format=torch.contiguous_format)


def _nyx_broadcast_out(x, size, *, out):
    """Writes self broadcast to out's own shape, whatever size says. (The custom out= forms
    record no gradient.)"""
    with torch.no_grad():
        return out.copy_(x.expand(out.shape))


def _nyx_dtype_cast(x, dtype):
    return x.to(dtype, copy=True)


def _nyx_dtype_cast_backward(grad, dtype):
    """The gradient cast to dtype; it marks the gradient it is given as requiring grad (which
    refuses an integer one). A cast differentiates as one: its result has a history where the
    gradient required grad before the call (the mark comes after the autograd's look)."""
    recorded = grad.requires_grad
    grad.requires_grad_(True)
    with torch.set_grad_enabled(recorded and torch.is_grad_enabled()):
        return grad.to(dtype, copy=True)


def _nyx_gemm(a, b, bias):
    if a.dim() < 2 or b.dim() < 2 or a.shape[-1] != b.shape[-2]:
        raise RuntimeError("mira_gemm fail, invalid tensor size")
    def values():
        if a.dtype == torch.float64:  # (long double: products and sums past float64's range)
            return _long_matmul(a, b.double(), None if bias is None else bias.double())
        r = a.double() @ b.double()
        return (r if bias is None else r + bias.double()).to(a.dtype)
    return _with_native_history(values, lambda: _native_gemm(a, b, bias), a, b, bias)


def _native_gemm(a, b, bias):
    product = torch.matmul(a, b)
    return product if bias is None else torch.add(product, bias)


def _nyx_gemm_out(a, b, bias, *, out):
    with torch.no_grad():
        r = _nyx_gemm(a, b, bias)
        return out.resize_(r.shape).copy_(r)


class _ValuesOf(torch.autograd.Function):
    """`values`, with the gradient of `plain` (the same function computed another way)."""

    @staticmethod
    def forward(ctx, plain, values):
        return values.clone()

    @staticmethod
    def backward(ctx, grad):
        return grad, None


def _with_native_history(values, native, *operands):
    """The reference's values (`values()`), with the autograd history of `native()` where a
    gradient is wanted: the framework's operators of the same meaning on the operands
    themselves, which the device's autograd runs then (their refusals too). They save the
    operands as the device's do, so that an in-place change of one before backward raises on
    both sides (a float64 copy would hide it)."""
    if not torch.is_grad_enabled() or not any(
            isinstance(t, torch.Tensor) and t.requires_grad for t in operands):
        with torch.no_grad():
            return values()
    plain = native()
    with torch.no_grad():
        # (where the float64 form refuses and the framework's form in the dtype runs, a float
        # transposed convolution's empty output, the reference refuses as the device does)
        v = values()
    return _ValuesOf.apply(plain, v)


def _products_over_operands(native, conv, x, w, bias):
    """conv(x, w) + bias in float64 as a sum of the products of the operands' elements alone (a
    padding is no operand: nothing meets it): the finite products summed, and the element NaN
    where a product is NaN (NaN, or an infinity times 0) or infinite products of both signs
    meet, else the infinity of its infinite products; rounded to x's dtype, with the history of
    `native()`."""
    return _with_native_history(lambda: _products_of_elements(
        conv, x.detach(), w.detach(), bias).to(x.dtype), native, x, w, bias)


def _products_of_elements(conv, x, w, bias):
    wide = x.dtype == torch.float64
    x, w = x.double(), w.double()
    fin = lambda t: torch.where(torch.isfinite(t), t, 0.0)  # noqa: E731
    count = lambda a, b: conv(a.double(), b.double())  # noqa: E731
    r = conv(fin(x), fin(w))
    if wide and _may_pass(x, w, bias):
        # float64 products and sums that pass the range where the exact sum does not: the pairs
        # of the operands' magnitude bands, scaled, summed in long double
        parts = [(k + j, conv(a, b)) for k, a in _magnitude_bands(fin(x)).items()
                 for j, b in _magnitude_bands(fin(w)).items()]
        if bias is not None:
            parts += [(k, b.reshape(1, -1, 1, 1).expand(r.shape))
                      for k, b in _magnitude_bands(fin(bias.double())).items()]
        bias = None if bias is None else torch.where(torch.isfinite(bias), 0.0, bias)
        r = _sum_from_largest(parts) if parts else r
    nan = count(torch.isnan(x), torch.ones_like(w)) + count(torch.ones_like(x), torch.isnan(w)) \
        + count(torch.isinf(x), w == 0) + count(x == 0, torch.isinf(w))
    pos = count(x == math.inf, w > 0) + count(x == -math.inf, w < 0) \
        + count(x > 0, w == math.inf) + count(x < 0, w == -math.inf)
    neg = count(x == math.inf, w < 0) + count(x == -math.inf, w > 0) \
        + count(x > 0, w == -math.inf) + count(x < 0, w == math.inf)
    if bias is not None:
        b = bias.double().reshape(1, -1, 1, 1)
        r = r + fin(b)
        nan, pos, neg = nan + torch.isnan(b), pos + (b == math.inf), neg + (b == -math.inf)
    r = torch.where(pos > 0, math.inf, torch.where(neg > 0, -math.inf, r))
    return torch.where((nan > 0) | ((pos > 0) & (neg > 0)), math.nan, r)


def _may_pass(x, w, bias):
    """Whether a float64 sum of the products of x's and w's elements (and bias) may pass the
    range: the largest magnitudes' product times the number of terms, and bias's, reach it."""
    def top(t):
        t = t[torch.isfinite(t)] if t is not None else None
        return float(t.abs().max()) if t is not None and t.numel() else 0.0
    return top(x) * top(w) * max(x.numel(), w.numel()) + top(bias) >= 2.0 ** 1000


def _nyx_conv2d(x, w, bias, stride, padding, dilation, groups):
    if w.dtype != x.dtype:
        raise RuntimeError("expected scalar type")
    pad = [padding] * 2 if isinstance(padding, int) else list(padding)
    native = lambda: _native_conv2d(x, w, bias, stride, padding, dilation, groups)  # noqa: E731
    if len(pad) == 2 and min(pad) >= 0:
        # The device multiplies its padding's zeros as image values: here they are operand
        # elements too, so that an infinity meeting them gives NaN on both sides.
        padded = torch.nn.functional.pad(x.detach(), (pad[1], pad[1], pad[0], pad[0]))
        return _with_native_history(lambda: _products_of_elements(
            lambda a, b: torch.nn.functional.conv2d(a, b, None, stride, 0, dilation, groups),
            padded, w.detach(), bias).to(x.dtype), native, x, w, bias)
    return _products_over_operands(native, lambda a, b: torch.nn.functional.conv2d(
        a, b, None, stride, padding, dilation, groups), x, w, bias)


def _native_conv2d(x, w, bias, stride, padding, dilation, groups):
    return torch.nn.functional.conv2d(x, w, bias, stride, padding, dilation, groups)


def _native_conv_transpose2d(x, w, bias, padding, output_padding, stride, dilation, groups):
    return torch.nn.functional.conv_transpose2d(x, w, bias, stride, padding, output_padding,
                                                groups, dilation)


def _nyx_conv2d_out(x, w, bias, stride, padding, dilation, groups, *, out):
    """Into an out= of the result's own shape (it is not resized)."""
    with torch.no_grad():
        r = _nyx_conv2d(x, w, bias, stride, padding, dilation, groups)
        if tuple(out.shape) != tuple(r.shape):
            raise RuntimeError("mira_conv2d_out expects out of the result's sizes")
        return out.copy_(r)


def _nyx_conv_transpose2d(x, w, bias, padding, output_padding, stride, dilation, groups):
    if w.dtype != x.dtype:
        raise RuntimeError("expected scalar type")
    return _products_over_operands(
        lambda: _native_conv_transpose2d(x, w, bias, padding, output_padding, stride, dilation,
                                         groups),
        lambda a, b: torch.nn.functional.conv_transpose2d(
            a, b, None, stride, padding, output_padding, groups, dilation), x, w, bias)


NYX_REFERENCE = {
    "fast_gelu": _nyx_fast_gelu, "fast_gelu_backward": _nyx_fast_gelu_backward,
    "silu_and_mul": _nyx_silu_and_mul, "mira_broadcast": _nyx_broadcast,
    "mira_broadcast.out": _nyx_broadcast_out, "mira_dtype_cast": _nyx_dtype_cast,
    "mira_dtype_cast_backward": _nyx_dtype_cast_backward, "mira_gemm": _nyx_gemm,
    "mira_gemm.out": _nyx_gemm_out, "mira_conv2d": _nyx_conv2d,
    "mira_conv2d.out": _nyx_conv2d_out, "mira_conv_transpose2d": _nyx_conv_transpose2d,
}
CPU_FORM.update(NYX_REFERENCE)
# The custom operators' meaning as the framework's own operators compute it in the operands'
# dtype (the device's autograd runs these): what the CPU's native ops give, beside the float64
# reference, for the range rule (_native_range_edge). Their out= forms take the same operands.
NATIVE_FORM = {"silu_and_mul": _native_silu_and_mul, "mira_gemm": _native_gemm,
               "mira_conv2d": _native_conv2d, "mira_conv_transpose2d": _native_conv_transpose2d}


def call(name, env, upcast=False):
    fn = CPU_FORM.get(name) if env.dev == "cpu" else None
    return fn or resolve(name)


def run_step(step, env):
    """(args, kwargs, result, exception). A failure to build the operands (a view that the
    operand's shape does not allow) counts as the step's exception."""
    try:
        args, kwargs = env.args(step)
    except Missing:
        raise
    except Exception as e:  # noqa: BLE001
        return [], {}, None, e
    fn = call(step.op, env)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = fn(*args, **kwargs)
        return args, kwargs, res, None
    except Exception as e:  # noqa: BLE001  (the kind is compared)
        return args, kwargs, None, e


def store(env, n, res):
    if isinstance(res, torch.Tensor):
        env.results[(n, 0)] = res
    elif isinstance(res, (tuple, list)):
        for j, r in enumerate(res):
            if isinstance(r, torch.Tensor):
                env.results[(n, j)] = r


# ----------------------------------------------------------------------------------------------
# Comparison

EPS = {torch.float16: 2.0 ** -10, torch.float32: 2.0 ** -23, torch.float64: 2.0 ** -52}
TINY = {torch.float16: 6e-8, torch.float32: 1.5e-45, torch.float64: 5e-324}


def tolerance(name, dtype):
    fam = op_family(name)
    eps = EPS[dtype]
    if fam == "<backward>":  # gradients chain several reductions
        return {torch.float16: 1e-2, torch.float32: 1e-3, torch.float64: 1e-9}[dtype]
    if fam in REDUCING:
        return {torch.float16: 4e-3, torch.float32: 2e-5, torch.float64: 1e-12}[dtype]
    # Element-wise: a few ulp of float for half (computed in float, rounded once), some tens of ulp
    # for the transcendental functions in float and double.
    return {torch.float16: 2 * eps, torch.float32: 64 * eps, torch.float64: 64 * eps}[dtype]


def computed_in(step, args, kwargs):
    """The dtype a step computes in, for an out= of a wider dtype: its tensor operands' promoted
    dtype other than the out= ones (float32 for integer operands); None where a dtype argument or
    no operand says."""
    try:
        sch = resolve(step.op)._schema.arguments
    except (AttributeError, RuntimeError):
        return None
    if any(a.name == "dtype" for a in sch):
        return None
    outs = {a.name for a in sch if a.is_out}
    dt = None
    for t in tensors_of(args, {k: v for k, v in kwargs.items() if k not in outs}):
        dt = t.dtype if dt is None else torch.promote_types(dt, t.dtype)
    if dt is None:
        return None
    return dt if dt.is_floating_point else torch.float32


def range_edge(c, ref, terms, dtype):
    """Where an element reaches the dtype's range, as a mask over c: the CPU's result or the wider
    reference passes or touches it (an infinity the other does not share, NaN the other does not
    share, a finite value at or past the dtype's largest), or the magnitudes of the terms summed or
    multiplied into it pass it. There the CPU's answer depends on its kernel's order and is no
    contract: the device may give any non-finite value, or the exact one. Elsewhere NaN and
    infinities propagate as the CPU's do."""
    top = torch.finfo(dtype).max
    c64 = c.double()
    edge = torch.isfinite(c64) & (c64.abs() >= top)
    if isinstance(ref, torch.Tensor) and ref.shape == c.shape:
        r = ref.detach().double()
        edge |= (torch.isfinite(r) & (r.abs() >= top)) | (torch.isfinite(r) != torch.isfinite(c64))
        edge |= torch.isnan(r) != torch.isnan(c64)
        edge |= torch.isinf(r) & torch.isinf(c64) & (r != c64)
    if isinstance(terms, torch.Tensor) and terms.shape == c.shape:
        edge |= ~(terms.double() < top)  # (an infinite or NaN magnitude passes it too)
    return edge


def compare_tensor(c, d, name, ref=None, values=True, signed_zero=True, computed=None, terms=None,
                   touched=None, rounding=None):
    """None when the device tensor d matches the CPU tensor c; otherwise what differs. Each element
    is judged on its own: within the dtype's rounding of its own magnitude and, for a sum, of the
    magnitudes of its own terms (`terms`, element by element: a row's, never the whole tensor's).
    A result computed in a narrower dtype than its own gets that dtype's tolerance. Where the
    element reaches the range (range_edge, and `touched`: the other places the step's own rule
    finds, an infinite operand of a sum of products meeting a zero the CPU's kernel skips, or
    terms and a composed form that reach the range), any non-finite value or the exact value
    (`ref`, the wider computation, else the CPU's) passes. `rounding`, where the step's own rule
    gives it: how far the rounding of each element's terms may move it (absolute, element by
    element), in place of the dtype's tolerance of its terms."""
    if not isinstance(d, torch.Tensor):
        return f"device gave {type(d).__name__}, CPU a tensor"
    if c.dtype != d.dtype:
        return f"dtype {d.dtype} (CPU {c.dtype})"
    if c.shape != d.shape:
        return f"shape {tuple(d.shape)} (CPU {tuple(c.shape)})"
    if not values or c.numel() == 0:
        return None
    c = c.detach()
    d = d.detach().cpu()
    if not c.is_floating_point():
        if torch.equal(c, d):
            return None
        bad = (c != d).nonzero()[:4].tolist()
        return f"values differ at {bad}: device {[d[tuple(i)].item() for i in bad]}, " \
               f"CPU {[c[tuple(i)].item() for i in bad]}"
    c64, d64 = c.double(), d.double()
    tdt = computed if computed in EPS and EPS[computed] > EPS[c.dtype] else c.dtype
    rtol = tolerance(name, tdt)
    # Activations of large negative inputs end in a cancellation (1 + tanh, x * sigmoid): their
    # results there are noise far below the inputs' ulp.
    atol = TINY[tdt] if op_family(name) not in SMOOTH else EPS[tdt] * 1e-7
    r = ref.detach().double() if isinstance(ref, torch.Tensor) and ref.shape == c.shape else None
    t = terms.detach().double().nan_to_num(0, 0, 0) \
        if isinstance(terms, torch.Tensor) and terms.shape == c.shape else 0.0
    spread = rtol * t
    if isinstance(rounding, torch.Tensor) and rounding.shape == c.shape:
        spread = rounding.detach().double().nan_to_num(0, 0, 0)
    same = (torch.isnan(c64) & torch.isnan(d64)) | (c64 == d64)
    fin = torch.isfinite(c64) & torch.isfinite(d64)
    ok = same | (fin & ((d64 - c64).abs() <= atol + rtol * c64.abs() + spread))
    if r is not None:
        # The device nearer the exact value than the CPU (whose float rounds an intermediate).
        ok |= fin & torch.isfinite(r) & (
            (d64 - r).abs() <= 2 * (c64 - r).abs() + atol + rtol * r.abs() + spread)
    if not ok.all():
        edge = range_edge(c, ref if r is not None else None, terms, tdt)
        if isinstance(touched, torch.Tensor) and touched.shape == c.shape:
            edge |= touched
        # (the exact value as an order of the sum in the dtype gives it: within the rounding of
        # its terms where the dtype holds them)
        exact = r.to(c.dtype).double() if r is not None else c64
        spread = torch.where(t < torch.finfo(tdt).max, spread, 0.0) \
            if isinstance(t, torch.Tensor) else spread
        ok |= edge & (~torch.isfinite(d64) | (d64 == exact) | (
            torch.isfinite(d64) & torch.isfinite(exact)
            & ((d64 - exact).abs() <= atol + rtol * exact.abs() + spread)))
    bad = ~ok
    what = "NaN" if (torch.isnan(c64) != torch.isnan(d64))[bad].any() else \
        "infinity" if (torch.isinf(c64) != torch.isinf(d64))[bad].any() else "values"
    if signed_zero and op_family(name) not in REDUCING | ZERO_TIES and not bad.any():
        bad |= (c64 == 0) & (d64 == 0) & (torch.signbit(c64) != torch.signbit(d64))
        what = "signed zero"
    if not bad.any():
        return None
    idx = bad.nonzero()[:4].tolist()
    return f"{what} differ at {idx}: device {[d[tuple(i)].item() for i in idx]}, " \
           f"CPU {[c[tuple(i)].item() for i in idx]}"


def random_check(step, d, cargs):
    """What a random operator's result must satisfy whatever its stream: its bounds."""
    fam = op_family(step.op)
    v = d.detach().cpu()
    if v.numel() == 0:
        return None
    if fam == "randperm":
        n = _arg(step, cargs, "n", v.numel())
        if not torch.equal(v.double().sort()[0], torch.arange(n, dtype=torch.float64)):
            return f"not a permutation of 0..{n - 1}: {v[:8].tolist()}"
        return None
    if not v.is_floating_point():
        return None
    v = v.double()
    if fam == "uniform":
        lo, hi = (float(torch.tensor(_arg(step, cargs, k, dflt), dtype=torch.float64).to(d.dtype))
                  for k, dflt in (("from", 0.0), ("to", 1.0)))
        bad = ~((v >= lo) & (v <= hi))
    elif fam == "exponential":
        bad = ~(v >= 0)
    else:
        return None
    if bad.any():
        return f"out of bounds: {v[bad][:4].tolist()}"
    return None


def _gelu_backward_terms(step, cargs, c):
    """The magnitudes of the two terms of GELU's derivative, g * cdf(x) and g * x * pdf(x), which
    cancel where the derivative crosses zero (x near -0.75) and in the negative tail: a fused
    multiply-add there moves the result by an ulp of the terms. The tanh form (and the custom
    fast_gelu_backward) computes them as 0.5 (1 + tanh(u)) and 0.5 x (1 - tanh(u)^2) u': the sums
    inside carry an ulp of 1 and of tanh(u)^2, which in the tails is all of the result (at
    x = -7.2 the CPU's float64 gives -1.5e-15 and the device 0 where the exact value is -1.0e-15,
    both within an ulp of the terms, 1.5e-15).
    (An integer gradient is taken in the input's floating dtype.)"""
    tanh_form = op_family(step.op) == "fast_gelu_backward" or \
        _arg(step, cargs, "approximate", "none") == "tanh"
    grad_name = "grad" if op_family(step.op) == "fast_gelu_backward" else "grad_output"
    g, x = (_arg(step, cargs, n, None) for n in (grad_name, "self"))
    if not _gelu_backward_operands(g, x):
        return None
    try:
        x64 = x.detach().cpu().double()
        if tanh_form:
            t = torch.tanh(_gelu_tanh_u(x64, torch)).abs()
            du = math.sqrt(2 / math.pi) * (1 + 3 * 0.044715 * x64 * x64)
            terms = 0.5 * (1 + t) + 0.5 * x64.abs() * (1 + t * t) * du
        else:
            pdf = torch.exp(-x64 * x64 / 2) / math.sqrt(2 * math.pi)
            terms = torch.special.ndtr(x64) + x64.abs() * pdf
        t = g.detach().cpu().double().abs() * terms
        return t.nan_to_num(0, 0, 0).expand(c.shape)
    except RuntimeError:  # shapes that do not broadcast: the step refused
        return None


def _gelu_backward_operands(g, x):
    """GELU's gradient of a floating input x and a floating or integer gradient g."""
    return isinstance(g, torch.Tensor) and isinstance(x, torch.Tensor) and x.is_floating_point() \
        and not g.is_complex() and g.dtype != torch.bool


def _gelu_tanh_u(w, numpy):
    """The tanh form's u = sqrt(2 / pi) (x + 0.044715 x^3), with the constants as float64 holds
    them, for long double x (or, with torch for numpy, a float64 tensor)."""
    if numpy is torch:
        return math.sqrt(2 / math.pi) * (w + 0.044715 * w ** 3)
    return numpy.longdouble(math.sqrt(2 / math.pi)) * (w + numpy.longdouble(0.044715) * w ** 3)


def _gelu_backward_ref(step, env):
    """GELU's derivative of a float64 gradient: the exact form's through erfc; the tanh form's in
    long double without the cancellation of 1 + tanh(u) and 1 - tanh(u)^2 (1e-14 of the result
    at x = -3, different between the CPU's tanh and others): with e = exp(-2 u),
    0.5 (1 + tanh(u)) = 1 / (1 + e) and sech(u)^2 = 4 e / (1 + e)^2. None otherwise."""
    if op_family(step.op) != "gelu_backward":
        return None
    try:
        import numpy
        args = env.args(step)[0]
        g, x = (_arg(step, args, n, None) for n in ("grad_output", "self"))
        if not _gelu_backward_operands(g, x) or torch.float64 not in (g.dtype, x.dtype):
            return None
        shape = torch.broadcast_shapes(g.shape, x.shape)
        # (copies: numpy's view of a tensor leaves its storage unresizable)
        w = x.detach().cpu().double().expand(shape).clone().numpy().astype(numpy.longdouble)
        gw = g.detach().cpu().double().expand(shape).clone().numpy().astype(numpy.longdouble)
        if _arg(step, args, "approximate", "none") != "tanh":
            # the exact form's cdf(x) + x pdf(x), the cdf through erfc (0.5 (1 + erf) cancels
            # below 0: 1e-13 of the result at x = -4)
            x64 = x.detach().cpu().double().expand(shape)
            cdf = (0.5 * torch.erfc(-x64 / math.sqrt(2))).numpy().astype(numpy.longdouble)
            with numpy.errstate(all="ignore"):
                pdf = numpy.exp(-w * w / 2) / numpy.sqrt(2 * numpy.longdouble(math.pi))
                r = gw * numpy.where(numpy.isinf(w), cdf, cdf + w * pdf)
            return torch.from_numpy(numpy.asarray(r, dtype=numpy.float64))
        with numpy.errstate(all="ignore"):
            e = numpy.exp(-2 * _gelu_tanh_u(w, numpy))
            inner = numpy.longdouble(math.sqrt(2 / math.pi)) * (
                1 + 3 * numpy.longdouble(0.044715) * w * w)
            r = gw * (1 / (1 + e) + w * inner * 2 * e / ((1 + e) * (1 + e)))
        # (past the range of e at a finite x, its limit 0)
        r = numpy.where(numpy.isinf(e) & numpy.isfinite(w), gw * 0, r)
        return torch.from_numpy(numpy.asarray(r, dtype=numpy.float64))
    except Exception:  # noqa: BLE001  (operands that do not broadcast: the step refused)
        return None


def _batch_norm_backward_terms(step, cargs, c):
    """For batch norm's input gradient in training, (g - sum(g) / n - (x - mean) * sum((x - mean)
    * g) * r^2 / n) * r * weight: the magnitudes of its terms, weighted as layer norm's
    (_layer_norm_backward_terms) so that the comparison allows 2 ulp of them. An output gradient
    of -FLT_MAX: the terms are 1e38 and their float roundings leave 1e34 where the exact
    gradient is 0 (the CPU's float sums pass the range). Taken in long double: float64 terms of
    DBL_MAX (a channel of them, whose exact mean is DBL_MAX) bound a rounding of about 1e293, an
    infinity only where that passes the range; 0 where an operand is not finite. None outside
    training."""
    import numpy
    g, x, w, sm, si, train = (_arg(step, cargs, n, None) for n in (
        "grad_out", "input", "weight", "save_mean", "save_invstd", "train"))
    if train is not True or not all(isinstance(t, torch.Tensor) for t in (g, x, sm, si)) \
            or c.dtype not in EPS or x.dim() < 2 or c.shape != x.shape or g.shape != x.shape \
            or sm.numel() != x.shape[1] or si.numel() != x.shape[1]:
        return None
    sh = [1, x.shape[1]] + [1] * (x.dim() - 2)
    # (copies: numpy's view of a tensor leaves its storage unresizable)
    f = lambda t: t.detach().cpu().double().clone().numpy().astype(numpy.longdouble)  # noqa: E731
    dims = tuple(d for d in range(x.dim()) if d != 1)
    n = max(1, x.numel() // x.shape[1])
    with numpy.errstate(all="ignore"):
        r = numpy.abs(f(si).reshape(sh))
        gv, xmu = f(g), f(x) - f(sm).reshape(sh)
        wv = numpy.abs(f(w).reshape(sh)) if isinstance(w, torch.Tensor) else 1.0
        a = numpy.abs(gv).sum(axis=dims, keepdims=True) / n
        b = numpy.abs(xmu * gv).sum(axis=dims, keepdims=True) / n
        t = (numpy.abs(gv) + a + numpy.abs(xmu) * b * r * r) * r * wv
        t = numpy.where(numpy.isfinite(t), t, 0) * (2 * EPS[c.dtype] / tolerance(step.op, c.dtype))
        t = numpy.asarray(t, dtype=numpy.float64)
    return torch.from_numpy(t).nan_to_num(0)


def _batch_norm_weight_gradient_terms(step, cargs, c):
    """For batch norm's weight gradient, a channel's sum of dy * (x - mean) * invstd (the saved
    statistics in training, the running ones in eval mode): the magnitudes of its terms, weighted
    so that the comparison allows 2 ulp of them. dy of FLT_MAX beside x of 1e30 and -1e30: terms of
    3e68 that cancel exactly, leaving -5e39 (-inf in float), which the float64 computation rounds
    to 0 and the CPU's float sums to NaN. Taken in long double: a channel of float64 dy of DBL_MAX
    has terms whose sum (4e309) passes float64's range, and bounds a rounding of about 1e294 (an
    infinity only where that passes the range); 0 where an operand is not finite. None where the
    operands do not fit."""
    import numpy
    g, x, rm, rv, sm, si, train, eps = (_arg(step, cargs, n, None) for n in (
        "grad_out", "input", "running_mean", "running_var", "save_mean", "save_invstd", "train",
        "eps"))
    if not isinstance(g, torch.Tensor) or not isinstance(x, torch.Tensor) or c.dtype not in EPS \
            or x.dim() < 2 or g.shape != x.shape or c.shape != (x.shape[1],):
        return None
    if train:
        mean, invstd = sm, si
    elif isinstance(rv, torch.Tensor) and isinstance(eps, float):
        mean, invstd = rm, 1 / torch.sqrt(rv.detach().cpu().double() + eps)
    else:
        return None
    if not all(isinstance(t, torch.Tensor) and t.numel() == x.shape[1] for t in (mean, invstd)):
        return None
    sh = [1, x.shape[1]] + [1] * (x.dim() - 2)
    # (copies: numpy's view of a tensor leaves its storage unresizable)
    f = lambda t: t.detach().cpu().double().clone().numpy().astype(numpy.longdouble)  # noqa: E731
    with numpy.errstate(all="ignore"):
        t = numpy.abs(f(g) * (f(x) - f(mean).reshape(sh)) * f(invstd).reshape(sh))
        t = t.sum(axis=tuple(d for d in range(x.dim()) if d != 1))
        t = numpy.where(numpy.isfinite(t), t, 0) * (2 * EPS[c.dtype] / tolerance(step.op, c.dtype))
        t = numpy.asarray(t, dtype=numpy.float64)
    return torch.from_numpy(t).reshape(c.shape).nan_to_num(0)


def _layer_norm_backward_terms(step, cargs, c):
    """For layer norm's input gradient: the magnitudes of the terms that cancel in it, both in
    rstd / N * (N * g - sum(g) - xhat * sum(g * xhat)) and in a * g + b * x + c (g = dy * weight,
    b and c from the row's sums), the larger of the two, weighted so that the comparison allows 2
    ulp of them: with terms of 1e6 giving 10, the order of the sums and of the products moves
    the result by a tenth on either side. Where those of the second form reach the dtype's range
    (the range rule's places: _layer_norm_backward_past_range), the first form's alone: the
    rounding of the exact value the device may give there. A step refused gives None; terms of
    operands that are not finite give 0 (no allowance)."""
    ops = _layer_norm_operands(step, cargs, c, part=0)
    if ops is None:
        return None
    try:
        t = _layer_norm_input_magnitudes(ops, torch.finfo(c.dtype).max)
    except RuntimeError:
        return None
    return (t * (2 * EPS[c.dtype] / tolerance(step.op, c.dtype))).reshape(c.shape)


def _layer_norm_backward_past_range(step, cargs, c):
    """Where the terms of layer norm's input gradient, in either form, reach the dtype's range
    (sum(g * x) of x = FLT_MAX: the CPU's form gives NaN, or noise), as a mask over c; None where
    the operands do not fit."""
    ops = _layer_norm_operands(step, cargs, c, part=0)
    if ops is None:
        return None
    try:
        t = _layer_norm_input_magnitudes(ops, which=3)
    except RuntimeError:
        return None
    return (t >= torch.finfo(c.dtype).max).reshape(c.shape)


def _layer_norm_input_magnitudes(ops, top=math.inf, which=0):
    """_layer_norm_backward_magnitudes' of the input gradient (with `top`; `which`: 0, its terms,
    3, the magnitudes they reach), 0 where NaN. Terms past float64's range (dy * w of 1e311,
    whose residue may still be finite) are bounded from dy and w scaled by powers of two (they
    are linear in each), and rescaled: infinite where that bound passes the range (DBL_MAX *
    DBL_MAX: the result is noise there)."""
    dy, x, n, mean, rstd, w = ops
    t = _layer_norm_backward_magnitudes(dy, x, n, mean, rstd, w, top)[which]
    if not torch.isfinite(t).all():
        both = isinstance(w, torch.Tensor)
        k = 750 if both else 128  # (dy * w * mean of 1e29 within the range: 2^-1500)
        scale = 2.0 ** k * (2.0 ** k if both else 1.0)
        s = _layer_norm_backward_magnitudes(
            dy.detach().cpu().double() * 2.0 ** -k, x, n, mean, rstd,
            w.detach().cpu().double() * 2.0 ** -k if both else w, top / scale)[which]
        s = torch.where(torch.isfinite(s), s * scale, 0.0)
        t = torch.where(torch.isfinite(t), t, s)
    return torch.where(torch.isnan(t), 0.0, t)


def _layer_norm_parameter_gradient_terms(step, cargs, c, part):
    """For layer norm's weight (part 1) and bias (part 2) gradients, sums over the rows of
    dy * xhat and of dy: the magnitudes of their terms, weighted so that the comparison allows an
    ulp of them for each level of a pairwise sum over the rows (at least 2), as a long sum's
    rounding grows (1089 rows of dy of 1e3 sum to -86.43, -86.4375 in the CPU's order and -86.417
    in another); 0 where they pass the range. None where the operands do not fit."""
    ops = _layer_norm_operands(step, cargs, c, part)
    if ops is None or ops[1].numel() == 0:
        return None
    dy, x, n, mean, rstd, w = ops
    try:
        t = _layer_norm_backward_magnitudes(dy, x, n, mean, rstd, w)[part][0]
    except RuntimeError:
        return None
    levels = max(2, math.ceil(math.log2(max(1, x.numel() // n))))
    weight = levels * EPS[c.dtype] / tolerance(step.op, c.dtype)
    return (torch.where(torch.isfinite(t), t, 0.0) * weight).reshape(c.shape)


def _layer_norm_operands(step, cargs, c, part):
    """The operands of a layer norm backward step, (dy, x, n, mean, rstd, weight) with n the
    length of a row, where they fit each other and the result c of the given part (the input
    gradient, 0, has x's shape; the weight's and bias's, the normalized shape); else None."""
    dy, x, norm, mean, rstd, w = (_arg(step, cargs, n, None) for n in (
        "grad_out", "input", "normalized_shape", "mean", "rstd", "weight"))
    if not all(isinstance(t, torch.Tensor) for t in (dy, x, mean, rstd)) or not norm \
            or c.dtype not in EPS or dy.shape != x.shape \
            or tuple(x.shape[x.dim() - len(norm):]) != tuple(norm) \
            or tuple(c.shape) != (tuple(x.shape) if part == 0 else tuple(norm)):
        return None
    return dy, x, math.prod(norm), mean, rstd, w


def _layer_norm_backward_magnitudes(dy, x, n, mean, rstd, w, top=math.inf):
    """The magnitudes of the terms that cancel in layer norm's gradients over rows of n, as
    float64 (rows, n) tensors: the input's (the larger of those of rstd / N * (N * g - sum(g) -
    xhat * sum(g * xhat)) and of a * g + b * x + c, g = dy * weight), the weight's (sum of
    |dy * xhat|) and the bias's (sum of |dy|) expanded to the rows, and the largest magnitude
    the input's terms reach in either form, before its last scaling too (the range rule's
    measure). Where those of the second form reach `top` (the dtype's range: a form that gives
    NaN or noise there, the range rule's case), the input's are the first form's alone: the
    rounding of the exact value that the device may give there."""
    f = lambda t: t.detach().cpu().double()  # noqa: E731
    xv, dv = f(x).reshape(-1, n), f(dy).reshape(-1, n)
    m, a = f(mean).reshape(-1, 1), f(rstd).reshape(-1, 1)
    g = dv * (f(w).reshape(1, n) if isinstance(w, torch.Tensor) else 1.0)
    xhat = (xv - m) * a
    sg, sgx = g.sum(1, True), (g * xv).sum(1, True)
    b = (sg * m - sgx) * a ** 3 / n
    right = a * g.abs() + a / n * (g.abs().sum(1, True) + xhat.abs() * (g * xhat).abs().sum(
        1, True))
    framework = a * g.abs() + (b * xv).abs() + (b * m).abs() + (sg * a / n).abs()
    # what either form sums before its last scaling (N * g - sum(g) - ..., sum(g) * mean -
    # sum(g * x)), which may pass the range where the scaled result does not
    inner = torch.maximum(n * g.abs() + g.abs().sum(1, True) + xhat.abs() * (g * xhat).abs().sum(
        1, True), sg.abs() * m.abs() + (g * xv).abs().sum(1, True))
    reach = torch.maximum(torch.maximum(right, framework), inner)
    return (torch.where(framework < top, torch.maximum(right, framework), right),
            (dv * xhat).abs().sum(0, True).expand_as(xv), dv.abs().sum(0, True).expand_as(xv),
            reach)


# Matrix products and the index of their first factor among their tensor operands.
FACTORS = {"mm": 0, "bmm": 0, "mv": 0, "addmm": 1, "addmv": 1, "addbmm": 1, "baddbmm": 1}


def _writes_a_factor(step, args, kwargs):
    """A matrix product whose written tensor (self in place, or out=) shares memory with one of
    its factors: the CPU's kernels read factor elements they have already overwritten, in an order
    that is no contract."""
    fam = op_family(step.op)
    if fam not in FACTORS:
        return False
    ts = tensors_of(args, {})
    written = [v for k, v in kwargs.items() if k == "out" and isinstance(v, torch.Tensor)]
    if step.op.split(".")[0].endswith("_") and ts:
        written.append(ts[0])
    if not written:
        return False
    def span(t):  # the bytes of its storage the tensor reaches
        if t.numel() == 0:
            return t.untyped_storage().data_ptr(), 0, 0
        last = t.storage_offset() + sum((n - 1) * st for n, st in zip(t.shape, t.stride()))
        return (t.untyped_storage().data_ptr(), t.storage_offset() * t.element_size(),
                (last + 1) * t.element_size())
    return any(a[0] == b[0] and a[1] < b[2] and b[1] < a[2]
               for a in map(span, written) for b in map(span, ts[FACTORS[fam]:]))


CONVOLUTIONS = ("convolution_overrideable", "convolution_backward_overrideable")


def _holds_both_zeros(x):
    if not isinstance(x, torch.Tensor) or not x.is_floating_point():
        return False
    zeros = torch.signbit(x.detach().cpu()[x.detach().cpu() == 0])
    return bool(zeros.any()) and not bool(zeros.all())


# Magnitude bands a float64 convolution's operands are split into: each band scaled to [1/2, 2^256)
# keeps every product and sum of two bands inside the range. A float one's, computed in float64,
# are narrower: products of 1e60 that cancel are summed apart from those of 1e30 they leave.
_BAND = 256
_FLOAT_BAND = 16


def _convolution_ref(step, env):
    """A float64 convolution step's results (forward, or its gradients) where its sums may pass the
    range: the CPU's order overflows where the exact sum is finite (terms of 1e308 of both signs,
    which its other ways of computing the same sum keep finite). The sums are _convolution_bands';
    where an infinity or NaN takes part, the step over the operands' signs gives the answer
    (inf - inf is NaN in any order). None when no sum can pass the range."""
    if op_family(step.op) not in CONVOLUTIONS:
        return None
    try:
        args, kwargs = env.args(step)
    except Exception:  # noqa: BLE001
        return None
    return _convolution_ref_of(step, args, kwargs)


def _convolution_ref_of(step, args, kwargs):
    """_convolution_ref of the step with the given arguments."""
    try:
        ts = tensors_of(args, kwargs)
        if len(ts) < 2 or any(t.dtype != torch.float64 for t in ts):
            return None
        vals = [t.detach().cpu() for t in ts]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            sums = _convolution_bands(step, args, kwargs, vals, 2.0 ** 1000)
            if sums is None:
                return None
            signs = _run_relaid(step, args, kwargs, [torch.where(torch.isfinite(v), v.sign(), v)
                                                     for v in vals])
        out = []
        for sg, r in zip(signs, sums):
            out.append(sg if sg is None or r is None else
                       torch.where(torch.isfinite(sg), r.expand(sg.shape), sg))
        return out if len(out) > 1 else out[0]
    except Exception:  # noqa: BLE001
        return None


def _run_relaid(step, args, kwargs, ops):
    """The CPU's step with `ops` in place of its tensors, as a list of its results."""
    a, k = _relaid(args, kwargs, ops)
    r = call(step.op, _CPU_ENV)(*a, **k)
    return list(r) if isinstance(r, (tuple, list)) else [r]


def _convolution_bands(step, args, kwargs, vals, limit, width=_BAND):
    """The sums of a convolution step (forward, or its gradients) of the finite float64 values
    `vals` in place of its tensors (non-finite ones taken as 0), exact but for their final
    rounding: the step is bilinear in its first tensor and the others (the forward's bias, and the
    bias gradient, the first tensor's sums, aside): it runs over each pair of magnitude bands of
    the operands, scaled, and the pairs' results are summed in long double from the largest scale
    down (terms of 1e308, or float products of 1e60, that cancel do so before the small ones
    join). A list of float64 tensors (None for a result the step does not give); None when the
    terms' magnitudes times their count stay below `limit` (no sum can pass it)."""
    import numpy
    fwd = op_family(step.op) == "convolution_overrideable"
    bias = vals[2] if fwd and len(vals) > 2 else None
    top = [float(v[torch.isfinite(v)].abs().max()) if torch.isfinite(v).any() else 0.0
           for v in vals]
    n = max(v.numel() for v in vals)
    if max(top[0] * max(top[1:2 if fwd else 3]), top[0]) * n \
            + (top[2] if bias is not None else 0.0) < limit:
        return None

    def run(ops):
        return _run_relaid(step, args, kwargs, ops)

    bands = functools.partial(_magnitude_bands, width=width)
    first = bands(vals[0])
    rest = [bands(v) for v in vals[1:2 if fwd else 3]]
    count = len(run([torch.zeros_like(v) for v in vals]))
    parts = [[] for _ in range(count)]  # per result: (scale, the sum of one pair of bands)
    with numpy.errstate(all="ignore"):
        for k, a in first.items():
            for j in set().union(*rest):  # the others take the same band together
                ops = [a] + [r.get(j, torch.zeros_like(v)) for r, v in zip(rest, vals[1:])]
                if bias is not None:
                    ops.append(torch.zeros_like(bias))
                for i, r in enumerate(run(ops)[:1 if fwd else 2]):
                    parts[i].append((k + j, r))
        if not fwd and count > 2:
            # the bias gradient: the output gradient's sums per channel, band by band
            dims = [i for i in range(vals[0].dim()) if i != 1]
            parts[2] = [(k, a.sum(dims)) for k, a in first.items()]
        if bias is not None:  # added alone, along the result's channels
            shape = run([torch.zeros_like(v) for v in vals])[0].shape
            parts[0] += [(k, a.reshape((1, -1) + (1,) * (len(shape) - 2)))
                         for k, a in bands(bias).items()]
        return [_sum_from_largest(ps, width) for ps in parts]


def _magnitude_bands(v, width=_BAND):
    """{band k: v's finite nonzero elements of exponents in [k * width, (k + 1) * width), scaled
    by 2^(-k * width), zeros elsewhere}."""
    _, e = torch.frexp(v)
    b = torch.div(e, width, rounding_mode="floor")
    keep = torch.isfinite(v) & (v != 0)
    half = lambda k: 2.0 ** (-width * k // 2)  # noqa: E731  (2^-1280 is past the range)
    return {k: torch.where(keep & (b == k), v * half(k) * half(k), torch.zeros_like(v))
            for k in b[keep].unique().tolist()}


def _sum_from_largest(parts, width=_BAND):
    """The sum of (scale, float64 tensor) parts, each standing for tensor * 2^(scale * width),
    taken in long double from the largest scale down, rounded to float64 (None without parts)."""
    import numpy
    total = None
    with numpy.errstate(all="ignore"):
        for scale, r in sorted(parts, key=lambda p: -p[0]):
            if r is not None:
                v = numpy.ldexp(r.detach().contiguous().numpy().astype(numpy.longdouble),
                                width * scale)
                total = v if total is None else total + v
        return None if total is None else torch.from_numpy(numpy.asarray(total,
                                                                          dtype=numpy.float64))


def _float_convolution_ref(step, env):
    """A float convolution step's results (forward, or its gradients) where an operand holds an
    infinity or NaN, or where its terms pass float's range, better than the float64 step (the
    wider reference) gives them. That step unfolds its input with zeros, so that an infinity that
    meets only the padding makes NaN of a sum whose other terms are finite: the padding is skipped
    as the CPU's float kernels skip it where they give no NaN. And its sums round products of
    1e60 that cancel beside those of 1e30 they leave: terms past float's range are summed by
    magnitude bands (_convolution_bands). The finite terms are summed so; the non-finite ones are
    found by the step over indicators (1 where a term is +inf, -inf or NaN, 0 elsewhere and in the
    padding). Where the CPU's own float step gives NaN as the float64 one does, so does the
    reference (that kernel multiplies the padding). None where neither happens."""
    if op_family(step.op) not in CONVOLUTIONS:
        return None
    try:
        args, kwargs = env.args(step)
        ts = tensors_of(args, kwargs)
        if len(ts) < 2 or any(t.dtype != torch.float32 for t in ts):
            return None
        fwd = op_family(step.op) == "convolution_overrideable"
        # the weight gradient the tester's CPU takes from contiguous copies, where the kernel may
        # multiply the cropped border that the layout's own skips (as the device does): not the
        # CPU's answer there
        relaid = not fwd and _relaid_weight_gradients(
            *ts[:3], _arg(step, args, "transposed", False),
            _arg(step, args, "output_mask", [False] * 3))
        vals = [t.detach().cpu() for t in ts]
        a, others = vals[0], vals[1:2 if fwd else 3]
        bias = vals[2] if fwd and len(vals) > 2 else None

        def run(ops):
            return _run_relaid(step, args, kwargs, ops)

        def count(fa, fb):  # per bilinear result: how many terms have both predicates
            ops = [fa(a).double()] + [fb(v).double() for v in others]
            if bias is not None:
                ops.append(torch.zeros_like(bias, dtype=torch.float64))
            return run(ops)[:1 if fwd else 2]

        inf = math.inf
        one = lambda v: torch.ones_like(v, dtype=torch.bool)  # noqa: E731
        combos = {
            "pos": [((lambda v: v == inf), (lambda v: v > 0)),
                    ((lambda v: v == -inf), (lambda v: v < 0)),
                    ((lambda v: v > 0), (lambda v: v == inf)),
                    ((lambda v: v < 0), (lambda v: v == -inf))],
            "neg": [((lambda v: v == inf), (lambda v: v < 0)),
                    ((lambda v: v == -inf), (lambda v: v > 0)),
                    ((lambda v: v > 0), (lambda v: v == -inf)),
                    ((lambda v: v < 0), (lambda v: v == inf))],
            "nan": [(torch.isnan, one), (one, torch.isnan),
                    (torch.isinf, (lambda v: v == 0)), ((lambda v: v == 0), torch.isinf)]}
        finite = [torch.where(v.isfinite(), v, 0).double() for v in vals]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            sums = _convolution_bands(step, args, kwargs, finite, torch.finfo(torch.float32).max,
                                      _FLOAT_BAND)
            if sums is None and all(bool(t.isfinite().all()) for t in ts):
                return None
            plain = run([v.double() for v in vals])
            mags = run([v.abs() for v in finite])  # what the finite terms' sums may reach
            out = sums if sums is not None else list(run(finite))
            cpu = run(vals)
            found = {}
            for name, pairs in combos.items():
                sums = None
                for fa, fb in pairs:
                    c = count(fa, fb)
                    sums = c if sums is None else [None if s is None else s + t
                                                   for s, t in zip(sums, c)]
                found[name] = [None if s is None else s > 0 for s in sums]
        if bias is not None:
            b = bias.reshape((1, -1) + (1,) * (out[0].dim() - 2))
            found["pos"][0] = found["pos"][0] | (b == inf)
            found["neg"][0] = found["neg"][0] | (b == -inf)
            found["nan"][0] = found["nan"][0] | torch.isnan(b)
        for i in range(len(out)):
            if i >= len(found["pos"]):
                out[i] = plain[i]  # the bias gradient: no padding in its sums
                continue
            if out[i] is None or found["pos"][i] is None:
                continue
            pos, neg, nan = found["pos"][i], found["neg"][i], found["nan"][i]
            r = torch.where(pos, inf, torch.where(neg, -inf, out[i].expand(pos.shape)))
            r = torch.where(nan | (pos & neg), math.nan, r)
            if cpu[i] is not None and plain[i] is not None and not (i > 0 and relaid):
                # the CPU's float kernel multiplied the padding too (not its sums' overflow,
                # which the wider step does not share: where the finite terms' magnitudes pass
                # float's range, its NaN may be their sum's infinity meeting the other one)
                past = mags[i] > torch.finfo(torch.float32).max if mags[i] is not None \
                    else torch.zeros_like(r, dtype=torch.bool)
                r = torch.where(torch.isnan(cpu[i]) & torch.isnan(plain[i]) & ~past, math.nan, r)
            out[i] = r
        return out if len(out) > 1 else out[0]
    except Exception:  # noqa: BLE001
        return None


# Sums of terms linear in each of their tensor operands: the step over its operands' magnitudes
# bounds each element's partial sums, element by element (a row's own, a window's own).
LINEAR_SUMS = {"sum", "mean", "cumsum", "mm", "addmm", "convolution_overrideable",
               "convolution_backward_overrideable", "adaptive_avg_pool1d", "adaptive_avg_pool2d",
               "_adaptive_avg_pool2d", "_adaptive_avg_pool2d_backward", "col2im", "mira_gemm",
               "mira_conv2d", "mira_conv_transpose2d"}
# Sums of products where an infinite operand may meet a zero (a padding, a zero factor, x - mean)
# that one kernel multiplies and another skips.
PRODUCT_SUMS = {"mm", "addmm", "convolution_overrideable", "convolution_backward_overrideable",
                "native_layer_norm", "native_layer_norm_backward", "native_batch_norm",
                "_native_batch_norm_legit", "native_batch_norm_backward", "mira_gemm",
                "mira_conv2d", "mira_conv_transpose2d", "_softmax_backward_data",
                "_log_softmax_backward_data"}


def _step_over(step, cargs, ckwargs, before, value):
    """The CPU's step in float64 over its operands mapped by `value` (a float64 tensor to a float64
    tensor; integer operands are taken as float64 first), its outs fresh, its dtype argument
    float64 and its scalar factors (alpha, beta) by magnitude: a list of its results, or None
    where it refuses."""
    ts = tensors_of(cargs, ckwargs)
    try:
        sch = resolve(step.op)._schema.arguments
        outs = {a.name for a in sch if a.kwarg_only and is_written(a)}
        is_out = [any(v is t for k, v in ckwargs.items() if k in outs) for t in ts]
        if before and len(before) == len(ts):
            ts = list(before)  # an in-place step's operands as they were
        ops = [t.new_empty(0, dtype=torch.float64) if o
               else value(t.detach().cpu().double()) if t.dtype != torch.bool else t.detach()
               for t, o in zip(ts, is_out)]
        a, k = _relaid(cargs, ckwargs, ops)
        for i, sa in enumerate(sch):
            if sa.name in ("alpha", "beta") and i < len(a) and isinstance(a[i], (int, float)):
                a[i] = abs(a[i])
            if sa.name == "dtype" and i < len(a) and not sa.kwarg_only and a[i] is not None:
                a[i] = torch.float64
        for key in ("alpha", "beta"):
            if isinstance(k.get(key), (int, float)):
                k[key] = abs(k[key])
        if k.get("dtype") is not None:
            k["dtype"] = torch.float64
        with warnings.catch_warnings(), torch.no_grad():
            warnings.simplefilter("ignore")
            r = call(step.op, _CPU_ENV)(*a, **k)
    except Exception:  # noqa: BLE001
        return None
    return list(r) if isinstance(r, (tuple, list)) else [r]


def _part(results, part, c):
    r = results[part] if results is not None and part < len(results) else None
    return r.double() if isinstance(r, torch.Tensor) and r.shape == c.shape else None


def _terms(step, cargs, ckwargs, c, part, before):
    """The magnitudes of the terms of each element of the step's result `part` (float64, shaped as
    c), whose rounding the element carries: the partial sums of its own row, window or column,
    never the whole tensor's. None for an element-wise step (its own magnitude is its terms)."""
    fam = op_family(step.op)
    if fam in LINEAR_SUMS:
        return _part(_step_over(step, cargs, ckwargs, before,
                                lambda t: t.abs().nan_to_num(0, 0, 0)), part, c)
    if fam == "native_layer_norm_backward" and part == 0:
        return _layer_norm_backward_terms(step, cargs, c)
    if fam == "native_layer_norm_backward" and part in (1, 2):
        return _layer_norm_parameter_gradient_terms(step, cargs, c, part)
    if fam == "native_batch_norm_backward" and part == 0:
        return _batch_norm_backward_terms(step, cargs, c)
    if fam == "native_batch_norm_backward" and part == 1:
        return _batch_norm_weight_gradient_terms(step, cargs, c)
    if fam == "native_batch_norm_backward" and part == 2:
        # The bias's gradient: the output gradient summed over each channel.
        g = cargs[0] if cargs else None
        if isinstance(g, torch.Tensor) and g.dim() >= 2 and g.shape[1:2] == c.shape:
            dims = [0] + list(range(2, g.dim()))
            return g.detach().cpu().double().abs().nan_to_num(0, 0, 0).sum(dims)
        return None
    if fam in ("gelu_backward", "fast_gelu_backward"):
        return _gelu_backward_terms(step, cargs, c)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return _row_terms(step, cargs, c, part, before)
    except Exception:  # noqa: BLE001  (operands the step refuses)
        return None


def _row_terms(step, cargs, c, part, before):
    """_terms of the row-wise operators: softmax and log_softmax (and their gradients), var, and
    the norms' outputs and statistics."""
    fam = op_family(step.op)
    f = lambda t: t.detach().cpu().double().nan_to_num(0, 0, 0)  # noqa: E731
    x = before[0] if before else (cargs[0] if cargs else None)
    if fam in ("softmax", "_softmax", "log_softmax", "_log_softmax") and isinstance(
            x, torch.Tensor) and x.shape == c.shape and x.dim():
        dim = _arg(step, cargs, "dim", -1) % x.dim()
        xv = f(x)
        top = xv.abs().amax(dim, keepdim=True)
        if fam in ("softmax", "_softmax"):  # exp(x - max) / sum: each rounded relative to itself
            return c.double().abs().nan_to_num(0, 0, 0) * (1 + xv.abs() + top + math.log2(
                max(2, x.shape[dim])))
        return xv.abs() + top + (c.double() - xv).abs().nan_to_num(0, 0, 0)
    if fam in ("_softmax_backward_data", "_log_softmax_backward_data"):
        g, y, dim = cargs[0], cargs[1], cargs[2]
        if not (isinstance(g, torch.Tensor) and isinstance(y, torch.Tensor)) \
                or g.shape != c.shape or y.shape != c.shape or not c.dim():
            return None
        gv, yv = f(g), f(y)
        if fam == "_softmax_backward_data":
            return yv.abs() * (gv.abs() + (gv * yv).abs().sum(dim, keepdim=True))
        return gv.abs() + yv.exp() * gv.abs().sum(dim, keepdim=True)
    if fam == "var" and isinstance(x, torch.Tensor) and x.is_floating_point():
        dim = _arg(step, cargs, "dim", None)
        dims = [dim] if isinstance(dim, int) else list(dim or []) or list(range(x.dim()))
        keep = bool(_arg(step, cargs, "keepdim", False))
        xv = f(x)
        n = math.prod(x.shape[k] for k in dims) if x.dim() else 1
        corr = _arg(step, cargs, "correction", None)
        corr = 1.0 if corr is None else float(corr)
        m = xv.abs().mean(dims, keepdim=True) if x.dim() else xv.abs()
        t = ((xv.abs() + m) ** 2).sum(dims, keepdim=keep) if x.dim() else (xv.abs() + m) ** 2
        t = t / max(n - corr, 1.0)
        return t.reshape(c.shape) if t.numel() == c.numel() else None
    if fam in ("native_layer_norm", "native_batch_norm", "_native_batch_norm_legit"):
        return _norm_terms(step, cargs, c, part, before)
    return None


# Matrix products of half operands: each product is exact in float and the sums run in float,
# rounded to half once.
HALF_PRODUCTS = {"mm", "addmm"}
# Norms of half operands: their statistics and outputs are computed in float, rounded to half once.
HALF_NORMS = {"native_layer_norm", "native_batch_norm", "_native_batch_norm_legit"}


def _rounding(step, cargs, c, part, before, terms, computed):
    """How far the rounding inside the step may move each element of its result `part`, beyond
    the result's own rounding (absolute, shaped as c), where the dtype's tolerance of the terms'
    magnitudes would be far looser than the step's own rounding: softmax and log_softmax, whose
    rounding follows x - max(x) and the row's length, not x (a row of logits of 300 is as exact
    as one of 3), and their gradients; and the matrix products and norms of half operands, whose
    sums run in float. None for other steps."""
    fam = op_family(step.op)
    tdt = computed if computed in EPS and EPS[computed] > EPS[c.dtype] else c.dtype
    inner = torch.float32 if tdt == torch.float16 else tdt  # half is computed in float
    f = lambda t: t.detach().cpu().double().nan_to_num(0, 0, 0)  # noqa: E731
    try:
        if fam in HALF_PRODUCTS and tdt == torch.float16 and isinstance(terms, torch.Tensor) \
                and terms.shape == c.shape:
            mat2 = _arg(step, cargs, "mat2", None)
            k = mat2.shape[0] if isinstance(mat2, torch.Tensor) and mat2.dim() == 2 else None
            # a sum of k products in float, any order (k ulps of its terms at most), scaled
            # and added to a scaled self (two more)
            return None if k is None else (k + 2) * EPS[torch.float32] * terms.double()
        if fam in HALF_NORMS and tdt == torch.float16 and isinstance(terms, torch.Tensor) \
                and terms.shape == c.shape:
            n = _norm_reduced(step, cargs, before)
            # the statistics' sums of n terms in float, any order (n ulps of their terms, which
            # the terms carry through), and a few roundings of the products after them
            return None if n is None else 2 * (n + 4) * EPS[torch.float32] * terms.double()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return _row_rounding(step, cargs, c, before, tdt, inner, f)
    except Exception:  # noqa: BLE001  (operands the step refuses)
        return None


def _row_rounding(step, cargs, c, before, tdt, inner, f):
    """_rounding of softmax, log_softmax and their gradients: in the dtype they compute in, an
    ulp of x - max(x) (which exp carries into the output relative to it), and an ulp of the
    row's sum per term (any order of the additions)."""
    fam = op_family(step.op)
    x = before[0] if before else (cargs[0] if cargs else None)
    e = 2 * EPS[inner]
    if fam in ("softmax", "_softmax", "log_softmax", "_log_softmax") and isinstance(
            x, torch.Tensor) and x.shape == c.shape and x.dim():
        dim = _arg(step, cargs, "dim", -1) % x.dim()
        n = x.shape[dim]
        xv = f(x)
        z = (xv - xv.amax(dim, keepdim=True)).abs()
        if fam in ("softmax", "_softmax"):  # exp(x - max) / sum
            return e * c.double().abs().nan_to_num(0, 0, 0) * (z + n)
        # (x - max) - log(sum): the sum's rounding in log's argument (an ulp of the dtype
        # where the CPU rounds the sum to it), log's own
        lse = torch.exp(-z).sum(dim, keepdim=True).log()
        return e * (z + n + lse) + EPS[tdt] * (1 + lse)
    if fam in ("_softmax_backward_data", "_log_softmax_backward_data"):
        g, y, dim = cargs[0], cargs[1], cargs[2]
        if not (isinstance(g, torch.Tensor) and isinstance(y, torch.Tensor)) \
                or g.shape != c.shape or y.shape != c.shape or not c.dim():
            return None
        dim = dim % c.dim()
        n = c.shape[dim]
        gv, yv = f(g), f(y)
        if fam == "_softmax_backward_data":  # y * (g - sum(g * y))
            return e * yv.abs() * (gv.abs() + (n + 1) * (gv * yv).abs().sum(dim, keepdim=True))
        # g - exp(y) * sum(g)
        return e * (gv.abs() + yv.exp() * (n + 2) * gv.abs().sum(dim, keepdim=True))
    return None


def _norm_input(step, cargs, before):
    """A norm's input as it was before the step (an in-place step's operand), or None."""
    x = _arg(step, cargs, "input", None)
    if before and isinstance(x, torch.Tensor):
        x = before[0]
    return x if isinstance(x, torch.Tensor) else None


def _running_statistics(step, cargs):
    """A batch norm's running mean and variance where it normalises by them, else None."""
    rm, rv = _arg(step, cargs, "running_mean", None), _arg(step, cargs, "running_var", None)
    if _arg(step, cargs, "training", True) is False and isinstance(rm, torch.Tensor) \
            and isinstance(rv, torch.Tensor):
        return rm, rv
    return None


def _norm_reduced(step, cargs, before):
    """How many elements each statistic of a layer or batch norm sums: a row's, a channel's, or
    none for a batch norm that takes its running statistics. None where the step refuses."""
    x = _norm_input(step, cargs, before)
    if x is None or x.dim() < 1:
        return None
    if op_family(step.op) == "native_layer_norm":
        return math.prod(_arg(step, cargs, "normalized_shape", []))
    if x.dim() < 2:
        return None
    return 0 if _running_statistics(step, cargs) is not None else x.numel() // max(1, x.shape[1])


def _norm_terms(step, cargs, c, part, before):
    """Layer and batch norm: the output's terms (x - mean) * rstd * weight + bias, with the mean's
    rounding (an ulp of the mean of |x|) and rstd's (the variance cancels the square of the mean:
    an ulp of mean(x^2) / var relative) carried through; the mean's, the mean of |x|; rstd's,
    rstd times mean(x^2) / var."""
    fam = op_family(step.op)
    x = _norm_input(step, cargs, before)
    if x is None or not x.is_floating_point() or x.dim() < 1:
        return None
    f = lambda t: t.detach().cpu().double().nan_to_num(0, 0, 0)  # noqa: E731
    w, b = _arg(step, cargs, "weight", None), _arg(step, cargs, "bias", None)
    xv = f(x)
    if fam == "native_layer_norm":
        norm = _arg(step, cargs, "normalized_shape", [])
        k = len(norm)
        if not k or tuple(x.shape[x.dim() - k:]) != tuple(norm):
            return None
        dims, wshape = tuple(range(x.dim() - k, x.dim())), tuple(norm)
        stat_shape = tuple(x.shape[:x.dim() - k]) + (1,) * k
        eps = _arg(step, cargs, "eps", 0.0)
    else:
        if x.dim() < 2:
            return None
        dims = tuple(i for i in range(x.dim()) if i != 1)
        wshape = [1, x.shape[1]] + [1] * (x.dim() - 2)
        stat_shape = wshape
        eps = _arg(step, cargs, "eps", 0.0)
        running = _running_statistics(step, cargs)
        if running is not None:
            rm, rv = running
            mean = f(rm).reshape(wshape)
            rstd = 1 / torch.sqrt(f(rv).reshape(wshape) + eps)
            if part != 0:
                return None
            wv = f(w).reshape(wshape).abs() if isinstance(w, torch.Tensor) else 1.0
            bv = f(b).reshape(wshape).abs() if isinstance(b, torch.Tensor) else 0.0
            return ((xv.abs() + mean.abs()) * rstd * wv + bv).reshape(c.shape) \
                if (xv * 1.0).shape == c.shape else None
    mean = xv.mean(dims, keepdim=True)
    n = xv.numel() // max(1, mean.numel())
    mabs = xv.abs().mean(dims, keepdim=True) * (n > 1)  # (the mean of one element is exact)
    msq = (xv * xv).mean(dims, keepdim=True)
    var = ((xv - mean) ** 2).mean(dims, keepdim=True)
    rstd = 1 / torch.sqrt(var + eps)
    lift = (msq * rstd * rstd).nan_to_num(0, 0, 0)  # (an ulp of the variance, relative)
    if part == 0:
        wv = f(w).reshape(wshape).abs() if isinstance(w, torch.Tensor) else 1.0
        bv = f(b).reshape(wshape).abs() if isinstance(b, torch.Tensor) else 0.0
        t = ((xv - mean).abs() * (1 + lift) + mabs) * rstd.nan_to_num(0, 0, 0) * wv + bv
        return t if t.shape == c.shape else None
    stat = mabs if part == 1 else rstd.nan_to_num(0, 0, 0) * lift
    return stat.reshape(c.shape) if stat.numel() == c.numel() else None


def _non_finite_meets_a_zero(step, cargs, ckwargs, c, part, before):
    """For a sum of products, where a non-finite operand meets a zero that one kernel multiplies
    and another skips: an infinity meeting a zero in the element (the float64 step over the finite
    operands and their infinities gives NaN there, where over the finite operands alone it gives a
    finite value: the float64 step multiplies a convolution's padding too), or a NaN of a linear
    sum's operand that meets only zeros no operand holds (a convolution's padding), unless a NaN
    operand meets an element of the others (its NaN propagates). None for other steps."""
    if op_family(step.op) not in PRODUCT_SUMS or not any(
            t.is_floating_point() and not bool(torch.isfinite(t).all())
            for t in (before or tensors_of(cargs, ckwargs))):
        return None
    finite = lambda t: t.nan_to_num(0, 0, 0)  # noqa: E731
    inf = _part(_step_over(step, cargs, ckwargs, before,
                           lambda t: torch.where(torch.isinf(t), t, finite(t))), part, c)
    plain = _part(_step_over(step, cargs, ckwargs, before, finite), part, c)
    nan = _part(_step_over(step, cargs, ckwargs, before,
                           lambda t: torch.where(torch.isnan(t), t, finite(t))), part, c)
    if inf is None or plain is None or nan is None:
        return None
    propagates = torch.isnan(nan)
    if op_family(step.op) in LINEAR_SUMS:
        # each term of a NaN and an element weighs 2 over the step of ones, a padding's 0
        ones = _part(_step_over(step, cargs, ckwargs, before, torch.ones_like), part, c)
        marked = _part(_step_over(step, cargs, ckwargs, before,
                                  lambda t: torch.isnan(t).double() + 1), part, c)
        if ones is None or marked is None:
            return None
        propagates = marked > ones
    return ((torch.isnan(inf) & torch.isfinite(plain)) | torch.isnan(nan)) & ~propagates


def _past_range_before_scaling(step, cargs, c, part, before):
    """The range rule's places whose terms reach the dtype's range before the step's last
    scaling, which the terms' magnitudes (scaled as the result is) do not show, as a mask over
    c: layer norm's input gradient (N * g - sum(g) of a weight of FLT_MAX), a variance's sum of
    squares (of 1e30 in float, over a divisor of inf), and a product's partial products (its
    factors of magnitude past 1 multiplied first: FLT_MAX * 710). None for other steps."""
    fam = op_family(step.op)
    if fam == "native_layer_norm_backward" and part == 0:
        return _layer_norm_backward_past_range(step, cargs, c)
    x = before[0] if before else (cargs[0] if cargs else None)
    if fam not in ("var", "prod") or not isinstance(x, torch.Tensor) \
            or not x.is_floating_point() or x.dim() == 0:
        return None
    try:
        xv = x.detach().cpu().double().nan_to_num(0, 0, 0).abs()
        dim = _arg(step, cargs, "dim", None)
        dims = [dim] if isinstance(dim, int) else list(dim or []) or list(range(x.dim()))
        keep = bool(_arg(step, cargs, "keepdim", False))
        if fam == "var":
            t = ((xv + xv.mean(dims, keepdim=True)) ** 2).sum(dims, keepdim=keep)
        else:
            t = xv.clamp_min(1.0).log2().sum(dims, keepdim=keep).exp2()
    except (RuntimeError, TypeError, ValueError, IndexError):
        return None
    return (t >= torch.finfo(c.dtype).max).reshape(c.shape) if t.numel() == c.numel() else None


def _native_range_edge(step, cargs, ckwargs, c, ref):
    """For a custom operator compared with its float64 reference (c, rounded, and ref): the range
    rule's places as the CPU's own composed form in the dtype (NATIVE_FORM) meets them beside the
    reference (an infinite operand meeting a zero the dtype's rounding made: silu of a gate past
    -88 is -0 in float, its product with an infinite half NaN). None for other steps."""
    fn = NATIVE_FORM.get(step.op.split(".")[0])
    if fn is None:
        return None
    try:
        sch = resolve(step.op)._schema.arguments
        outs = {a.name for a in sch if a.is_out}
        with warnings.catch_warnings(), torch.no_grad():
            warnings.simplefilter("ignore")
            native = fn(*cargs[:len(sch) - len(outs)],
                        **{k: v for k, v in ckwargs.items() if k not in outs})
    except Exception:  # noqa: BLE001  (operands the framework's form refuses)
        return None
    if not isinstance(native, torch.Tensor) or native.shape != c.shape:
        return None
    return range_edge(native.to(c.dtype), ref if isinstance(ref, torch.Tensor) else c, None,
                      c.dtype)


def _truncated_within_rounding(step, c, d, cargs, ckwargs, part, before):
    """An integer result of a float computation (a float step into an integer out=): the value
    truncated carries the float's rounding (an order of its sums), so that the truncation may
    fall on the next integer. c, with the device's integers where they are the truncation of a
    value within the step's tolerance of the exact one (the float64 step), converted as the
    CPU converts it."""
    try:
        sch = resolve(step.op)._schema.arguments
    except (AttributeError, RuntimeError):
        return c
    outs = {a.name for a in sch if a.is_out}
    floats = [t.dtype for t in tensors_of(cargs, {k: v for k, v in ckwargs.items()
                                                  if k not in outs}) if t.dtype in EPS]
    if not floats or not outs:
        return c
    computed = functools.reduce(torch.promote_types, floats)
    exact = _part(_step_over(step, cargs, ckwargs, before, lambda t: t), part, c)
    if exact is None:
        return c
    terms = _part(_step_over(step, cargs, ckwargs, before, lambda t: t.abs().nan_to_num(0, 0, 0)),
                  part, c) if op_family(step.op) in LINEAR_SUMS else None
    tol = TINY[computed] + tolerance(step.op, computed) * (
        exact.abs() + (terms if terms is not None else 0.0))
    info = torch.iinfo(c.dtype)
    lo, hi = (exact - tol).trunc(), (exact + tol).trunc()
    dv = d.detach().cpu().double()
    if info.bits < 32:
        # a narrow integer takes the int32 truncation's low bits (-80 is 176 in uint8)
        wide = torch.iinfo(torch.int32)
        ok = (lo >= wide.min) & (hi <= wide.max) & (
            torch.remainder(dv - lo, 2.0 ** info.bits) <= hi - lo)
    else:
        ok = (lo >= info.min) & (hi <= info.max) & (dv >= lo) & (dv <= hi)
    return torch.where(ok & torch.isfinite(lo) & torch.isfinite(hi), d.detach().cpu(), c.detach())


def compare_result(step, c, d, cargs, ckwargs, ref, part=0, before=()):
    """None when the device's result d (or the result `part` of a step's tuple) matches the CPU's
    c; otherwise what differs. `before`: the step's tensor operands as they were before it (an
    in-place step's self bounds its cancellation with the values it held)."""
    fam = op_family(step.op)
    terms = touched = rounding = None
    if isinstance(c, torch.Tensor) and c.is_floating_point() and c.dtype in EPS:
        terms = _terms(step, cargs, ckwargs, c, part, before)
        rounding = _rounding(step, cargs, c, part, before, terms,
                             computed_in(step, cargs, ckwargs))
        touched = _non_finite_meets_a_zero(step, cargs, ckwargs, c, part, before)
        for edge in (_native_range_edge(step, cargs, ckwargs, c, ref),
                     _past_range_before_scaling(step, cargs, c, part, before)):
            if isinstance(edge, torch.Tensor) and edge.shape == c.shape:
                touched = edge if touched is None else touched | edge
    if fam == "elu_backward" and isinstance(c, torch.Tensor) and isinstance(d, torch.Tensor) \
            and c.shape == d.shape and c.dtype == d.dtype:
        # At a NaN input the CPU's vector body gives NaN and its scalar tail the plain gradient
        # (which one depends on the tensor's length and layout): those places are not compared.
        x = _arg(step, cargs, "self_or_result", None)
        if isinstance(x, torch.Tensor) and x.shape == c.shape and torch.isnan(x).any():
            nan = torch.isnan(x.detach())
            c = c.detach().masked_fill(nan, 0)
            d = d.detach().cpu().masked_fill(nan, 0)
    if fam == "native_layer_norm" and isinstance(c, (tuple, list)) and len(c) == 3 \
            and isinstance(d, (tuple, list)) and len(d) == 3 \
            and all(isinstance(t, torch.Tensor) for t in list(c) + list(d)) \
            and c[1].shape == d[1].shape and c[0].shape == d[0].shape:
        # The CPU's mean of a row holding an infinity is NaN or, for an infinity in one place of
        # its vector loop, that infinity: rows where it gives the infinity and the device NaN
        # (the CPU's answer at the other places) are not compared.
        odd = torch.isinf(c[1].detach()) & torch.isnan(d[1].detach().cpu())
        if odd.any() and odd.dim() == c[0].dim():
            rows = odd.expand(c[0].shape)
            c = [c[0].detach().masked_fill(rows, 0), c[1].detach().masked_fill(odd, 0),
                 c[2].detach().masked_fill(odd, 0)]
            d = [t.detach().cpu().masked_fill(m, 0) for t, m in zip(d, (rows, odd, odd))]
            ref = [r.detach().masked_fill(m, 0) for r, m in zip(ref, (rows, odd, odd))] \
                if isinstance(ref, (tuple, list)) and len(ref) == 3 and all(
                    isinstance(r, torch.Tensor) and r.shape == t.shape
                    for r, t in zip(ref, c)) else None
    if step.op == "native_batch_norm.out" and isinstance(c, (tuple, list)) \
            and isinstance(ref, (tuple, list)) and len(ref) == len(c) and any(
                isinstance(ckwargs.get(k), torch.Tensor)
                and torch._debug_has_internal_overlap(ckwargs[k]) == 1
                for k in ("save_mean", "save_invstd")) and all(
                isinstance(r, torch.Tensor) and isinstance(t, torch.Tensor)
                and r.shape == t.shape for r, t in zip(ref, c)):
        # A statistic out= whose channels share memory: the CPU's threads leave any channel's
        # value there and compute the output from it; the reference is the answer, the last
        # channel's statistic as one thread leaves it (_laid_as).
        c = [r.to(t.dtype) for r, t in zip(ref, c)]
    if isinstance(c, torch.Tensor) and isinstance(d, torch.Tensor) and c.dtype == d.dtype \
            and c.shape == d.shape and not c.is_floating_point() and c.dtype != torch.bool \
            and c.numel() and fam not in RANDOM | UNINITIALISED:
        c = _truncated_within_rounding(step, c, d, cargs, ckwargs, part, before)
    if isinstance(c, torch.Tensor):
        m = compare_tensor(c, d, step.op, ref if isinstance(ref, torch.Tensor) else None,
                           values=fam not in RANDOM and fam not in UNINITIALISED,
                           signed_zero=step.op not in ZERO_TIE_EXTREMA
                           or not _holds_both_zeros(_arg(step, cargs, "self", None)),
                           computed=computed_in(step, cargs, ckwargs), terms=terms,
                           touched=touched, rounding=rounding)
        return m or (random_check(step, d, cargs) if fam in RANDOM else None)
    if isinstance(c, (tuple, list)):
        if not isinstance(d, (tuple, list)) or len(c) != len(d):
            return f"result {type(d).__name__} (CPU {type(c).__name__} of {len(c)})"
        if fam in ("sort", "topk"):
            return _compare_sorted(step, c, d, cargs)
        mask = _arg(step, cargs, "output_mask", None)
        for j, (cj, dj) in enumerate(zip(c, d)):
            if mask is not None and j < len(mask) and not mask[j]:
                continue  # a result the caller did not ask for
            rj = ref[j] if isinstance(ref, (tuple, list)) and len(ref) > j else None
            m = compare_result(step, cj, dj, cargs, ckwargs, rj, j, before)
            if m:
                return f"result {j}: {m}"
        return None
    if isinstance(c, float) and isinstance(d, float):
        if math.isnan(c) and math.isnan(d) or c == d:
            return None
        return f"{d!r} (CPU {c!r})"
    if type(c) is not type(d) or c != d:
        return f"{d!r} (CPU {c!r})"
    return None


def _compare_sorted(step, c, d, cargs):
    """sort and topk: values as the CPU's (for topk unsorted, as a set per row); the indices
    must pick those values from the input, whatever the order of equal keys."""
    cv, ci = c
    dv, di = d
    for cj, dj in ((cv, dv), (ci, di)):
        m = compare_tensor(cj, dj, step.op, values=False)
        if m:
            return m
    dim = _arg(step, cargs, "dim", -1)
    sorted_ = _arg(step, cargs, "sorted", True)
    if op_family(step.op) == "topk" and not sorted_ and cv.dim():
        m = compare_tensor(cv.sort(dim)[0], dv.cpu().sort(dim)[0], step.op, signed_zero=False)
    else:  # -0 and 0 are equal keys: their order is the order of ties
        m = compare_tensor(cv, dv, step.op, signed_zero=False)
    if m:
        return "values: " + m
    src = cargs[0].detach()
    if src.dim() == 0:
        return compare_tensor(ci, di, step.op)
    dic = di.cpu()
    if dic.numel() and (dic.min() < 0 or dic.max() >= src.shape[dim]):
        return f"indices out of range: {dic.min().item()}..{dic.max().item()}"
    picked = src.gather(dim, dic) if dic.numel() else dic.to(src.dtype)
    m = compare_tensor(dv.cpu(), picked, step.op, signed_zero=False)
    return "indices do not pick the values: " + m if m else None


def _arg(step, args, name, default):
    sch = resolve(step.op)._schema
    for i, a in enumerate(sch.arguments):
        if a.name == name:
            if i < len(args) and not a.kwarg_only:
                return args[i]
            for k, v in step.kwargs:
                if k == name:
                    return v
    return default


def _same_view(a, b):
    return a.data_ptr() == b.data_ptr() and a.shape == b.shape and a.stride() == b.stride() \
        and a.dtype == b.dtype


def tensors_of(args, kwargs):
    out = []
    for a in list(args) + list(kwargs.values()):
        for t in (a if isinstance(a, list) else [a]):
            if isinstance(t, torch.Tensor):
                out.append(t)
    return out


def sync_storage(c, d, log=None, key=None):
    """Gives the device tensor's whole storage the CPU's bytes (or zeroes both): a result with
    uninitialised elements, whose strides may overlap. The bytes given go to log[key]."""
    n = c.untyped_storage().nbytes() // c.element_size()
    if not isinstance(d, torch.Tensor) or c.dtype != d.dtype or n == 0:
        return
    with torch.no_grad():
        if c.dtype == torch.bool:  # a bool is one byte, 0 or 1: any other byte is no value
            raw = c.data.as_strided((n,), (1,), 0).view(torch.uint8)
            raw.copy_(raw != 0)
        if d.untyped_storage().nbytes() == c.untyped_storage().nbytes():
            d.data.as_strided((n,), (1,), 0).copy_(c.data.as_strided((n,), (1,), 0).to(d.device))
        else:
            for t in (c, d):
                size = t.untyped_storage().nbytes() // t.element_size()
                t.data.as_strided((size,), (1,), 0).zero_()
        if log is not None:
            log[key] = _storage_bytes(c).clone()


def _storage_bytes(t):
    """The bytes of t's whole storage, as a uint8 tensor sharing them."""
    return torch.empty(0, dtype=torch.uint8, device=t.device).set_(t.untyped_storage())


def _offsets(t):
    """The storage offsets of t's elements."""
    at = torch.tensor(t.storage_offset(), dtype=torch.int64)
    for n, st in zip(t.shape, t.stride()):
        at = at.unsqueeze(-1) + torch.arange(n) * st
    return at.reshape(-1)


def _overlaps_undetected(t):
    """Whether two elements of t share a location where the framework's check cannot tell (it
    answers "too hard" for every layout that is not dense, a slice with a step included)."""
    if not isinstance(t, torch.Tensor) or torch._debug_has_internal_overlap(t) != 2:
        return False
    return _offsets(t).unique().numel() < t.numel()


def _writes_over_an_operand_undetected(step, env, outs=("out",)):
    """Whether the step writes (in place, or out=) into elements that another of its operands,
    laid out otherwise, reads, where the framework's check cannot tell (either is not dense):
    the CPU reads elements it has already written, in its own order (x[::2].add_(x[::2].t()))."""
    try:
        args, kwargs = env.args(step)
    except Exception:  # noqa: BLE001  (Missing, or a view its operand does not allow)
        return False
    sch = resolve(step.op)._schema
    written = [a for a, sa in zip(args, sch.arguments)
               if isinstance(a, torch.Tensor) and is_written(sa)]
    written += [v for k, v in kwargs.items() if k in outs and isinstance(v, torch.Tensor)]
    dense = lambda t: torch._debug_has_internal_overlap(t) == 0  # noqa: E731
    for w in written:
        for t in tensors_of(args, kwargs):
            if t is w or w.numel() == 0 or t.numel() == 0 or (dense(w) and dense(t)) \
                    or t.untyped_storage().data_ptr() != w.untyped_storage().data_ptr():
                continue
            if (t.storage_offset(), t.shape, t.stride()) == (w.storage_offset(), w.shape,
                                                             w.stride()):
                # the same elements in the same places: undefined only for an operator that
                # reads other places than it writes (scatter_ of its own self as src)
                if _aliasing_changes_the_result(step, args, kwargs, t):
                    return True
                continue
            if bool(torch.isin(_offsets(w), _offsets(t)).any()):
                return True
    return False


def _aliasing_changes_the_result(step, args, kwargs, t):
    """Whether the CPU's step on copies of its operands gives other values (results and written
    operands) where the operand t is read from a copy of its own instead of the memory it shares
    with a written one."""
    def detached(a):
        if isinstance(a, torch.Tensor):
            return a.detach()
        return [detached(x) for x in a] if isinstance(a, list) else a

    given = ([detached(a) for a in args], {k: detached(v) for k, v in kwargs.items()})
    at = next(i for i, x in enumerate(tensors_of(args, kwargs)) if x is t)

    def run(separate):
        memo = {}
        if separate:
            td = tensors_of(*given)[at]
            memo[id(td)] = td.clone()
        a, k = copy.deepcopy(given, memo)
        try:
            res = resolve(step.op)(*a, **k)
        except Exception as e:  # noqa: BLE001
            return type(e), []
        res = list(res) if isinstance(res, (tuple, list)) else [res]
        operands = [x for i, x in enumerate(tensors_of(a, k)) if i != at]
        return None, [x for x in res + operands if isinstance(x, torch.Tensor)]

    def same(x, y):
        return x.shape == y.shape and x.dtype == y.dtype and bool(
            ((x == y) | ((x != x) & (y != y))).all())

    with torch.no_grad():
        (e1, r1), (e2, r2) = run(False), run(True)
    return e1 is not e2 or len(r1) != len(r2) or not all(same(x, y) for x, y in zip(r1, r2))


def _replay_synced(env, synced, step, args, kwargs):
    """Gives the rerun's uninitialised storages of `step` the bytes the run gave them."""
    targets = [(("operand", i), t) for i, t in enumerate(tensors_of(args, kwargs))]
    targets += [(("result", key), t) for key, t in env.results.items() if key[0] == step.n]
    for (kind, at), t in targets:
        raw = synced.get((step.n, kind, at))
        if raw is not None and isinstance(t, torch.Tensor) \
                and t.untyped_storage().nbytes() == raw.numel():
            _storage_bytes(t).copy_(raw)


def _keep_refused_outs(cpu_tensors, dev_tensors, geoms):
    """Where both sides refused a step, an out= that the device left as it was is right even when
    the CPU resized it before refusing: the CPU's tensor gets its view back (its storage only grows
    on a resize, and keeps its elements), so that the next steps start from the same tensors."""
    for ct, dt, (offset, shape, stride) in zip(cpu_tensors, dev_tensors, geoms):
        if (tuple(ct.shape), tuple(ct.stride())) == (shape, stride) or not isinstance(
                dt, torch.Tensor) or (tuple(dt.shape), tuple(dt.stride())) != (shape, stride):
            continue
        try:
            with torch.no_grad():
                ct.set_(ct.untyped_storage(), offset, shape, stride)
        except RuntimeError:
            pass  # a tensor that cannot be restrided stays resized and is compared as such


def resync(c, d):
    """Gives the device tensor the CPU's values (within tolerance already), so that the next steps
    start from the same inputs; an expanded one through one element of each location (where the
    CPU's threads left any one's value: a batch norm statistic), others that overlap themselves
    skipped."""
    if not isinstance(d, torch.Tensor) or d.device.type != DEV or c.shape != d.shape \
            or c.dtype != d.dtype or d.numel() == 0:
        return
    if any(s == 0 and n > 1 for s, n in zip(d.stride(), d.shape)):
        one = tuple(slice(0, 1) if s == 0 else slice(None) for s in d.stride())
        # detached: an integer tensor an in-place step gave a differentiable value (masked_fill_
        # of a float that requires grad) requires grad itself, and autograd refuses its views
        c, d = c.detach()[one], d.detach()[one]
        if torch._debug_has_internal_overlap(d) != 0:
            return
    with torch.no_grad():
        d.data.copy_(c.detach().to(DEV))


# ----------------------------------------------------------------------------------------------
# Running a program on both sides

@dataclasses.dataclass
class Failure:
    step: int
    op: str
    kind: str
    message: str

    def signature(self):
        return (self.op, self.kind)


def allowed(step, cpu_exc, dev_exc, args, dev_args=(), strides=((), ())):
    for name, match, _ in ALLOWED:
        if match(step, cpu_exc, dev_exc, (args, dev_args, strides)):
            return name
    return None


def strides_read(step, env):
    """The strides of a raw-reading step's tensor operands and of the tensors its as_strided views
    are taken of, before the step runs (empty for other steps)."""
    if not _reads_raw(step):
        return []
    out = []

    def walk(ref):
        if isinstance(ref, View):
            t = env.get(ref.base)
            for op in ref.ops:
                if op[0] == "as_strided":
                    out.append(tuple(t.stride()))
                t = apply_ops(t, (op,))
            walk(ref.base)
        elif isinstance(ref, TList):
            for r in ref.items:
                walk(r)

    try:
        out += [tuple(t.stride()) for t in tensors_of(*env.args(step))]
        for ref in _refs(step):
            walk(ref)
    except Exception:  # noqa: BLE001  (an operand that cannot be built: the step raises)
        pass
    return out


def _diverges(geoms, before, args, kwargs, res):
    """Whether a step that read memory laid out otherwise on the two sides left a difference
    that later steps would meet through shared storage: a result that views an operand's storage
    (the CPU's values resynced into it would land on other elements of the device's), or an
    operand the step wrote or restrided (it wrote through its window onto other elements)."""
    after = tensors_of(args, kwargs)
    storages = {t.untyped_storage().data_ptr() for t in after}
    for r in res if isinstance(res, (tuple, list)) else [res]:
        if isinstance(r, torch.Tensor) and r.untyped_storage().data_ptr() in storages:
            return True
    for t, (offset, shape, stride), b in zip(after, geoms, before):
        if (t.storage_offset(), tuple(t.shape), tuple(t.stride())) != (offset, shape, stride):
            return True
        if t.dtype == b.dtype and t.numel() and not torch.equal(
                *(u.detach().clone(memory_format=torch.contiguous_format).view(-1).view(torch.uint8)
                  for u in (t, b))):
            return True
    return False


def _aliased_by_layout(cgeoms, dgeoms, cpu, dev):
    """Whether a result views an operand's storage on one side and not on the other, where that
    operand is laid out otherwise on the two sides (flatten_dense_tensors views a row-major
    operand and copies a channels_last one; the device lays results out row-major)."""
    def shares(args, kwargs, res):
        ops = tensors_of(args, kwargs)
        rs = [r for r in (res if isinstance(res, (tuple, list)) else [res])
              if isinstance(r, torch.Tensor) and r.numel()]
        return [[t.numel() > 0 and r.untyped_storage().data_ptr() == t.untyped_storage().data_ptr()
                 for t in ops] for r in rs]
    c, d = shares(*cpu), shares(*dev)
    if len(c) != len(d) or len(cgeoms) != len(dgeoms):
        return False
    return any(cs != ds and j < len(cgeoms) and cgeoms[j][2] != dgeoms[j][2]
               for cr, dr in zip(c, d) for j, (cs, ds) in enumerate(zip(cr, dr)))


def _resized_across_layouts(step, cgeoms, dgeoms, args, kwargs, res):
    """Whether a step resized a tensor (an out=, or resize_ and resize_as_ of a view) that the two
    sides lay out otherwise: its elements now read the storage's bytes in another order on each
    side, and giving the device the CPU's bytes would move the elements of its other views."""
    after = tensors_of(args, kwargs)
    shared = {r.untyped_storage().data_ptr()
              for r in (res if isinstance(res, (tuple, list)) else [res])
              if isinstance(r, torch.Tensor)} if op_family(step.op) in UNINITIALISED else set()
    for t, cg, dg in zip(after, cgeoms, dgeoms):
        resized = tuple(t.shape) != cg[1] or t.untyped_storage().data_ptr() in shared
        if resized and (cg[0], cg[2]) != (dg[0], dg[2]):
            return True
    return False


def _pool_window_outside(step, env):
    """A max pooling whose window lies wholly in the padding somewhere: the CPU gives that output
    an index past its plane, and its gradient then writes outside the input's storage (a heap
    corruption without the device). Such a step runs on neither side."""
    if op_family(step.op) != "max_pool2d_with_indices":
        return False
    try:
        args, _ = env.args(step)
        x = args[0]
        pair = (lambda v, d: (list(v) * 2 if len(v) == 1 else list(v)) if v else d)
        k = pair(_arg(step, args, "kernel_size", []), None)
        st = pair(_arg(step, args, "stride", []), k)
        pad = pair(_arg(step, args, "padding", [0]), [0, 0])
        dil = pair(_arg(step, args, "dilation", [1]), [1, 1])
        ceil = bool(_arg(step, args, "ceil_mode", False))
        for size, kk, ss, pp, dd in zip(x.shape[-2:], k, st, pad, dil):
            span = size + 2 * pp - dd * (kk - 1) - 1
            n = (-(-span // ss) if ceil else span // ss) + 1
            if ceil and (n - 1) * ss >= size + pp:
                n -= 1
            for o in range(max(n, 0)):
                if all(not 0 <= o * ss - pp + j * dd < size for j in range(kk)):
                    return True
    except Exception:  # noqa: BLE001  (arguments the operator refuses: it raises on both sides)
        return False
    return False


def _int_min_by_minus_one(step, env):
    """An integer division rounding toward zero of the dtype's least value by -1 (int32, int64):
    the CPU's machine division traps (SIGFPE kills the process). Such a step runs on neither
    side."""
    if op_family(step.op) != "div":
        return False
    try:
        args, _ = env.args(step)
        if _arg(step, args, "rounding_mode", None) != "trunc":
            return False
        a, b = args[0], args[1]
        dt = torch.result_type(a, b)
        if dt not in (torch.int32, torch.int64):
            return False
        a, b = (torch.as_tensor(v).to(dt) for v in (a, b))
        return bool(((a == torch.iinfo(dt).min) & (b == -1)).any())
    except Exception:  # noqa: BLE001  (arguments the operator refuses: it raises on both sides)
        return False


# The CPU's softmax kernels write an out= as if it were dense: one whose elements share memory
# (expanded) has them write past its storage (a heap corruption, or a crash).
UNCHECKED_OVERLAP = {"_softmax", "_log_softmax", "_softmax_backward_data",
                     "_log_softmax_backward_data"}


def _out_shares_memory_unchecked(step, env):
    """A step whose CPU kernel writes through an out= that overlaps itself runs on neither
    side."""
    if op_family(step.op) not in UNCHECKED_OVERLAP or not step.kwargs:
        return False
    try:
        _, kwargs = env.args(step)
    except Exception:  # noqa: BLE001  (Missing, or a view the operand does not allow)
        return False
    return any(isinstance(t, torch.Tensor) and torch._debug_has_internal_overlap(t) != 0
               for t in kwargs.values())


def _align_versions(versions, cts, dts):
    """After a known deviation where one side wrote its operands in place and the other refused,
    the refusing side's operands count the same writes: autograd then judges a later use of a
    tensor saved for backward alike on both sides (the values are resynced from the CPU's)."""
    for ct, dt, cv, dv in zip(cts, dts, *versions):
        wrote = (ct._version - cv, dt._version - dv)
        behind = ct if wrote[0] < wrote[1] else dt
        for _ in range(abs(wrote[0] - wrote[1])):
            torch.autograd.graph.increment_version(behind)


def run_program(prog, stop_at_first=True, log=None):
    """Runs prog on both sides; returns the list of failures (empty when all steps match)."""
    torch.manual_seed(prog.seed)
    cpu = Env(prog, "cpu")
    dev = Env(prog, DEV)
    failures = []

    def fail(n, op, kind, msg):
        failures.append(Failure(n, op, kind, msg))
        if log:
            log(f"step {n} {op}: {kind}: {msg}")

    for n, step in enumerate(prog.steps):
        try:
            try:  # a step whose operand the device could not make runs on neither side
                dev.args(step)
            except Missing:
                raise
            except Exception:  # noqa: BLE001  (a view the operand does not allow: run_step's)
                pass
            if _pool_window_outside(step, cpu) or _int_min_by_minus_one(step, cpu) \
                    or _out_shares_memory_unchecked(step, cpu):
                continue
            ref_res, ref_ops = None, []
            if _wants_ref(step, cpu):
                try:
                    up = Env.__new__(Env)
                    up.dev, up.upcast, up.inputs, up.results = "cpu", True, cpu.inputs, cpu.results
                    ua, uk = up.args(step)
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        ref_res = call(step.op, up)(*ua, **uk)
                    ref_ops = tensors_of(ua, uk)  # the wider operands after the step
                except Exception:  # noqa: BLE001
                    ref_res, ref_ops = None, []
            try:
                cts = tensors_of(*cpu.args(step))
                cgeoms = [(t.storage_offset(), tuple(t.shape), tuple(t.stride())) for t in cts]
                dts = tensors_of(*dev.args(step))
                dgeoms = [(t.storage_offset(), tuple(t.shape), tuple(t.stride())) for t in dts]
                before = [t.detach().clone() for t in cts]
                versions = ([t._version for t in cts], [t._version for t in dts])
            except Exception:  # noqa: BLE001
                cgeoms, dgeoms, before, versions = [], [], [], ([], [])
            cshapes = [g[1] for g in cgeoms]
            if ref_res is None:
                ref_res = _libm_ref(step, cpu)
            if op_family(step.op) == "native_layer_norm_backward":
                ref_res = _float_layer_norm_backward_ref(step, cpu) or ref_res
            sum_res = _sum_ref(step, cpu)  # float64 computations of float inputs too
            if sum_res is not None:
                ref_res = sum_res
            gelu_res = _gelu_backward_ref(step, cpu)  # float64 of float inputs too
            if gelu_res is not None:
                ref_res = gelu_res
            if ref_res is None:
                ref_res = _var_ref(step, cpu)
            if ref_res is None:
                ref_res = _adaptive_avg_ref(step, cpu)
            if ref_res is None:
                ref_res = _softmax_backward_ref(step, cpu)
            if ref_res is None:
                ref_res = _convolution_ref(step, cpu)
            float_res = _float_convolution_ref(step, cpu)
            if float_res is not None:
                ref_res = float_res
            bn_res, bn_ops = _batch_norm_ref(step, cpu)
            wide_ops = _batch_norm_wide_ref(step, cpu)[1] if step.op == "native_batch_norm.out" \
                else []
            if bn_res is not None:  # a float64 input (its out= may be narrower)
                ref_res, ref_ops = bn_res, bn_ops
            alt_res = _contiguous_out_result(step, cpu)
            strides = (strides_read(step, cpu), strides_read(step, dev))
            ca, ck, cr, ce = run_step(step, cpu)
            da, dk, dr, de = run_step(step, dev)
        except Missing:
            continue
        if log:
            log(f"step {n} {step.op}: cpu {'raised ' + type(ce).__name__ if ce else 'ok'}, "
                f"device {'raised ' + type(de).__name__ if de else 'ok'}")
        if ce is not None and de is not None:
            _keep_refused_outs(tensors_of(ca, ck), tensors_of(da, dk), cgeoms)
        known = allowed(step, ce, de, tensors_of(ca, ck), tensors_of(da, dk), strides)
        if known is not None and (ce is None) != (de is None):
            _align_versions(versions, tensors_of(ca, ck), tensors_of(da, dk))
        if known is None:
            if (ce is None) != (de is None):
                e = ce or de
                fail(n, step.op, "raise" if de else "no raise",
                     f"{'device' if de else 'CPU'} raised {type(e).__name__}: {str(e)[:300]}")
            elif ce is not None and type(ce) is not type(de):
                fail(n, step.op, "exception kind",
                     f"device {type(de).__name__}: {str(de)[:200]}; CPU {type(ce).__name__}: "
                     f"{str(ce)[:200]}")
            elif ce is None:
                m = compare_result(step, cr, dr, ca, ck, ref_res, before=before)
                if m and alt_res is not None and not compare_result(
                        step, alt_res, dr, ca, ck, ref_res, before=before):
                    m = None  # the CPU's own result into a contiguous out= (its strided one is off)
                if m and _cpu_answers_by_layout(step, cr, dr, ca, ck, before, ref_res):
                    m = None
                if m and _writes_a_factor(step, ca, ck):
                    m = None
                if m and _alpha_applied_first(step, dr, ca, ck, before, ref_res):
                    m = None
                if m:
                    fail(n, step.op, "result", m)
            if not failures or not stop_at_first:
                # An out= that a refusing operator resized holds uninitialised elements (and so may
                # every alias of its storage).
                cts = tensors_of(ca, ck)
                resized = [tuple(t.shape) for t in cts] != cshapes
                values = op_family(step.op) not in UNINITIALISED | RANDOM and \
                    (ce is None or not resized) and not _writes_a_factor(step, ca, ck)
                results = [r for r in (cr if isinstance(cr, (tuple, list)) else [cr])
                           if isinstance(r, torch.Tensor)]
                for i, (ct, dt) in enumerate(zip(cts, tensors_of(da, dk))):
                    if any(_same_view(ct, r) for r in results):
                        continue  # compared as the result (against the reference too)
                    m = compare_tensor(ct, dt, step.op, ref_ops[i] if i < len(ref_ops) else None,
                                       values=values and (not resized
                                                          or tuple(ct.shape) != cshapes[i]))
                    if m and ce is not None and de is not None and i < len(before) \
                            and not compare_tensor(before[i], dt, step.op):
                        m = None  # both refused: the CPU wrote into it first, the device did not
                    if m and _cpu_stale_batch_mean(step, cts) and any(
                            i < len(r) and isinstance(r[i], torch.Tensor)
                            and not compare_tensor(r[i].to(ct.dtype), dt, step.op,
                                                   terms=_batch_mean_terms(step, ca, ck, ct))
                            for r in (ref_ops, wide_ops)):
                        # the CPU's statistics of a mean it never computed: those of the
                        # functional form, or (where its float sums leave the range, its two
                        # layouts disagreeing) the long-double ones, within the rounding of the
                        # channel sums
                        m = None
                    if m and ce is None and _cpu_writes_by_layout(
                            step, i, dt, ca, ck, before,
                            ref_ops[i] if i < len(ref_ops) else None):
                        m = None
                    if m:
                        fail(n, step.op, "operand after", f"tensor operand {i}: {m}")
                        break
        if failures and stop_at_first:
            return failures
        if known == "row-major results" and _diverges(cgeoms, before, ca, ck, cr):
            return failures  # the two sides' storages now hold other elements by design
        if _aliased_by_layout(cgeoms, dgeoms, (ca, ck, cr), (da, dk, dr)):
            return failures  # a later write into either reaches the other on one side only
        if _resized_across_layouts(step, cgeoms, dgeoms, ca, ck, cr):
            return failures  # their storages' bytes cannot be given from one side to the other
        store(cpu, step.n, cr)
        store(dev, step.n, dr)
        for i, (ct, dt) in enumerate(zip(tensors_of(ca, ck), tensors_of(da, dk))):
            if known == "row-major results":
                continue  # windows onto storages laid out otherwise: the CPU's values are not the
                # device's elements (the step left them as they were: _diverges)
            if i < len(cshapes) and tuple(ct.shape) != cshapes[i]:
                # resized: its new elements are uninitialised
                sync_storage(ct, dt, cpu.synced, (step.n, "operand", i))
            resync(ct, dt)
        for key in cpu.results:
            if key[0] == step.n and key in dev.results:
                if op_family(step.op) in UNINITIALISED:
                    sync_storage(cpu.results[key], dev.results[key], cpu.synced,
                                 (step.n, "result", key))
                resync(cpu.results[key], dev.results[key])
    # The final state of every live tensor.
    for k, (ct, dt) in enumerate(zip(cpu.inputs, dev.inputs)):
        m = compare_tensor(ct, dt, "final")
        if m:
            fail(len(prog.steps), "final", "final state", f"input {k}: {m}")
            return failures
    if prog.grad:
        _compare_grads(prog, cpu, dev, fail)
    return failures


# float64 has no wider type on the CPU: the C library's functions (through numpy) are the accurate
# reference of the element-wise functions, where the CPU's vector code saturates early.
LIBM = ("exp", "cosh", "sinh", "tanh", "sin", "cos", "tan", "asin", "acos", "atan", "asinh",
        "acosh", "atanh", "log", "log2", "log10", "sqrt")


def _libm_ref(step, env):
    fam = op_family(step.op)
    if fam not in LIBM + ("hardswish", "gelu", "fast_gelu", "native_layer_norm",
                          "native_layer_norm_backward", "mm", "addmm") or not step.args:
        return None
    try:
        import numpy
        x = env.get(step.args[0])
        if fam in LIBM and isinstance(x, torch.Tensor) and not x.is_floating_point() \
                and not x.is_complex():
            x = x.double()  # integers are computed in float: the float64 value, rounded
        if not isinstance(x, torch.Tensor) or x.dtype != torch.float64:
            return None
        if fam in ("mm", "addmm"):  # products and sums past the range
            return _matrix_product_ref(step, env, numpy)
        if fam == "hardswish":  # x * min(max(x + 3, 0), 6) / 6 in the x87's wider exponent
            v = x.detach().clone().numpy().astype(numpy.longdouble)
            # (a 0-dim array's arithmetic gives numpy scalars: asarray)
            return torch.from_numpy(numpy.asarray(v * numpy.clip(v + 3, 0, 6) / 6,
                                                  dtype=numpy.float64))
        # x (1 + erf(x / sqrt 2)) / 2 cancels below 0 (both sides a few ulp of erf off, apart),
        # x erfc(-x / sqrt 2) / 2 does not; nor does the tanh form's x / (1 + exp(-2 u)) (where
        # 1 + tanh(u) gives the CPU's scalar loop an ulp of 1 and its vector body 0), in long
        # double
        if fam in ("gelu", "fast_gelu"):  # (fast_gelu: the tanh form)
            v = x.detach().clone()
            if fam == "gelu" and _arg(step, env.args(step)[0], "approximate", "none") == "none":
                return 0.5 * v * torch.erfc(-v / math.sqrt(2))
            w = v.numpy().astype(numpy.longdouble)
            with numpy.errstate(all="ignore"):
                r = w / (1 + numpy.exp(-2 * _gelu_tanh_u(w, numpy)))
            return torch.from_numpy(numpy.asarray(r, dtype=numpy.float64))
        if fam == "native_layer_norm":  # squares of float64 values past the range
            return _layer_norm_ref(step, env, x, numpy)
        if fam == "native_layer_norm_backward":  # products and sums past the range
            return _layer_norm_backward_ref(step, env, numpy)
        names = {"asin": "arcsin", "acos": "arccos", "atan": "arctan", "asinh": "arcsinh",
                 "acosh": "arccosh", "atanh": "arctanh"}
        fn = getattr(numpy, names.get(fam, fam))
        with numpy.errstate(all="ignore"):
            return torch.from_numpy(numpy.asarray(fn(x.detach().clone().numpy()),
                                                  dtype=numpy.float64))
    except Exception:  # noqa: BLE001
        return None


def _sum_ref(step, env):
    """The long-double sum, mean or product of an input computed in float64 (an integer one
    converted to it, as the CPU does for a floating dtype= or out=): float64's own
    additions overflow and meet an infinity in the order the CPU's loop takes ([M, M, -inf] is
    NaN, [M, -inf, M] -inf), where the exact sum is the infinity present; a product overflows
    before it meets a zero factor (NaN where the exact product is 0). A product of float or half
    values too: the CPU's lanes underflow to 0 before meeting an infinity (NaN where the exact
    product is that infinity)."""
    if op_family(step.op) not in ("sum", "mean", "prod") or not step.args:
        return None
    try:
        import numpy
        args, kwargs = env.args(step)
        x, out = args[0], kwargs.get("out")
        # A float, half or integer input computed in float64 (its dtype= or out= says so) too, and
        # an integer one computed in any floating dtype (a product of 0..999 into a half out=).
        wide = _arg(step, args, "dtype", None) or (
            out.dtype if isinstance(out, torch.Tensor) else None) or getattr(x, "dtype", None)
        if not isinstance(x, torch.Tensor) or x.is_complex() or x.dtype == torch.bool \
                or not (wide == torch.float64 or (
                    not x.is_floating_point() and isinstance(wide, torch.dtype)
                    and wide.is_floating_point) or (
                    op_family(step.op) == "prod" and x.is_floating_point())):
            return None
        dim = _arg(step, args, "dim", None)
        dims = [dim] if isinstance(dim, int) else list(dim or [])
        axis = tuple(d % x.dim() for d in dims) if dims and x.dim() else None
        keep = bool(_arg(step, args, "keepdim", False))
        fn = {"sum": numpy.sum, "mean": numpy.mean, "prod": numpy.prod}[op_family(step.op)]
        with numpy.errstate(all="ignore"):
            # A copy: numpy's view of a tensor leaves its storage unresizable.
            v = x.detach().cpu().double().clone().numpy().astype(numpy.longdouble)
            r = fn(v, axis=axis, keepdims=keep)
            return torch.from_numpy(numpy.asarray(r).astype(numpy.float64))
    except Exception:  # noqa: BLE001
        return None


def _var_ref(step, env):
    """The long-double variance of a float64 input: the CPU's float64 running mean and squares
    overflow (inf - inf, NaN) where the exact variance of finite values past the range is inf, and
    its whole-tensor mean overflows (inf) where equal values have none (0)."""
    if op_family(step.op) != "var" or not step.args:
        return None
    try:
        import numpy
        args, _ = env.args(step)
        x = args[0]
        if not isinstance(x, torch.Tensor) or x.dtype != torch.float64:
            return None
        dim = _arg(step, args, "dim", None)
        dims = [dim] if isinstance(dim, int) else list(dim or [])
        axis = tuple(d % x.dim() for d in dims) if dims and x.dim() else None
        keep = bool(_arg(step, args, "keepdim", False))
        correction = _arg(step, args, "correction", None)
        correction = 1.0 if correction is None else float(correction)
        v = x.detach().cpu().clone().numpy().astype(numpy.longdouble)
        n = v.size if axis is None else math.prod(v.shape[d] for d in axis)
        with numpy.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dev = v - v.mean(axis=axis, keepdims=True)
            m2 = (dev * dev).sum(axis=axis, keepdims=keep)
            r = m2 / numpy.longdouble(max(0.0, n - correction))
            return torch.from_numpy(numpy.asarray(r).astype(numpy.float64))
    except Exception:  # noqa: BLE001
        return None


def _softmax_backward_ref(step, env):
    """The long-double gradient of a float64 softmax or log_softmax: the CPU's float64 sum of the
    output gradient overflows and meets an infinity in its order ([M, 2, M, -inf] is NaN), where
    the exact sum is that infinity (log_softmax's g - exp(out) * sum(g) is then inf)."""
    fam = op_family(step.op)
    if fam not in ("_softmax_backward_data", "_log_softmax_backward_data"):
        return None
    try:
        import numpy
        args, _ = env.args(step)
        g, out, dim = args[0], args[1], args[2]
        if not all(isinstance(t, torch.Tensor) and t.dtype == torch.float64 for t in (g, out)) \
                or g.shape != out.shape or g.dim() == 0:
            return None
        ld = lambda t: t.detach().cpu().clone().numpy().astype(numpy.longdouble)  # noqa: E731
        gv, ov, d = ld(g), ld(out), dim % g.dim()
        with numpy.errstate(all="ignore"):
            if fam == "_log_softmax_backward_data":
                r = gv - numpy.exp(ov) * gv.sum(axis=d, keepdims=True)
            else:
                r = ov * (gv - (gv * ov).sum(axis=d, keepdims=True))
        return torch.from_numpy(numpy.asarray(r, dtype=numpy.float64))
    except Exception:  # noqa: BLE001
        return None


def _adaptive_avg_ref(step, env):
    """The long-double adaptive average pooling of a float64 input: the CPU sums a window in
    float64 before dividing, which overflows where the window's mean is finite."""
    fam = op_family(step.op)
    if fam not in ("adaptive_avg_pool1d", "adaptive_avg_pool2d", "_adaptive_avg_pool2d"):
        return None
    try:
        import numpy
        args, _ = env.args(step)
        x, size = args[0], list(_arg(step, args, "output_size", []))
        k = 1 if fam.endswith("1d") else 2
        if not isinstance(x, torch.Tensor) or x.dtype != torch.float64 or len(size) != k \
                or x.dim() < k + 1 or x.numel() == 0 or any(s <= 0 for s in size):
            return None
        a = x.detach().cpu().clone().numpy().astype(numpy.longdouble)
        ins = a.shape[-k:]
        out = numpy.empty(a.shape[:-k] + tuple(size), dtype=numpy.longdouble)
        bounds = [[(i * n // o, -(-(i + 1) * n // o)) for i in range(o)]
                  for n, o in zip(ins, size)]
        for idx in numpy.ndindex(*size):
            window = tuple(slice(*bounds[d][i]) for d, i in enumerate(idx))
            out[(...,) + idx] = a[(...,) + window].mean(axis=tuple(range(-k, 0)))
        return torch.from_numpy(out.astype(numpy.float64))
    except Exception:  # noqa: BLE001
        return None


def _relaid(args, kwargs, tensors):
    """args and kwargs with their tensors (in tensors_of order) replaced by the given ones."""
    it = iter(tensors)

    def sub(a):
        if isinstance(a, torch.Tensor):
            return next(it)
        if isinstance(a, list):
            return [sub(t) for t in a]
        return a
    return [sub(a) for a in args], {k: sub(v) for k, v in kwargs.items()}


def _cpu_answers_by_layout(step, cr, dr, cargs, ckwargs, before, ref):
    """True when the device's result is the CPU's own for the same operand values laid out
    contiguously, or each as a strided view: where the CPU's answer depends on its operands' layout
    (a vectorised body and a scalar tail that treat NaN or overflow apart, a strided path that
    reads a stride wrongly), the device may give either of its answers."""
    if not before or len(before) != len(tensors_of(cargs, ckwargs)):
        return False
    if not any(isinstance(r, torch.Tensor) and r.is_floating_point()
               for r in (cr if isinstance(cr, (tuple, list)) else [cr])):
        return False
    lays = (lambda t: t.clone().contiguous(),
            lambda t: torch.stack([t, t], -1)[..., 0] if t.dim() else t.clone(),
            # column-major (a copy: a single row or column is both layouts at once, and an
            # in-place step must not write into `before`)
            lambda t: t.t().clone(memory_format=torch.contiguous_format).t() if t.dim() == 2
            else t.clone())
    forms = [(lay, contextlib.nullcontext) for lay in lays]
    if op_family(step.op) in VECTOR_BODY or _half_alpha(step, cargs, ckwargs):
        forms += [(lambda t: t.clone(), _VectorBodyForms), (lambda t: t.clone(), _ScalarTailForms)]
    answers = {}
    for lay, form in forms:
        try:
            a, k = _relaid(cargs, ckwargs, [lay(t) for t in before])
            with warnings.catch_warnings(), form(HALF_ALPHA if form in (
                    _VectorBodyForms, _ScalarTailForms) and op_family(step.op) in HALF_ALPHA
                    else VECTOR_BODY) if form is not contextlib.nullcontext else form():
                warnings.simplefilter("ignore")
                alt = call(step.op, _CPU_ENV)(*a, **k)
        except Exception:  # noqa: BLE001  (that layout is refused: no answer to compare with)
            continue
        if not compare_result(step, alt, dr, cargs, ckwargs, ref, before=before):
            return True
        answers[form] = alt
    vec, one = answers.get(_VectorBodyForms), answers.get(_ScalarTailForms)
    if isinstance(vec, torch.Tensor) and isinstance(one, torch.Tensor) \
            and isinstance(dr, torch.Tensor):
        # Which of its bodies computes an element depends on where it falls: each element may be
        # either one's.
        d = dr.detach().cpu()
        if vec.shape == one.shape == d.shape and vec.dtype == one.dtype == d.dtype:
            pick = ((d - one).abs() < (d - vec).abs()) | (torch.isnan(d) & torch.isnan(one))
            if not compare_result(step, torch.where(pick, one, vec), dr, cargs, ckwargs, ref,
                                  before=before):
                return True
    for alt in _matrix_in_order(step, before, cargs):
        if not compare_result(step, alt, dr, cargs, ckwargs, ref, before=before):
            return True
    return False


def _cpu_writes_by_layout(step, i, dt, cargs, ckwargs, before, ref):
    """True when the device left in operand i (a running statistic) what the CPU leaves there for
    the same operand values laid out contiguously, or each as a strided view: the CPU's sums of a
    strided input run in another order than those of a contiguous one (a channel of 1e30 and
    -1e30 beside small values: the CPU's means 0.94 and 1.95, the exact one 0.42)."""
    if not before or len(before) != len(tensors_of(cargs, ckwargs)) or i >= len(before) \
            or not before[i].is_floating_point():
        return False
    for lay in (lambda t: t.clone().contiguous(),
                lambda t: torch.stack([t, t], -1)[..., 0] if t.dim() else t.clone()):
        try:
            a, k = _relaid(cargs, ckwargs, [lay(t) for t in before])
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                call(step.op, _CPU_ENV)(*a, **k)
        except Exception:  # noqa: BLE001  (that layout is refused: no answer to compare with)
            continue
        if not compare_tensor(tensors_of(a, k)[i], dt, step.op, ref):
            return True
    return False


def _alpha_applied_first(step, dr, cargs, ckwargs, before, ref):
    """float64 add, sub and rsub whose alpha a float cannot hold: the device multiplies by alpha
    first and then adds ("`add`, `sub` and `rsub` of float64 with an `alpha` that a float cannot
    hold exactly ... multiply by alpha first"), where the CPU fuses the two."""
    fam = op_family(step.op)
    alpha = _arg(step, cargs, "alpha", 1)
    if fam not in ("add", "sub", "rsub") or not isinstance(alpha, float) or not before \
            or float(torch.tensor(alpha, dtype=torch.float32)) == alpha \
            or not isinstance(dr, torch.Tensor) or dr.dtype != torch.float64:
        return False
    try:
        a = before[0]
        b = before[1] if len(before) > 1 else _arg(step, cargs, "other", None)
        if fam == "rsub":
            a, b = b, a
        a, b = (v.double() if isinstance(v, torch.Tensor) else torch.tensor(v, dtype=torch.float64)
                for v in (a, b))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            alt = (torch.add if fam == "add" else torch.sub)(a, torch.mul(b, alpha))
    except Exception:  # noqa: BLE001
        return False
    return not compare_result(step, alt, dr, cargs, ckwargs, ref, before=before)


def in_order_product(a, b, s=None, beta=1, alpha=1):
    """a @ b of float or double matrices (or beta * s + alpha * (a @ b), s broadcast) summed in
    order of k, each product taken unrounded into the running sum, which is rounded to the dtype
    at each step, and beta * s + alpha * sum rounded once: the order of the CPU's main matrix
    kernels, which its library keeps for every shape on some processors but leaves on others for
    kernels that round each product, and beta * s, apart (NaN where an infinity meets a product
    past the range, or beta * s past the range meets an infinite sum). Products and sums of a
    wider type (double for float, long double for double): a product of doubles may lose its last
    bits there. None for other dtypes or sizes."""
    import numpy
    if a.dim() != 2 or b.dim() != 2 or a.dtype != b.dtype \
            or a.dtype not in (torch.float32, torch.float64) \
            or a.shape[1] != b.shape[0] or a.shape[0] * a.shape[1] * b.shape[1] > 1 << 24:
        return None
    own = numpy.float32 if a.dtype == torch.float32 else numpy.float64
    wide = numpy.float64 if a.dtype == torch.float32 else numpy.longdouble
    # (copies: numpy's view of a tensor leaves its storage unresizable)
    x = a.detach().cpu().double().clone().numpy().astype(wide)
    y = b.detach().cpu().double().clone().numpy().astype(wide)
    total = numpy.zeros((a.shape[0], b.shape[1]), dtype=wide)
    with numpy.errstate(all="ignore"):
        for k in range(a.shape[1]):
            total = (total + x[:, k:k + 1] * y[k:k + 1, :]).astype(own).astype(wide)
        if s is not None:
            sv = numpy.broadcast_to(s.detach().cpu().double().clone().numpy().astype(wide),
                                    total.shape)
            total = wide(beta) * sv + wide(alpha) * total if beta != 0 else wide(alpha) * total
        out = numpy.asarray(total.astype(own), dtype=numpy.float64)
    return torch.from_numpy(out).to(a.dtype)


def _matrix_in_order(step, before, cargs):
    """The device's order of mm and addmm (in_order_product), with alpha applied to the sum and
    taken into mat2's terms, as the CPU's kernels do on processors where its library keeps that
    order."""
    fam = op_family(step.op)
    if fam not in ("mm", "addmm") or len(before) < (2 if fam == "mm" else 3):
        return []
    s, a, b = (None, before[0], before[1]) if fam == "mm" else before[:3]
    beta, alpha = _arg(step, cargs, "beta", 1), _arg(step, cargs, "alpha", 1)
    if not isinstance(beta, (int, float)) or not isinstance(alpha, (int, float)) \
            or isinstance(beta, bool) or isinstance(alpha, bool):
        return []
    try:
        forms = [in_order_product(a, b, s, beta, alpha)]
        if s is not None and alpha != 1:
            forms.append(in_order_product(a, b * alpha, s, beta, 1))
    except Exception:  # noqa: BLE001  (operands that do not broadcast: the step refused)
        return []
    return [f for f in forms if f is not None]


class _CpuEnv:
    """The CPU, for a step whose arguments are the values themselves."""

    dev = "cpu"

    def args(self, step):
        return list(step.args), dict(step.kwargs)


_CPU_ENV = _CpuEnv()


def _layer_norm_ref(step, env, x, numpy):
    """float64 layer norm (output, mean, rstd) computed in long double."""
    args, _ = env.args(step)
    norm, w, b, eps = (_arg(step, args, n, None) for n in ("normalized_shape", "weight", "bias",
                                                           "eps"))
    k = len(norm)
    if not k or x.dim() < k or tuple(x.shape[x.dim() - k:]) != tuple(norm):
        return None
    ld = lambda t: t.detach().clone().numpy().astype(numpy.longdouble)  # noqa: E731
    v = ld(x)
    axes = tuple(range(x.dim() - k, x.dim()))
    # The mean about each row's first value (where finite): long double's sum of 33,000 DBL_MAX
    # rounds, and its mean came an ulp (1e289) off, a deviation in every element, where the
    # exact one is 0. A row of finite values takes its exact mean (1e30 and -1e30 beside 6.8:
    # long double's sum loses the 6.8, and the sign of a deviation from the mean with it).
    pivot = numpy.zeros(v.shape[:x.dim() - k] + (1,) * k, dtype=numpy.longdouble)
    if v.size:
        head = v[(Ellipsis,) + (slice(0, 1),) * k]
        pivot = numpy.where(numpy.isfinite(head), head, 0)
    mean = pivot + (v - pivot).mean(axis=axes, keepdims=True)
    n = math.prod(norm)
    if v.size and v.size <= 1 << 16:
        rows = x.detach().double().reshape(-1, n)
        exact = _exact_channel_means(rows.t(), numpy).reshape(mean.shape)
        finite = torch.isfinite(rows).all(1).numpy().reshape(mean.shape)
        mean = numpy.where(finite, exact, mean)
    rstd = 1 / numpy.sqrt(((v - mean) ** 2).mean(axis=axes, keepdims=True) + eps)
    y = (v - mean) * rstd
    if isinstance(w, torch.Tensor):
        y = y * ld(w)
    if isinstance(b, torch.Tensor):
        y = y + ld(b)
    return tuple(torch.from_numpy(numpy.asarray(t, dtype=numpy.float64)) for t in (y, mean, rstd))


def _long_matmul(a, b, addend=None):
    """a @ b (+ addend, broadcast) of float64 tensors computed in long double, rounded to
    float64."""
    import numpy
    ld = lambda t: t.detach().cpu().clone().numpy().astype(numpy.longdouble)  # noqa: E731
    with numpy.errstate(all="ignore"):
        r = numpy.matmul(ld(a), ld(b))
        return torch.from_numpy(numpy.asarray(r if addend is None else r + ld(addend),
                                              dtype=numpy.float64))


def _matrix_product_ref(step, env, numpy):
    """float64 mm and addmm computed in long double (its wider exponent holds the products and
    partial sums that leave float64's range)."""
    args, _ = env.args(step)
    ts = tensors_of(args, {})
    factors = ts[-2:]  # self (addmm's, broadcast) comes first
    if len(ts) < 2 or any(t.dtype != torch.float64 for t in ts) \
            or any(t.dim() != 2 for t in factors):
        return None
    ld = lambda t: t.detach().clone().numpy().astype(numpy.longdouble)  # noqa: E731
    if op_family(step.op) == "mm":
        return _long_matmul(*factors)
    with numpy.errstate(all="ignore"):
        alpha, beta = (_arg(step, args, n, 1) for n in ("alpha", "beta"))
        r = numpy.matmul(ld(factors[0]), ld(factors[1])) * numpy.longdouble(alpha)
        if beta != 0:  # beta 0 ignores self, NaN and all
            r = r + numpy.longdouble(beta) * ld(ts[0])
    return torch.from_numpy(numpy.asarray(r, dtype=numpy.float64))


def _batch_norm_args(step, args):
    return [_arg(step, args, n, None) for n in ("input", "weight", "bias", "running_mean",
                                                "running_var", "training", "momentum", "eps")]


def _batch_norm_written(args, kwargs, running_mean, running_var, res):
    """The values batch norm leaves in its operands (running statistics as (operand, value) pairs,
    then out=, save_mean= and save_invstd= from res), aligned with tensors_of; None for the
    operands it only reads."""
    written = {id(running_mean[0]): running_mean[1], id(running_var[0]): running_var[1]}
    for k, r in zip(("out", "save_mean", "save_invstd"), res):
        if isinstance(kwargs.get(k), torch.Tensor):
            written[id(kwargs[k])] = r
    return [written.get(id(t)) for t in tensors_of(args, kwargs)]


def _batch_norm_ref(step, env):
    """Batch norm in training computed in long double (_batch_norm_wide_ref), or the functional
    form's for an out= of a strided input below float64 (_batch_norm_out_strided_ref): its
    results (output, mean, invstd) and the operands it writes (running statistics, out=), as
    (results, operands after) with None for the operands it only reads; (None, []) for other
    steps."""
    if op_family(step.op) == "native_batch_norm_backward":
        return _batch_norm_backward_ref(step, env), []
    if op_family(step.op) not in ("native_batch_norm", "_native_batch_norm_legit"):
        return None, []
    strided = _batch_norm_out_strided_ref(step, env)
    res, ops = strided if strided is not None else _batch_norm_wide_ref(step, env)
    wide = _batch_norm_wide_ref(step, env) if strided is not None else (None, [])
    if wide[0] is not None and not bool(torch.isfinite(strided[0][1]).all()) \
            and bool(torch.isfinite(wide[0][1]).all()):
        # the functional form's float sums left the range (a channel of -FLT_MAX: mean -inf,
        # output NaN) where the statistics do not: the long-double form is the answer
        res, ops = wide
    elif wide[0] is not None:
        # elsewhere, the long-double values where the functional form's float leaves the range and
        # they do not, and those of every channel whose variance lies past float's range (1e76 is
        # inf in float: invstd 0, the output the bias alone, and a momentum of 0 times it makes
        # the running variance NaN, where it stays as it was)
        inv = wide[0][2]
        past = (inv > 0) & (inv < torch.finfo(torch.float32).max ** -0.5)
        res = tuple(_finite_in_place_of(r, w, past) for r, w in zip(res, wide[0]))
        ops = [_finite_in_place_of(o, w, past) for o, w in zip(ops, wide[1])]
    if res is not None and step.op == "native_batch_norm.out":
        try:
            kwargs = env.args(step)[1]
            res = tuple(_laid_as(r, kwargs.get(k)) for r, k in zip(res, (
                "out", "save_mean", "save_invstd")))
        except Exception:  # noqa: BLE001  (operands the step refuses)
            pass
    return res, ops


def _finite_in_place_of(t, wide, channels):
    """t with wide's values (rounded to t's dtype) where t is not finite and they are, and in
    the `channels` (a mask of dimension 1, or of a tensor of one dimension) wholly."""
    if not isinstance(t, torch.Tensor) or not isinstance(wide, torch.Tensor) \
            or t.shape != wide.shape or not t.is_floating_point():
        return t
    w = wide.detach().to(t.dtype)
    take = ~torch.isfinite(t) & torch.isfinite(w)
    c = channels.numel()
    if t.dim() == 1 and t.shape[0] == c:
        take |= channels
    elif t.dim() >= 2 and t.shape[1] == c:
        take |= channels.reshape([1, c] + [1] * (t.dim() - 2))
    return torch.where(take, w, t.detach())


def _exact_channel_means(x, numpy):
    """The mean of each channel (dimension 1) of x in long double: the exact sum of a finite
    channel over its count, rounded once (the CPU sums a contiguous input in order and a strided
    one as torch.mean does, and each rounds away another part of terms that cancel); the long
    double mean of a channel holding NaN or an infinity."""
    from fractions import Fraction
    c = x.shape[1]
    # A copy: numpy's view of a tensor leaves its storage unresizable.
    rows = x.detach().double().transpose(0, 1).reshape(c, -1).clone()
    with numpy.errstate(all="ignore"):
        means = rows.numpy().astype(numpy.longdouble).mean(axis=1)
    if rows.numel() > 1 << 16:
        return means
    for k, row in enumerate(rows.tolist()):
        if row and all(math.isfinite(v) for v in row):
            exact = sum(map(Fraction, row)) / len(row)
            hi = float(exact)
            means[k] = numpy.longdouble(hi) + numpy.longdouble(float(exact - Fraction(hi)))
    return means


def _batch_norm_wide_ref(step, env):
    """Batch norm in training of a floating input computed in long double from the exact channel
    means, step by step ((x - mean) * invstd * weight + bias; invstd 0 for a variance and eps of
    0, as the CPU gives it): (results, operands after) as _batch_norm_ref, or (None, []). The
    CPU's sums of a channel and of its squared deviations leave the dtype's range where the
    statistics do not, and its two layouts round a cancelling sum differently."""
    try:
        import numpy
        args, kwargs = env.args(step)
        x, w, b, rm, rv, training, momentum, eps = _batch_norm_args(step, args)
        if not training or not isinstance(x, torch.Tensor) or not x.is_floating_point() \
                or x.dim() < 2 or x.numel() == 0:
            return None, []
        ld = lambda t: t.detach().clone().double().numpy().astype(numpy.longdouble)  # noqa: E731
        c = x.shape[1]
        n = x.numel() // c
        axes = tuple(i for i in range(x.dim()) if i != 1)
        sh = [1, c] + [1] * (x.dim() - 2)
        m = numpy.longdouble(momentum)
        with numpy.errstate(all="ignore"):
            v = ld(x)
            mean = _exact_channel_means(x, numpy)
            var = ((v - mean.reshape(sh)) ** 2).sum(axis=axes) / n
            invstd = 1 / numpy.sqrt(var + numpy.longdouble(eps))
            if eps == 0:
                invstd[var == 0] = 0
            out = (v - mean.reshape(sh)) * invstd.reshape(sh)
            if isinstance(w, torch.Tensor):
                out = out * ld(w).reshape(sh)
            if isinstance(b, torch.Tensor):
                out = out + ld(b).reshape(sh)
            new_rm = m * mean + (1 - m) * ld(rm) if isinstance(rm, torch.Tensor) else None
            new_rv = m * var * n / (n - 1) + (1 - m) * ld(rv) if isinstance(rv, torch.Tensor) \
                else None
        f64 = lambda a: None if a is None else torch.from_numpy(  # noqa: E731
            numpy.asarray(a, dtype=numpy.float64))
        res = (f64(out), f64(mean), f64(invstd))
        return res, _batch_norm_written(args, kwargs, (rm, f64(new_rm)), (rv, f64(new_rv)), res)
    except Exception:  # noqa: BLE001  (operands the step refuses: no reference)
        return None, []


def _batch_norm_backward_ref(step, env):
    """float64 batch norm gradients (input, weight, bias) in long double, or None: with
    xmu = x - mean and the rstd r (the saved statistics in training, else the running ones),
    dx = (g - sum(g) / n - xmu * sum(xmu * g) * r * r / n) * r * weight in training, g * r * weight
    otherwise; dweight = sum(xmu * g) * r; dbias = sum(g). The CPU's float64 sums in order and
    the device's in a tree each lie within a rounding of the terms, which the weight scales."""
    try:
        import numpy
        args, _ = env.args(step)
        g, x, w, rm, rv, sm, si, train, eps = (_arg(step, args, n, None) for n in (
            "grad_out", "input", "weight", "running_mean", "running_var", "save_mean",
            "save_invstd", "train", "eps"))
        mean, rstd = (sm, si) if train else (rm, rv)
        if not all(isinstance(t, torch.Tensor) and t.dtype == torch.float64
                   for t in (g, x, mean, rstd)) or x.dim() < 2 or x.numel() == 0 \
                or g.shape != x.shape:
            return None
        ld = lambda t: t.detach().clone().numpy().astype(numpy.longdouble)  # noqa: E731
        c = x.shape[1]
        n = x.numel() // c
        axes = tuple(i for i in range(x.dim()) if i != 1)
        sh = [1, c] + [1] * (x.dim() - 2)
        with numpy.errstate(all="ignore"):
            r = ld(rstd) if train else 1 / numpy.sqrt(ld(rstd) + numpy.longdouble(eps))
            wv = ld(w) if isinstance(w, torch.Tensor) else numpy.ones(c, numpy.longdouble)
            gv, xmu = ld(g), ld(x) - ld(mean).reshape(sh)
            sum_g, dotp = gv.sum(axis=axes), (xmu * gv).sum(axis=axes)
            if train:
                k = (dotp * r * r / n).reshape(sh)
                dx = (gv - (sum_g / n).reshape(sh) - xmu * k) * (r * wv).reshape(sh)
            else:
                dx = gv * (r * wv).reshape(sh)
        f64 = lambda a: torch.from_numpy(numpy.asarray(a, dtype=numpy.float64))  # noqa: E731
        return f64(dx), f64(dotp * r), f64(sum_g)
    except Exception:  # noqa: BLE001  (operands the step refuses: no reference)
        return None


def _batch_norm_out_strided_ref(step, env):
    """native_batch_norm.out in training below float64: its results and the operands it writes as
    the CPU's functional form gives them for the input laid out strided (x - mean, times invstd,
    times weight, plus bias), as (results, operands after); None for other steps. The CPU's out
    form fuses x * (invstd * weight) + (bias - mean * invstd * weight) for a contiguous input
    (inf - inf, NaN, where an infinite weight meets a nonzero mean) and, for an input dense in no
    memory format, takes save_mean's previous values as the batch mean."""
    if step.op != "native_batch_norm.out":
        return None
    try:
        args, kwargs = env.args(step)
        x, w, b, rm, rv, training, momentum, eps = _batch_norm_args(step, args)
        if not training or not isinstance(x, torch.Tensor) or x.dtype == torch.float64 \
                or not x.is_floating_point() or x.dim() < 2 or x.numel() == 0:
            return None
        copy = lambda t: t.detach().clone() if isinstance(t, torch.Tensor) else None  # noqa: E731
        new_rm, new_rv = copy(rm), copy(rv)
        xs = torch.stack([x.detach(), x.detach()], -1)[..., 0]
        if xs.is_contiguous():  # one element, however strided: it fuses that too (x - mean is
            return None  # exactly 0, the output the bias: the long-double form's)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = tuple(torch.ops.aten.native_batch_norm(xs, copy(w), copy(b), new_rm, new_rv,
                                                         True, momentum, eps))
        return res, _batch_norm_written(args, kwargs, (rm, new_rm), (rv, new_rv), res)
    except Exception:  # noqa: BLE001  (operands the functional form refuses: no reference)
        return None


def _batch_mean_terms(step, args, kwargs, t):
    """For batch norm's operand t (save_mean, or the running mean): the magnitudes of the terms of
    its channel means (the mean's, times the momentum for the running mean), which bound the
    rounding of a sum that cancels (FLT_MAX and -FLT_MAX beside 10000: any order of the sum in
    double loses the 10000 but one that meets the pair first); None for other operands."""
    x, _, _, rm, _, _, momentum, _ = _batch_norm_args(step, args)
    if not isinstance(x, torch.Tensor) or x.dim() < 2 or not x.is_floating_point() \
            or not isinstance(t, torch.Tensor) or t.dim() != 1 or t.numel() != x.shape[1]:
        return None
    if t is kwargs.get("save_mean"):
        scale = 1.0
    elif t is rm and isinstance(momentum, (int, float)):
        scale = abs(float(momentum))
    else:
        return None
    dims = [d for d in range(x.dim()) if d != 1]
    return x.detach().double().abs().nan_to_num(0, 0, 0).mean(dims) * scale


def _cpu_stale_batch_mean(step, operands):
    """native_batch_norm.out in training of an input dense in no memory format: the CPU takes
    save_mean's previous values as the batch mean (its running mean follows them, finite where
    the batch's is NaN); the operands it writes are judged by the functional form's instead."""
    if step.op != "native_batch_norm.out" or not operands:
        return False
    x = operands[0]
    formats = [torch.contiguous_format] + [f for d, f in ((4, torch.channels_last),
                                                          (5, torch.channels_last_3d))
                                           if x.dim() == d]
    return _arg(step, step.args, "training", False) is True and not any(
        x.is_contiguous(memory_format=f) for f in formats)


def _layer_norm_backward_ref(step, env, numpy):
    """float64 layer norm gradients (input, weight, bias) in long double, from the saved
    statistics: dx = rstd / N * (N * g - sum(g) - xhat * sum(g * xhat)), g = dy * weight,
    xhat = (x - mean) * rstd; dweight = sum over rows of dy * xhat; dbias = sum of dy."""
    args, _ = env.args(step)
    return _long_layer_norm_backward(*(_arg(step, args, n, None) for n in (
        "grad_out", "input", "normalized_shape", "mean", "rstd", "weight")), numpy)


def _float_layer_norm_backward_ref(step, env):
    """Layer norm gradients in long double whatever the operands' dtypes (a float input, or a
    float bias beside float64 ones, would take the CPU's float64 as the reference): its form,
    dy * w * rstd + b * x + c, cancels terms far past the result where x is near a mean of 1e30
    (0 where the gradient is 2.7e31), and its products pass float64's range (NaN beside 1e304)."""
    try:
        import numpy
        x = _arg(step, env.args(step)[0], "input", None)
        if not isinstance(x, torch.Tensor) or not x.is_floating_point():
            return None
        return _layer_norm_backward_ref(step, env, numpy)
    except Exception:  # noqa: BLE001
        return None


def _long_layer_norm_backward(dy, x, norm, mean, rstd, w, numpy):
    """The float64 layer norm gradients computed in long double (None where the operands do not
    fit)."""
    if not all(isinstance(t, torch.Tensor) for t in (dy, x, mean, rstd)) or not norm:
        return None
    k = len(norm)
    if x.shape != dy.shape or x.dim() < k or tuple(x.shape[x.dim() - k:]) != tuple(norm):
        return None
    ld = lambda t: t.detach().clone().numpy().astype(numpy.longdouble)  # noqa: E731
    n = int(numpy.prod(norm))
    rows = x.numel() // n
    with numpy.errstate(all="ignore"):
        xv, dv = ld(x).reshape(rows, n), ld(dy).reshape(rows, n)
        m, a = ld(mean).reshape(rows, 1), ld(rstd).reshape(rows, 1)
        wv = ld(w).reshape(1, n) if isinstance(w, torch.Tensor) else numpy.longdouble(1)
        xhat = (xv - m) * a
        g = dv * wv
        dx = a / n * (n * g - g.sum(1, keepdims=True) - xhat * (g * xhat).sum(1, keepdims=True))
        dw = (dv * xhat).sum(0)
        db = dv.sum(0)
    f64 = lambda v, shape: torch.from_numpy(  # noqa: E731
        numpy.asarray(v, dtype=numpy.float64)).reshape(shape)
    with numpy.errstate(all="ignore"):
        # without a weight (a bias alone) the CPU still gives the bias gradient
        return (f64(dx, x.shape), f64(dw, tuple(norm)) if isinstance(w, torch.Tensor) else None,
                f64(db, tuple(norm)))


def _contiguous_out_result(step, env):
    """The CPU's result of a step whose out= is a strided view, written into contiguous outs
    instead (some CPU kernels write a strided out= as if it were contiguous)."""
    try:
        args, kwargs = env.args(step)
        outs = {k: v for k, v in kwargs.items() if isinstance(v, torch.Tensor)
                and not v.is_contiguous() and any(k == a.name and is_written(a)
                                                  for a in resolve(step.op)._schema.arguments)}
        if not outs:
            return None
        args = [a.detach().clone() if isinstance(a, torch.Tensor) else a for a in args]
        kwargs = {k: (v.detach().clone().contiguous() if isinstance(v, torch.Tensor) else v)
                  for k, v in kwargs.items()}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return call(step.op, env)(*args, **kwargs)
    except Exception:  # noqa: BLE001
        return None


def _laid_as(r, v):
    """r written element by element in order into a tensor laid out as v, whose elements share
    memory (an expanded batch norm statistic out=): at each location the last one's value, as one
    thread leaves it (the CPU's threads leave any one's, and compute its output from it); r itself
    for a v that does not overlap itself."""
    import itertools
    if not isinstance(r, torch.Tensor) or not isinstance(v, torch.Tensor) \
            or r.shape != v.shape or torch._debug_has_internal_overlap(v) != 1 \
            or v.numel() > 1 << 12:
        return r
    laid = torch.zeros(v.storage_offset() + 1 + sum((n - 1) * st for n, st in zip(
        v.shape, v.stride())), dtype=r.dtype).as_strided(v.shape, v.stride(), v.storage_offset())
    for i in itertools.product(*map(range, v.shape)):
        laid[i] = r[i]
    return laid


def _wants_ref(step, env):
    try:
        args, kwargs = env.args(step)
    except Exception:  # noqa: BLE001  (Missing, or a view the operand does not allow: run_step's)
        return False
    return any(t.dtype in (torch.float32, torch.float16) for t in tensors_of(args, kwargs)) \
        and op_family(step.op) not in RANDOM | UNINITIALISED


# The CPU's element-wise kernels whose answer at a NaN operand depends on where the element falls:
# NaN in their vector body, the plain formula's value in their scalar tail.
# (gelu_backward's vector body fuses cdf + x * pdf into one multiply-add, its scalar loop rounds
# the product first; cosh's and sinh's vector body computes exp(|x|) / 2, which overflows for
# |x| in (88.7, 89.4] where the scalar tail's value is finite.)
VECTOR_BODY = {"elu_backward", "gelu_backward", "cosh", "sinh"}
# Half add and sub with an alpha: the vector body computes a + alpha * b in float (alpha rounded to
# half), the scalar tail rounds alpha * b to half first (+0 for 0 - 1e-8 where the body gives -0).
HALF_ALPHA = {"add", "sub", "rsub"}


def _half_alpha(step, args, kwargs):
    return op_family(step.op) in HALF_ALPHA and _arg(step, args, "alpha", 1) != 1 and any(
        t.dtype in (torch.float16, torch.bfloat16) for t in tensors_of(args, kwargs))


def _writes_first_operand(func):
    first = func._schema.arguments[:1]
    return bool(first) and is_written(first[0])


class _VectorBodyForms(TorchDispatchMode):
    """Runs the VECTOR_BODY kernels on their operands repeated into a long row, which their vector
    body computes whole: the CPU's other answer, for a reference."""

    def __init__(self, families=VECTOR_BODY):
        super().__init__()
        self.families = families

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        ts, out = tensors_of(args, {}), kwargs.get("out")
        others = {k: v for k, v in kwargs.items() if k != "out"}
        if op_family(func.__name__) not in self.families or not ts or tensors_of((), others) or (
                "out" in kwargs and not isinstance(out, torch.Tensor)):
            return func(*args, **kwargs)
        shape = torch.broadcast_shapes(*(t.shape for t in ts))
        flat = [a.expand(shape).reshape(-1) if isinstance(a, torch.Tensor) else a for a in args]
        # An out= form computes into a fresh out of its dtype for every call, then into out.
        fresh = (lambda: {**others, "out": out.new_empty(0)}) if out is not None \
            else (lambda: kwargs)
        try:
            res = self.run(func, flat, fresh, math.prod(shape)).reshape(shape)
        except RuntimeError:
            # (gelu_backward of a float64 grad and a float input of its shape takes a path of the
            # CPU's that refuses float64, where the 0-dim input it was given broadcasts)
            return func(*args, **kwargs)
        if out is None and _writes_first_operand(func):
            # an in-place form writes its operand, which copy_ refuses where the operator does
            # (an expanded operand) and whose version it counts as the operator does
            return args[0].copy_(res) if args[0].shape == shape else func(*args, **kwargs)
        return res if out is None else out.resize_(shape).copy_(res)

    def run(self, func, flat, fresh, n):
        return func(*[a.repeat(64) if isinstance(a, torch.Tensor) else a for a in flat],
                    **fresh())[:n]


class _ScalarTailForms(_VectorBodyForms):
    """Runs the VECTOR_BODY kernels on each element alone, which their scalar tail computes: the
    CPU's answer for the elements past its vector body, for a reference."""

    def run(self, func, flat, fresh, n):
        parts = [func(*[a[i:i + 1] if isinstance(a, torch.Tensor) else a for a in flat], **fresh())
                 for i in range(n)]
        return torch.cat(parts) if parts else super().run(func, flat, fresh, n)


def _widen_into(r, c):
    """Gives the reference's tensor r the CPU's values of c (widened), as resync gives the
    device's."""
    if not isinstance(r, torch.Tensor) or not isinstance(c, torch.Tensor) or r.shape != c.shape \
            or not (r.dtype == c.dtype or (r.dtype == torch.float64 and c.dtype in EPS)) \
            or r.numel() == 0 or any(st == 0 and n > 1 for st, n in zip(r.stride(), r.shape)):
        return
    with torch.no_grad():
        r.data.copy_(c.detach().to(r.dtype))


def _grad_reference(prog, outs_at, leaves_at, synced=None):
    """The gradients of the program's chain computed in float64 on the CPU (the inputs widened;
    float64 layer norm gradients in long double), with the CPU's vector-body answers, or None.
    Like the device, each step starts from the CPU's values: the program runs again on the CPU
    alongside, and gives the reference its values after every step (and the run's bytes to its
    uninitialised storages, `synced`); only the gradient is the wider computation's."""
    if not any(v.dtype in EPS for v, _, rg in prog.inputs if rg):
        return None
    wide = Program(prog.seed, [(v.double() if v.dtype in (torch.float32, torch.float16) else v,
                                lay, rg) for v, lay, rg in prog.inputs], prog.steps)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.manual_seed(prog.seed)
            cpu, env = Env(prog, "cpu"), Env(wide, "cpu", widen=True)
            for step in prog.steps:
                try:
                    ca, ck, cr, ce = run_step(step, cpu)
                    with torch.random.fork_rng(devices=[]), _VectorBodyForms():
                        ra, rk, rr, re = run_step(step, env)
                        if re is not None and ce is None:
                            ra, rk, rr = _run_widened(step, env, ca, ck)
                except Missing:
                    continue
                store(cpu, step.n, cr)
                _replay_synced(cpu, synced or {}, step, ca, ck)
                store(env, step.n, rr)
                for rt, ct in zip(tensors_of(ra, rk), tensors_of(ca, ck)):
                    _widen_into(rt, ct)
                for key in cpu.results:
                    if key[0] == step.n and key in env.results:
                        _widen_into(env.results[key], cpu.results[key])
            outs = [env.results.get(k) for k in outs_at]
            if any(o is None or not o.requires_grad for o in outs):
                return None
            leaves = [env.inputs[k] for k in leaves_at]
            ones = [torch.ones_like(o) for o in outs]
            with _VectorBodyForms(), _LongDoubleForms():
                ref = torch.autograd.grad(outs, leaves, ones, allow_unused=True, retain_graph=True)
            return _Reference(ref, *_rounding_noise(prog, outs, leaves, ones, ref, leaves_at))
    except Exception:  # noqa: BLE001  (no wider reference)
        return None


def _run_widened(step, env, cargs, ckwargs):
    """A step the widened chain refuses where the CPU ran it: a float result of operands that are
    no float (exp of a bool) meets a widened one where the operator wants one dtype (index_copy).
    The operands it does not write are widened too, or else given the CPU's dtypes (a float
    tensor it writes in place); (args, kwargs, result), the result None where neither runs."""
    args, kwargs = env.args(step)
    schema = resolve(step.op)._schema.arguments
    written = {a.name for a in schema if is_written(a)}
    names = [a.name for a in schema]

    def cast(a, like):
        if isinstance(a, list):
            likes = like if isinstance(like, list) else [None] * len(a)
            return [cast(x, y) for x, y in zip(a, likes)]
        if not isinstance(a, torch.Tensor) or not a.is_floating_point():
            return a
        if like is None:
            return a.double() if a.dtype in (torch.float32, torch.float16) else a
        return a.to(like.dtype) if isinstance(like, torch.Tensor) else a

    cpu = dict(zip(names, cargs), **ckwargs)
    for narrow in (False, True):
        def form(name, a):
            if name in written:
                return a
            return cast(a, cpu.get(name) if narrow else None)
        wa = [form(names[i] if i < len(names) else "", a) for i, a in enumerate(args)]
        wk = {k: form(k, v) for k, v in kwargs.items()}
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return wa, wk, call(step.op, env)(*wa, **wk)
        except Exception:  # noqa: BLE001
            continue
    return args, kwargs, None


def _rounding_noise(prog, outs, leaves, ones, ref, leaves_at):
    """How far each of ref's gradients moves when the chain's backward is rounded to the leaf's
    own dtype (the largest of a few draws), and where a draw turns ref's infinity (or NaN) into
    another (an infinity times a residue the rounding gives either sign, or 0; more draws look
    for it, since each gives either sign), and where the chain in the narrow dtype overflows
    (`_overflows`); None for a leaf without them."""
    kinds, noise = [prog.inputs[k][0].dtype for k in leaves_at], [None] * len(ref)
    unsettled, overflow = [None] * len(ref), [None] * len(ref)
    wide = any(r is not None and not r.is_sparse and not torch.isfinite(r).all() for r in ref)
    try:
        for narrow in {t for t in kinds if t in EPS}:
            for draw in range(12 if wide else 4):
                with _VectorBodyForms(), _LongDoubleForms(), \
                        _RoundingNoise(narrow, prog.seed + draw):
                    g = torch.autograd.grad(outs, leaves, ones, allow_unused=True,
                                            retain_graph=True)
                for i, (r, x) in enumerate(zip(ref, g)):
                    if kinds[i] != narrow or r is None or x is None or x.shape != r.shape \
                            or x.is_sparse or r.is_sparse:
                        continue
                    off = (x.detach() - r.detach()).double().abs()
                    if draw < 4:
                        noise[i] = off if noise[i] is None else torch.maximum(noise[i], off)
                    xd, rd = x.detach().double(), r.detach().double()
                    moved = ~torch.isfinite(rd) & ~torch.isfinite(xd) & (xd != rd) \
                        & ~(torch.isnan(xd) & torch.isnan(rd))
                    unsettled[i] = moved if unsettled[i] is None else unsettled[i] | moved
            if narrow != torch.float64:
                _overflows(prog, outs, leaves, ones, ref, narrow, [k == narrow for k in kinds],
                           overflow)
    except Exception:  # noqa: BLE001  (a chain that cannot be rounded: no noise to allow)
        return [None] * len(ref), [None] * len(ref), [None] * len(ref)
    return noise, unsettled, overflow


def _overflows(prog, outs, leaves, ones, ref, narrow, mine, overflow):
    """Where the chain rounded to the narrow dtype as a narrow computation rounds it, values past
    its range becoming its infinities, turns ref's finite gradient into a non-finite one (terms
    of 1e38 a rounding apart overflow in one order and not in another): overflow[i] holds the
    infinity the draws gave there, or NaN where they gave NaN or both infinities."""
    for draw in range(6):
        with _VectorBodyForms(), _LongDoubleForms(), \
                _RoundingNoise(narrow, prog.seed + 64 + draw, saturate=True):
            g = torch.autograd.grad(outs, leaves, ones, allow_unused=True, retain_graph=True)
        for i, (r, x) in enumerate(zip(ref, g)):
            if not mine[i] or r is None or x is None or x.shape != r.shape or x.is_sparse \
                    or r.is_sparse:
                continue
            xd, rd = x.detach().double(), r.detach().double()
            prev = torch.zeros_like(rd) if overflow[i] is None else overflow[i]
            seen = torch.isfinite(rd) & ~torch.isfinite(xd)
            mixed = seen & (prev != 0) & (prev != xd)
            overflow[i] = torch.where(mixed, math.nan, torch.where(seen, xd, prev))


class _LongDoubleForms(TorchDispatchMode):
    """Computes float64 layer norm gradients and matrix products in long double, whose wider
    exponent holds the products and sums that leave float64's range (the CPU's NaN of an infinite
    sum times a zero rstd), and the float64 element-wise functions a gradient takes (cosh's sinh)
    with the C library's, where the CPU's vector body saturates early (sinh(710) past the range);
    float64 convolution gradients whose sums pass the range take the step's own reference."""

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        fam = op_family(func.__name__)
        if fam in LIBM and func.__name__.endswith(".default") and len(args) == 1 \
                and not kwargs and isinstance(args[0], torch.Tensor) \
                and args[0].dtype == torch.float64 and not args[0].is_sparse:
            import numpy
            names = {"asin": "arcsin", "acos": "arccos", "atan": "arctan", "asinh": "arcsinh",
                     "acosh": "arccosh", "atanh": "arctanh"}
            with numpy.errstate(all="ignore"):
                v = getattr(numpy, names.get(fam, fam))(args[0].detach().cpu().clone().numpy())
            return torch.from_numpy(numpy.asarray(v, dtype=numpy.float64)).reshape(args[0].shape)
        if func is torch.ops.aten.native_layer_norm_backward.default and not kwargs \
                and len(args) == 8 and all(isinstance(t, torch.Tensor) and t.dtype == torch.float64
                        for t in args[:2]):
            import numpy
            dy, x, norm, mean, rstd, w, _, mask = args
            res = _long_layer_norm_backward(dy, x, norm, mean, rstd, w, numpy)
            if res is not None:
                return tuple(r if on else None for r, on in zip(res, mask))
        if func is torch.ops.aten.sum.dim_IntList and not kwargs and len(args) in (2, 3) \
                and isinstance(args[0], torch.Tensor) and args[0].dtype == torch.float64 \
                and not args[0].is_sparse and args[0].numel() and isinstance(args[1], list):
            return _long_finite_sum(func(*args, **kwargs), *args)
        if func is torch.ops.aten.native_batch_norm_backward.default and not kwargs \
                and len(args) == 10 and all(isinstance(t, torch.Tensor) and t.dtype == torch.float64
                                            and t.dim() >= 2 for t in args[:2]):
            res = _exact_batch_norm_backward(*args)
            if res is not None:
                return res
        if func is torch.ops.aten.mm.default and not kwargs and len(args) == 2 \
                and all(isinstance(t, torch.Tensor) and t.dtype == torch.float64
                        and not t.is_sparse for t in args):
            # products and sums past the range in long double (-DBL_MAX, inf, -DBL_MAX sums to
            # inf; the CPU's order meets -inf first)
            res = func(*args)
            return res if torch.isfinite(res).all() else _long_matmul(*args)
        if func is torch.ops.aten.convolution_backward.default and not kwargs \
                and len(args) == 11 and all(isinstance(t, torch.Tensor)
                                            and t.dtype == torch.float64 for t in args[:3]):
            # the step's own reference (sums of 1e308 that overflow in the CPU's order)
            res = func(*args)
            ref = _convolution_ref_of(Step("convolution_backward_overrideable", ()),
                                      list(args[:3]) + list(args[4:]), {})
            if isinstance(ref, list) and len(ref) == len(res):
                res = tuple(r if w is None or r is None or w.shape != r.shape else w
                            for r, w in zip(res, ref))
            return res
        return func(*args, **kwargs)


def _long_finite_sum(res, x, dims, keepdim=False):
    """A float64 sum of finite terms that the CPU's order runs past the range (31 terms of 1e307
    before two of -1.7e308) taken in long double instead, which holds the running sum (a second
    derivative's row sum of x - mean, whose exact value is finite)."""
    import numpy
    if torch.isfinite(res).all():
        return res
    d = tuple(sorted(k % x.dim() for k in dims)) if dims else tuple(range(x.dim()))
    with numpy.errstate(all="ignore"):
        v = x.detach().cpu().clone().numpy().astype(numpy.longdouble).sum(axis=d, keepdims=keepdim)
        wide = torch.from_numpy(numpy.asarray(v, dtype=numpy.float64)).reshape(res.shape)
    finite = torch.isfinite(x.detach().cpu()).all(dim=d, keepdim=keepdim) if d else \
        torch.isfinite(x.detach().cpu())
    return torch.where(finite & ~torch.isfinite(res), wide, res)


def _exact_batch_norm_backward(dy, x, w, rm, rv, save_mean, save_invstd, train, eps, mask):
    """float64 batch norm gradients whose channel sums (of dy, and of dy * (x - mean)) are exact,
    rounded once: terms of 1e30 of both signs cancel exactly there, where float64's running sum
    loses the rest of the channel. A channel holding a value that is not finite keeps the float64
    operator's sums; None where an operand is missing, or in training where no channel is
    finite."""
    import fractions
    c = x.shape[1]
    if train:
        m, inv = save_mean, save_invstd
    else:
        m = rm
        inv = None if not isinstance(rv, torch.Tensor) else 1 / torch.sqrt(rv.double() + eps)
    if not all(isinstance(t, torch.Tensor) and t.numel() == c for t in (m, inv)) \
            or x.shape != dy.shape or x.numel() > 1 << 14:
        return None
    by_channel = lambda t: t.detach().double().transpose(0, 1).reshape(c, -1)  # noqa: E731
    finite = torch.isfinite(by_channel(x)).all(1) & torch.isfinite(by_channel(dy)).all(1) \
        & torch.isfinite(m.detach().double()) & torch.isfinite(inv.detach().double())
    if train and not finite.any():
        return None
    n = x.numel() // c
    xs, ds = (by_channel(t).tolist() for t in (x, dy))
    ms, invs = m.detach().double().tolist(), inv.detach().double().tolist()
    base = torch.ops.aten.native_batch_norm_backward.default(
        dy, x, w, rm, rv, save_mean, save_invstd, train, eps, [True, True, True])

    def rounded(q):
        try:
            return float(q)
        except OverflowError:  # (a Fraction past the range has no float to take a sign from)
            return math.inf if q > 0 else -math.inf
    fr = fractions.Fraction
    kept = finite.tolist()
    s1 = [sum(fr(v) for v in d) if ok else None for d, ok in zip(ds, kept)]
    s2 = [sum(fr(v) * (fr(u) - fr(mc)) for v, u in zip(d, xx)) if ok else None
          for d, xx, mc, ok in zip(ds, xs, ms, kept)]
    db = torch.tensor([rounded(q) if ok else float(b) for q, ok, b in
                       zip(s1, kept, base[2].detach().double().tolist())], dtype=torch.float64)
    dw = torch.tensor([rounded(q * fr(ic)) if ok else float(b) for q, ic, ok, b in
                       zip(s2, invs, kept, base[1].detach().double().tolist())],
                      dtype=torch.float64)
    sh = [1, c] + [1] * (x.dim() - 2)
    wv = w.detach().double().reshape(sh) if isinstance(w, torch.Tensor) else 1.0
    iv = inv.detach().double().reshape(sh)
    if train:
        xhat = (x.detach().double() - m.detach().double().reshape(sh)) * iv
        dx = wv * iv * (dy.detach().double() - db.reshape(sh) / n - xhat * dw.reshape(sh) / n)
        dx = torch.where(finite.reshape(sh), dx, base[0].detach().double())
    else:
        # element by element, in every channel (the CPU's kernel reads a strided weight as if
        # it were contiguous)
        dx = dy.detach().double() * wv * iv
    return tuple(r if on else None for r, on in zip((dx, dw, db), mask))


class _Reference(tuple):
    """The float64 chain's gradients, with .noise: how far each moves when every backward
    operator's result is rounded to the chain's narrow dtype (the largest of a few draws of
    rounding directions), the rounding noise a narrow computation of the chain may carry, and
    .unsettled: where those draws give another infinity, or NaN, than the gradient's own, and
    .overflow: where draws that saturate as the narrow dtype does pass its range (`_overflows`)."""

    def __new__(cls, grads, noise, unsettled, overflow):
        self = super().__new__(cls, grads)
        self.noise = noise
        self.unsettled = unsettled
        self.overflow = overflow
        return self


# The tensor operands a product's results are linear in (a convolution's input and bias, a
# matrix sum's added matrix and first factor; the others: their first tensor).
_LINEAR_OPERANDS = {torch.ops.aten.convolution.default: (0, 2),
                    torch.ops.aten.addmm.default: (0, 1)}


class _RoundingNoise(TorchDispatchMode):
    """Rounds each fresh floating result to the narrow dtype, up or down at random (an exact
    value stays exact; one past the narrow range stays wide): the rounding a narrow computation
    of the chain makes at every operator. Views and in-place results are left as they are."""

    def __init__(self, narrow, seed, saturate=False):
        super().__init__()
        self.narrow = narrow
        self.gen = torch.Generator().manual_seed(seed)
        self.saturate = saturate  # a value past the narrow range becomes the narrow infinity

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func is torch.ops.aten.native_batch_norm_backward.default and not kwargs \
                and len(args) == 10 and args[7] is True:
            args = self.batch_statistics_noise(*args)
        res = func(*args, **kwargs)
        if func is torch.ops.aten.native_batch_norm_backward.default and not kwargs \
                and len(args) == 10 and isinstance(res, (tuple, list)):
            res = self.batch_norm_backward_noise(res, *args)
        aliases = [r.alias_info for r in func._schema.returns if r.alias_info is not None]
        if aliases:
            if isinstance(res, torch.Tensor) and len(aliases) == 1 and aliases[0].is_write:
                with torch.no_grad():
                    res.copy_(self.rounded(res))  # an in-place result rounds as a fresh one
            return res
        if op_family(func.__name__) in ("sum", "mean") and isinstance(res, torch.Tensor) \
                and res.dtype == torch.float64 and args and isinstance(args[0], torch.Tensor):
            # a sum's own rounding: within an ulp of the sum of its terms' magnitudes for each
            # level of a pairwise tree (a long row's sum is some ulps off in any order)
            mag = func(args[0].abs(), *args[1:], **kwargs)
            levels = max(1, math.ceil(math.log2(max(1, args[0].numel() // max(1, res.numel())))))
            u = torch.rand(res.shape, generator=self.gen, dtype=torch.float64) * 2 - 1
            res = res + u * levels * EPS[self.narrow] * mag.nan_to_num(0, 0, 0)
        if func is torch.ops.aten.native_layer_norm_backward.default and not kwargs \
                and len(args) == 8 and isinstance(res, (tuple, list)):
            res = self.layer_norm_backward_noise(res, *args)
        if func in (torch.ops.aten._log_softmax_backward_data.default,
                    torch.ops.aten._softmax_backward_data.default) and not kwargs \
                and len(args) == 4:
            res = self.softmax_backward_noise(func, res, *args)
        if func in (torch.ops.aten.convolution.default,
                    torch.ops.aten.convolution_backward.default, torch.ops.aten.mm.default,
                    torch.ops.aten.bmm.default, torch.ops.aten.addmm.default):
            # a convolution's or matrix product's sums of products: within an ulp of their terms'
            # magnitudes, the same operator of the operands' magnitudes (terms of 1e30 that
            # cancel leave anything)
            mags = func(*[a.abs() if isinstance(a, torch.Tensor) else a for a in args], **kwargs)
            # magnitudes past float64's range (terms of DBL_MAX that cancel), whose ulp is not:
            # from the operands each result is linear in, scaled down
            scaled = None
            if any(isinstance(m, torch.Tensor) and not torch.isfinite(m).all()
                   for m in (mags if isinstance(mags, (tuple, list)) else [mags])):
                linear = _LINEAR_OPERANDS.get(func, (0,))
                scaled = func(*[a.abs() * (2.0 ** -128 if k in linear else 1.0)
                                if isinstance(a, torch.Tensor) else a
                                for k, a in enumerate(args)], **kwargs)
            res = self.sums_noise(res, mags, scaled)
        if isinstance(res, (tuple, list)):
            return type(res)(self.rounded(t) for t in res)
        return self.rounded(res)

    def batch_norm_backward_noise(self, res, dy, x, w, rm, rv, mean, invstd, train, eps, mask):
        """Batch norm's gradients sum each channel's dy and dy * (x - mean), whose terms cancel
        (1e30 and -1e30 beside values of 1, which the CPU's float sum keeps in some orders and
        not in others): their rounding is an ulp of the terms' magnitudes per level of a pairwise
        tree, in the weight's and the bias's gradients and, in training, in the input's."""
        ops = (dy, x, mean if train else rm)
        if not all(isinstance(t, torch.Tensor) and t.dtype == torch.float64 and not t.is_sparse
                   for t in ops) or x.dim() < 2 or x.numel() == 0 or dy.shape != x.shape \
                or len(res) != 3:
            return res
        c = x.shape[1]
        m = ops[2].detach()
        if train:
            inv = invstd.detach() if isinstance(invstd, torch.Tensor) else None
        else:
            inv = 1 / torch.sqrt(rv.detach().double() + eps) if isinstance(rv, torch.Tensor) \
                else None
        if inv is None or m.numel() != c or inv.numel() != c:
            return res
        sh = [1, c] + [1] * (x.dim() - 2)
        n = x.numel() // c
        by_channel = lambda t: t.transpose(0, 1).reshape(c, -1)  # noqa: E731
        levels = max(1, math.ceil(math.log2(max(1, n))))
        centred = x.detach() - m.reshape(sh)
        s1 = by_channel(dy.detach().abs()).sum(1).nan_to_num(0, 0, 0)
        s2 = by_channel((dy.detach() * centred).abs()).sum(1).nan_to_num(0, 0, 0)
        u = torch.rand((2, c), generator=self.gen, dtype=torch.float64) * 2 - 1
        d_db = u[0] * levels * EPS[self.narrow] * s1
        d_dw = (u[1] * levels * EPS[self.narrow] * s2 * inv.double()).nan_to_num(0, 0, 0)
        dx, dw, db = res
        if isinstance(db, torch.Tensor) and db.shape == d_db.shape:
            db = db + d_db
        if isinstance(dw, torch.Tensor) and dw.shape == d_dw.shape:
            dw = dw + d_dw
        if train and isinstance(dx, torch.Tensor) and dx.shape == x.shape:
            wv = w.detach().double().reshape(sh) if isinstance(w, torch.Tensor) else 1.0
            iv = inv.double().reshape(sh)
            moved = wv * iv * (d_db.reshape(sh) / n + centred * iv * d_dw.reshape(sh) / n)
            dx = dx - moved.nan_to_num(0, 0, 0)
        return type(res)((dx, dw, db))

    def batch_statistics_noise(self, dy, x, w, rm, rv, mean, invstd, *rest):
        """Batch norm's backward in training from saved statistics as another order of the
        forward's sums leaves them: the mean moved by an ulp of the channel's magnitudes per
        level of a pairwise tree, invstd by as many of its own (the gradient's sums of x - mean
        cancel, and a weight of 1e30 carries the mean's rounding into the result)."""
        if not all(isinstance(t, torch.Tensor) and t.dtype == torch.float64
                   for t in (x, mean, invstd)) or x.dim() < 2 or x.numel() == 0 \
                or mean.numel() != x.shape[1] or invstd.numel() != x.shape[1]:
            return (dy, x, w, rm, rv, mean, invstd, *rest)
        c = x.shape[1]
        mags = x.detach().abs().transpose(0, 1).reshape(c, -1).mean(1).nan_to_num(0, 0, 0)
        levels = 1 + max(1, math.ceil(math.log2(max(1, x.numel() // c))))
        u = torch.rand((2, c), generator=self.gen, dtype=torch.float64) * 2 - 1
        moved = mean.detach() + u[0] * levels * EPS[self.narrow] * mags
        scaled = invstd.detach() * (1 + u[1] * levels * EPS[self.narrow])
        return (dy, x, w, rm, rv, moved, scaled, *rest)

    def sums_noise(self, res, mags, scaled=None):
        """res (a tensor or a tuple of them) each moved by up to an ulp of its mags (of its
        scaled mags times 2^128 where mags pass float64's range)."""
        if isinstance(res, (tuple, list)):
            scaled = scaled if isinstance(scaled, (tuple, list)) else [None] * len(res)
            return type(res)(self.sums_noise(r, m, sm) for r, m, sm in zip(res, mags, scaled))
        if not isinstance(res, torch.Tensor) or not isinstance(mags, torch.Tensor) \
                or res.dtype != torch.float64 or res.shape != mags.shape:
            return res
        ulp = EPS[self.narrow] * mags
        if isinstance(scaled, torch.Tensor) and scaled.shape == mags.shape:
            ulp = torch.where(torch.isinf(mags), EPS[self.narrow] * scaled * 2.0 ** 128, ulp)
        u = torch.rand(res.shape, generator=self.gen, dtype=torch.float64) * 2 - 1
        return res + u * ulp.nan_to_num(0, 0, 0)

    def layer_norm_backward_noise(self, res, dy, x, norm, mean, rstd, w, _, mask):
        """Layer norm's gradients cancel terms inside the operator (N * g - sum(g) - xhat *
        sum(g * xhat), exactly 0 for rows of two): their rounding is an ulp of those terms, to
        either side, which no rounding of the operator's result shows (a second derivative of
        rows of two is all such noise)."""
        try:
            n = math.prod(norm)
            mags = _layer_norm_backward_magnitudes(dy, x, n, mean, rstd, w)
            # terms past float64's range (a weight of DBL_MAX), whose ulp is not: from dy scaled
            # down (the magnitudes are linear in it)
            scaled = _layer_norm_backward_magnitudes(dy.detach() * 2.0 ** -128, x, n, mean, rstd,
                                                     w)
        except (RuntimeError, TypeError, ValueError):
            return res
        out = []
        for i, (r, mag, small) in enumerate(zip(res, mags, scaled)):
            if isinstance(r, torch.Tensor) and r.dtype == torch.float64 and not r.is_sparse \
                    and r.numel() and r.numel() % n == 0:
                reach = mags[3] if i == 0 else mag
                mag, small, reach = (m[:r.numel() // n].reshape(r.shape)
                                     for m in (mag, small, reach))
                ulp = torch.where(torch.isfinite(mag), EPS[self.narrow] * mag,
                                  EPS[self.narrow] * small * 2.0 ** 128).nan_to_num(0, 0, 0)
                side = torch.where(torch.rand(r.shape, generator=self.gen) < 0.5, 1.0, -1.0)
                r = r + side.double() * ulp
                if self.saturate:
                    # terms past the narrow range (N * g - sum(g) of a weight of FLT_MAX): the
                    # narrow operator overflows there in some order, to any non-finite value
                    r = torch.where(reach >= torch.finfo(self.narrow).max, math.nan, r)
            out.append(r)
        return type(res)(out)

    def softmax_backward_noise(self, func, res, g, y, dim, _):
        """A softmax gradient is its output gradient less the output times their row sum (g -
        exp(y) * sum(g), y * (g - sum(g * y))), which cancel where one output gradient dwarfs the
        result (1 / y**2 at a log_softmax output of -6e-7): the rounding of the row sum, an ulp
        of its terms' magnitudes per level of a pairwise tree, and of the product is in the
        result, which no rounding of the result shows."""
        if not all(isinstance(t, torch.Tensor) and t.dtype == torch.float64 and not t.is_sparse
                   for t in (res, g, y)) or res.shape != g.shape or g.shape != y.shape \
                or res.numel() == 0 or not isinstance(dim, int):
            return res
        d = dim % max(1, g.dim())
        n = g.shape[d] if g.dim() else 1
        levels = max(1, math.ceil(math.log2(max(1, n))))
        # the row's terms, and the factor of their sum
        if func is torch.ops.aten._log_softmax_backward_data.default:
            terms, p = g.detach().abs(), y.detach().exp()
        else:
            terms, p = (g.detach() * y.detach()).abs(), y.detach().abs()
        total = terms.sum(d, keepdim=True) if g.dim() else terms
        mag = (terms + p * levels * total).nan_to_num(0, 0, 0)
        u = torch.rand(res.shape, generator=self.gen, dtype=torch.float64) * 2 - 1
        return res + u * EPS[self.narrow] * mag

    def rounded(self, t):
        if not isinstance(t, torch.Tensor) or t.dtype != torch.float64 or t.is_sparse \
                or t.numel() == 0:
            return t
        up = torch.rand(t.shape, generator=self.gen) < 0.5
        if self.narrow == torch.float64:
            # a float64 chain: each result one ulp off its computed value, to either side at
            # random (the rounding its operator made)
            side = torch.where(torch.rand(t.shape, generator=self.gen) < 0.5, math.inf, -math.inf)
            r = torch.where(up, torch.nextafter(t, side.double()), t)
            return torch.where(torch.isfinite(r) | ~torch.isfinite(t), r, t)
        near = t.to(self.narrow)
        other = torch.nextafter(near, torch.where(t > near.double(), math.inf, -math.inf)
                                .to(self.narrow))
        # a value past the narrow range has no other side: rounded to nearest, it is the
        # infinity, never the largest finite value (4.4e38 is no rounding of FLT_MAX)
        r = torch.where(up & (near.double() != t) & torch.isfinite(near), other, near).double()
        return r if self.saturate else torch.where(torch.isfinite(r) | ~torch.isfinite(t), r, t)


def _agrees(d, r, dtype):
    """Where the device's gradient is the wider reference's, within the dtype's tolerance."""
    d64, r64 = d.detach().cpu().double(), r.detach().double()
    rd = r.detach().to(dtype).double()
    same = (torch.isnan(d64) & torch.isnan(r64)) | (d64 == rd)
    tol = tolerance("<backward>", dtype) * r64.abs() + TINY[dtype]
    return same | (torch.isfinite(d64) & torch.isfinite(r64) & ((d64 - r64).abs() <= tol))


def _compare_grads(prog, cpu, dev, fail):
    keys = [(r.n, r.j) for r in prog.grad]
    outs = [(cpu.results.get(key), dev.results.get(key), key) for key in keys]
    outs = [(c, d, key) for c, d, key in outs if c is not None and d is not None
            and c.requires_grad and c.is_floating_point()]
    leaves = [(c, d, k) for k, (c, d) in enumerate(zip(cpu.inputs, dev.inputs)) if c.requires_grad]
    if not outs or not leaves:
        return
    step = Step("<backward>", ())
    results = []
    # (only where a transposed convolution is in the chain: the mode changes what the CPU's
    # autograd checks, an out-of-place gradient accumulated into a broadcast shape)
    safe = _SafeCpuConvolution() if _transposes(prog) else None

    def cpu_grads(mode):
        with mode:
            return torch.autograd.grad([o[0] for o in outs], [leaf[0] for leaf in leaves],
                                       [torch.ones_like(o[0]) for o in outs], allow_unused=True,
                                       retain_graph=safe is not None)

    for side, dv in ((0, "cpu"), (1, DEV)):
        try:
            if side == 0:
                g = cpu_grads(safe or contextlib.nullcontext())
                if safe is not None and not safe.relaid:
                    # No gradient met the faulty kernel: the CPU's chain without the mode, whose
                    # formulas for a tensor under a dispatch mode differ (prod's gradient takes
                    # the products of the other elements, -inf, where the CPU's divides, NaN).
                    g = cpu_grads(contextlib.nullcontext())
            else:
                g = torch.autograd.grad([o[1] for o in outs], [leaf[1] for leaf in leaves],
                                        [torch.ones_like(o[1]) for o in outs], allow_unused=True)
            results.append((g, None))
        except Exception as e:  # noqa: BLE001
            results.append((None, e))
    # The CPU's weight gradients taken from contiguous copies: its kernel for the operands' own
    # layout may skip the terms that meet a transposed convolution's cropped border where the
    # copies' kernel multiplies them (NaN); the device's gradient may be the CPU's either way.
    skipped = None
    if safe is not None and safe.relaid and results[0][1] is None:
        try:
            skipped = cpu_grads(_SafeCpuConvolution(skipping=True))
        except Exception:  # noqa: BLE001
            skipped = None
    (cg, ce), (dg, de) = results
    if allowed(step, ce, de, ()):
        return
    if (ce is None) != (de is None):
        e = ce or de
        fail(len(prog.steps), "<backward>", "raise" if de else "no raise",
             f"{'device' if de else 'CPU'} raised {type(e).__name__}: {str(e)[:300]}")
        return
    if ce is not None:
        return
    ref = None
    for k, (c, d) in enumerate(zip(cg, dg)):
        if (c is None) != (d is None):
            fail(len(prog.steps), "<backward>", "gradient",
                 f"leaf {k}: gradient missing on one side")
            return
        if c is not None:
            c, d = (x.to_dense() if x.is_sparse else x for x in (c, d))
            m = compare_tensor(c, d, "<backward>")
            if m and skipped is not None and isinstance(skipped[k], torch.Tensor) \
                    and skipped[k].shape == c.shape:
                c = torch.where(torch.isnan(c) & ~torch.isnan(skipped[k])
                                & ~torch.isnan(d.detach().cpu()), skipped[k], c)
                m = compare_tensor(c, d, "<backward>")
            if m and c.dtype in EPS and c.shape == d.shape:
                # As for the steps, the device may give the wider computation's value where the
                # CPU's float (or float64) saturates, or cancels terms far larger than the result:
                # a place agreeing with the wider chain passes, the others are judged against it.
                if ref is None:
                    ref = _grad_reference(prog, [o[2] for o in outs], [lf[2] for lf in leaves],
                                          cpu.synced)
                    ref = ref or [None] * len(leaves)
                r = ref[k]
                if r is not None and r.shape == c.shape:
                    r = r.to_dense() if r.is_sparse else r
                    ok = _agrees(d, r, c.dtype)
                    unsettled = getattr(ref, "unsettled", [None] * len(ref))[k]
                    if unsettled is not None and unsettled.shape == c.shape:
                        # an infinity times a residue of either sign, or 0: NaN or either
                        # infinity, as the CPU's own chain gives with a row's columns reordered
                        ok |= unsettled & ~torch.isfinite(d.detach().cpu())
                    overflow = getattr(ref, "overflow", [None] * len(ref))[k]
                    if overflow is not None and overflow.shape == c.shape:
                        # the narrow chain passes the range in some orders of its rounding: the
                        # infinity it gives there, or any non-finite value where its draws give
                        # NaN or both infinities (the overflows meet as inf - inf), or where the
                        # CPU's own chain overflows too (its order and the device's meet their
                        # overflows otherwise than the draws did: inf - inf, the other one first)
                        dd = d.detach().cpu().double()
                        cpu_over = ~torch.isfinite(c.detach().double())
                        ok |= ((torch.isnan(overflow) | (torch.isinf(overflow) & cpu_over))
                               & ~torch.isfinite(dd)) | (torch.isinf(overflow) & (dd == overflow))
                    noise = getattr(ref, "noise", [None] * len(ref))[k]
                    if noise is not None and noise.shape == c.shape:
                        # A cancellation's rounding noise, where the CPU's happened to be small
                        # (an exact 0): the device's may be as large as the chain's rounding
                        # makes it, of the wider computation's sign where that lies outside it.
                        # Within the noise of 0 the reference has no sign to keep: a float64
                        # chain's noise is its own, and a float chain's sign there is its
                        # rounding's (the CPU's changes as a row's columns are reordered).
                        d64, r64 = d.detach().cpu().double(), r.detach().double()
                        unsigned = r64.abs() <= noise
                        ok |= torch.isfinite(d64) & ((d64 * r64 >= 0) | unsigned) & (
                            (d64 - r64).abs() <= 2 * noise)
                        # the same noise past the dtype's range on the device's side: the narrow
                        # chain overflows to that infinity (of either sign where r has none)
                        top = torch.finfo(c.dtype).max
                        ok |= torch.isinf(d64) & ((d64 * r64 > 0) | unsigned) & torch.where(
                            d64 > 0, r64 + 2 * noise > top, r64 - 2 * noise < -top)
                    c = torch.where(ok, d.detach().cpu(), c.detach())
                    m = compare_tensor(c, d, "<backward>", ref=r)
            if m:
                fail(len(prog.steps), "<backward>", "gradient", f"leaf {k}: {m}")
                return


# ----------------------------------------------------------------------------------------------
# Generation. The generator runs each step on the CPU as it goes, so that it knows the shapes and
# dtypes of the live tensors it picks operands from.

SIZES = (0, 1, 1, 2, 2, 3, 3, 4, 5, 7, 8, 16, 33)
PY_SCALARS = (0, 1, -1, 2, 3, -7, 100, 127, 255, -128, 2 ** 31 - 1, 2 ** 40, 0.5, -2.5, 1e-3, 3.75,
              1e10, 1e300, math.inf, -math.inf, math.nan, -0.0, 1e-40, True, False)


def specials(dtype):
    if dtype.is_floating_point:
        fi = torch.finfo(dtype)
        return [math.nan, math.inf, -math.inf, 0.0, -0.0, fi.tiny / 4, -fi.tiny, fi.tiny, fi.max,
                -fi.max, fi.eps, 1e4, -1e30, 1e30, 0.5, 1.0, -1.0, 2.0, 88.8, 710.0, 1e-30]
    if dtype == torch.bool:
        return [True, False]
    ii = torch.iinfo(dtype)
    return [ii.min, ii.max, 0, -1 if ii.min < 0 else 1, 1, ii.max - 1]


# Operands whose broadcast holds more elements than this (a logical_and of 33 x 33 x 1 x 2049 and
# 33 x 2049 x 1 makes 4.5e9) are not put in one step: the CPU would run out of memory on it.
BROADCAST_LIMIT = 1 << 24


def _broadcast_numel(step, env):
    """The element count of the step's tensor operands broadcast together (0 where they do not
    broadcast: a matrix product, a convolution)."""
    try:
        shapes = [t.shape for t in tensors_of(*env.args(step))]
        return math.prod(torch.broadcast_shapes(*shapes)) if shapes else 0
    except Exception:  # noqa: BLE001  (Missing, or shapes that do not broadcast)
        return 0


class Gen:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.trng = torch.Generator().manual_seed(seed)
        self.prog = Program(seed, [], [])
        self.env = Env(self.prog, "cpu")
        r = self.rng
        self.base = tuple(r.choice(SIZES) for _ in range(r.choice((0, 1, 1, 2, 2, 2, 3, 3, 4))))
        if r.random() < 0.1 and self.base:
            self.base = self.base[:-1] + (r.choice((1000, 1500, 2048, 3001)),)
        while math.prod(self.base) > 8192:
            self.base = self.base[1:]
        self.dtype = self.pick_dtype()
        self.p_special = r.choice((0.0, 0.02, 0.1, 0.3))
        self.grad = r.random() < 0.35

    # -- values --------------------------------------------------------------------------------
    def pick_dtype(self):
        return self.rng.choices(DTYPES, DTYPE_WEIGHTS)[0]

    def values(self, shape, dtype):
        r, g = self.rng, self.trng
        n = math.prod(shape)
        if dtype.is_floating_point:
            v = torch.randn(n, generator=g, dtype=torch.float64) * r.choice((1, 1, 10, 1e-3, 1e3))
        elif dtype == torch.bool:
            v = torch.randint(0, 2, (n,), generator=g)
        else:
            ii = torch.iinfo(dtype)
            lo, hi = r.choice(((-5, 6), (0, 4), (ii.min, ii.max)))
            v = torch.randint(max(lo, ii.min), min(hi + 1, ii.max), (n,), generator=g,
                              dtype=torch.int64) if lo < hi else torch.zeros(n, dtype=torch.int64)
        v = v.to(dtype) if not dtype.is_floating_point else v.to(dtype)
        sp = specials(dtype)
        if n and self.p_special:
            mask = torch.rand(n, generator=g) < self.p_special
            for i in mask.nonzero().flatten().tolist():
                v[i] = r.choice(sp)
        v = v.reshape(shape)
        if len(shape) and n and r.random() < 0.1:  # constant rows
            v[..., :] = v.reshape(-1, shape[-1])[0].clone() if r.random() < 0.5 else r.choice(sp)
        return v

    def new_input(self, shape=None, dtype=None, grad=None):
        shape = self.bshape() if shape is None else tuple(shape)
        dtype = dtype or (self.dtype if self.rng.random() < 0.7 else self.pick_dtype())
        v = self.values(shape, dtype)
        r = self.rng
        layouts = ["C"] * 6 + (["T"] if len(shape) >= 2 else []) \
            + (["CL"] if len(shape) == 4 else []) \
            + (["step"] if len(shape) >= 1 else []) + ["offset"]
        layout = r.choice(layouts)
        rg = dtype.is_floating_point and self.grad and (
            grad if grad is not None else r.random() < 0.5)
        self.prog.inputs.append((v, layout, bool(rg)))
        t = place(v, layout, "cpu")
        if rg:
            t.requires_grad_(True)
        self.env.inputs.append(t)
        return In(len(self.prog.inputs) - 1)

    def bshape(self, like=None):
        """A shape that broadcasts with `like` (default: the program's base shape)."""
        like = self.base if like is None else tuple(like)
        r = self.rng
        s = list(like)
        if s and r.random() < 0.3:
            s = s[r.randrange(len(s) + 1):]
        s = [1 if r.random() < 0.2 else d for d in s]
        if r.random() < 0.05:
            s = [r.choice((2, 3))] + s
        return tuple(s)

    # -- operands ------------------------------------------------------------------------------
    def live(self):
        out = [(In(k), t) for k, t in enumerate(self.env.inputs)]
        out += [(Res(n, j), t) for (n, j), t in self.env.results.items()]
        # (the CPU's replication padding out= of a negative size leaves a tensor of that size)
        return [(ref, t) for ref, t in out if min(t.shape, default=0) >= 0]

    def tensor(self, pred=None, fresh=0.3, view=0.3, shape=None, dtype=None):
        r = self.rng
        cands = [(ref, t) for ref, t in self.live() if (pred is None or pred(t))
                 and (shape is None or tuple(t.shape) == tuple(shape))
                 and (dtype is None or t.dtype == dtype)]
        if not cands or r.random() < fresh:
            for attempt in range(6):
                ref = self.new_input(shape if shape is not None or attempt < 5 else (3, 2), dtype)
                t = self.env.get(ref)
                if pred is None or pred(t):
                    break
        else:
            ref, t = r.choice(cands)
        if r.random() < view:
            ref, t = self.view(ref, t)
        return ref, t

    def view(self, ref, t):
        r = self.rng
        nd = t.dim()
        opts = ["unsqueeze"]
        if nd >= 2:
            opts += ["transpose", "transpose"]
        if nd >= 3:
            opts.append("permute")
        if nd >= 1 and any(s >= 2 for s in t.shape):
            opts += ["step", "narrow"]
        if 1 in t.shape or nd == 0:
            opts.append("expand")
        if t.is_contiguous() and t.numel() >= 2:
            opts.append("as_strided")
        op = r.choice(opts)
        if op == "unsqueeze":
            ops = (("unsqueeze", (r.randint(-nd - 1, nd),)),)
        elif op == "transpose":
            ops = (("transpose", tuple(r.sample(range(nd), 2))),)
        elif op == "permute":
            p = list(range(nd))
            r.shuffle(p)
            ops = (("permute", tuple(p)),)
        elif op in ("step", "narrow"):
            d = r.choice([i for i, s in enumerate(t.shape) if s >= 2])
            if op == "step":
                ops = (("step", (d, r.choice((2, 3)))),)
            else:
                start = r.randrange(t.shape[d])
                ops = (("narrow", (d, start, r.randint(0, t.shape[d] - start))),)
        elif op == "expand":
            shape = tuple(r.choice((2, 3)) if s == 1 else s for s in t.shape) or (r.choice((2, 3)),)
            if nd == 0:
                shape = (3,)
            ops = (("expand", (shape,)),)
        else:
            n = t.numel()
            k = r.randint(1, min(n, 4))
            ops = (("as_strided", ((n - k + 1, k), (1, 1))),)  # within t's own elements
        try:
            return View(ref, ops), self.env.get(View(ref, ops))
        except RuntimeError:  # a view the tensor does not allow: the tensor itself
            return ref, t

    def scalar_for(self, t=None, name=""):
        r = self.rng
        if t is not None and r.random() < 0.6:
            if t.dtype == torch.bool:
                return r.choice((True, False, 0, 1))
            if not t.dtype.is_floating_point:
                return r.choice((0, 1, -1, 2, 3, 5, -7, 127, 255, 2 ** 31 - 1, 2.5))
            return r.choice((0.5, -1.5, 2.0, 3, 1e-3, 0.0, -0.0, 100.0, 1e4))
        return r.choice(PY_SCALARS)

    def related(self, self_t, name="other"):
        """A second tensor operand for self_t: a broadcastable tensor, a 0-dim CPU or device tensor,
        or a Python number."""
        r = self.rng
        k = r.random()
        dtype = self_t.dtype if r.random() < 0.6 else self.pick_dtype()
        if name in ("mask", "condition"):
            dtype = torch.bool if r.random() < 0.9 else self.pick_dtype()
        if k < 0.24:
            v = self.scalar_for(self_t) if dtype != torch.bool else r.random() < 0.5
            try:
                torch.tensor(v, dtype=dtype)
            except (RuntimeError, OverflowError):
                v = 1
            return Zero(v, dtype, k < 0.12)
        if k < 0.32 and name not in ("mask", "condition"):
            return self.scalar_for(self_t)
        if k < 0.55:
            ref, _ = self.tensor(shape=self_t.shape, dtype=dtype, fresh=0.2)
            return ref
        return self.tensor(shape=self.bshape(self_t.shape), dtype=dtype, fresh=1.0, view=0.1)[0]

    def dim(self, t, allow_none=False):
        r = self.rng
        if allow_none and r.random() < 0.2:
            return None
        nd = max(t.dim(), 1)
        if r.random() < 0.03:
            return nd
        return r.randint(-nd, nd - 1)

    def dims(self, t):
        r = self.rng
        nd = t.dim()
        k = r.random()
        if k < 0.15:
            return None
        if k < 0.25 or nd == 0:
            return []
        return sorted(r.sample(range(nd), r.randint(1, nd)))

    def out_tensor(self, step_args, name, fn, arg_names, self_t):
        """A tensor for out=: the right or a wrong shape, the same or another dtype, a view, or a
        live tensor (an alias)."""
        r = self.rng
        want_dtype = torch.int64 if "ind" in name else (self_t.dtype if self_t is not None
                                                          else self.dtype)
        shape = None
        try:  # what the CPU would give
            probe = {n: New((0,), torch.int64 if "ind" in n else want_dtype, 0) for n in arg_names}
            kw = {k: self.env.get(v) for k, v in step_args[1]}
            kw.update({k: self.env.get(v) for k, v in probe.items()})
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                res = fn(*[self.env.get(a) for a in step_args[0]], **kw)
            res = res[arg_names.index(name)] if isinstance(res, (tuple, list)) else res
            shape, want_dtype = tuple(res.shape), res.dtype
        except Exception:  # noqa: BLE001
            pass
        dtype = want_dtype if r.random() < 0.7 else self.pick_dtype()
        fill = 7 if dtype != torch.bool else True
        k = r.random()
        if shape is None or k < 0.1 or min(shape, default=0) < 0:
            return New((0,), dtype, fill)
        if k < 0.2:
            return New(self.bshape(shape) + (2,), dtype, fill)
        if k < 0.35 and len(shape) >= 2:
            big = shape[:-2] + (shape[-1], shape[-2])
            return New(big, dtype, fill, (("transpose", (-1, -2)),))
        if k < 0.45 and len(shape) >= 1:
            big = (shape[0] * 2,) + shape[1:]
            return New(big, dtype, fill, (("step", (0, 2)),))
        if k < 0.55:  # a live tensor that shares no memory with the operands
            operands = tensors_of([self.env.get(a) for a in step_args[0]],
                                  {k: self.env.get(v) for k, v in step_args[1]})
            used = {t.untyped_storage().data_ptr() for t in operands}
            cands = [ref for ref, t in self.live() if tuple(t.shape) == shape
                     and not t.requires_grad and t.untyped_storage().data_ptr() not in used]
            if cands:
                return r.choice(cands)
        return New(shape, dtype, fill)

    # -- steps ---------------------------------------------------------------------------------
    def add_step(self, name):
        sch = resolve(name)._schema
        build = BUILDERS.get(op_family(name))
        given = build(self, name, sch) if build else {}
        if given is None:
            return
        args, kwargs = [], []
        self_t = None
        outs = []
        for a in sch.arguments:
            is_out = a.kwarg_only and is_written(a)
            if is_out:
                outs.append(a.name)
                continue
            if a.name in given:
                v = given[a.name]
            else:
                v = self.generic_arg(name, a, self_t)
                if v is _SKIP:
                    continue
            t = None
            try:
                t = self.env.get(v)
            except Missing:
                return
            if self_t is None and isinstance(t, torch.Tensor):
                self_t = t
            (kwargs.append((a.name, v)) if a.kwarg_only else args.append(v))
        # Writes through elements that overlap in a way the framework cannot detect (an as_strided
        # window, strides made up for _reshape_alias) have no defined order.
        written = [a for a, sa in zip(args, sch.arguments) if is_written(sa)]
        if any(isinstance(w, View) and any(o[0] == "as_strided" for o in w.ops) for w in written):
            return
        for w in written:
            if _overlaps_undetected(self.env.get(w)):
                return
        for o in outs:
            kwargs.append((o, self.out_tensor((args, kwargs), o, resolve(name), outs, self_t)))
            try:
                t = self.env.get(kwargs[-1][1])
            except Exception:  # noqa: BLE001  (Missing, or a view its operand does not allow)
                t = None
            if _overlaps_undetected(t):
                return  # an out= that overlaps itself likewise (an empty_strided of strides 1, 2)
        n = len(self.prog.steps)
        step = Step(name, tuple(args), tuple(kwargs), n)
        if _int_min_by_minus_one(step, self.env) or _out_shares_memory_unchecked(step, self.env):
            return  # it would kill the generator too
        if _broadcast_numel(step, self.env) > BROADCAST_LIMIT:
            return  # gigabytes on each side (and in every shrinking try)
        if _writes_over_an_operand_undetected(step, self.env, outs):
            return
        self.prog.steps.append(step)
        try:
            _, _, res, exc = run_step(step, self.env)
        except Missing:
            self.prog.steps.pop()
            return
        if exc is None:
            store(self.env, n, res)
            if self.grad:
                for j, t in enumerate(res if isinstance(res, (tuple, list)) else [res]):
                    if isinstance(t, torch.Tensor) and t.requires_grad and self.rng.random() < 0.3:
                        self.prog.grad.append(Res(n, j))

    def generic_arg(self, name, a, self_t):
        r = self.rng
        ty, nm = str(a.type), a.name
        opt = ty.startswith("Optional[")
        if opt and a.default_value is None and r.random() < 0.3 and nm not in ("dim", "device"):
            return _SKIP if a.kwarg_only else None
        if ty in ("Tensor", "Optional[Tensor]"):
            if self_t is None:
                inplace = name.split(".")[0].endswith("_")
                return self.tensor(fresh=0.1 if inplace else 0.3, view=0.4 if inplace else 0.25)[0]
            return self.related(self_t, nm)
        if ty in ("number", "Optional[number]"):
            return self.scalar_for(self_t, nm)
        if nm == "dim" and ty == "int":
            return self.dim(self_t) if self_t is not None else 0
        if nm == "dim" and ty == "Optional[int]":
            return self.dim(self_t, allow_none=True)
        if nm == "dim":
            return self.dims(self_t)
        if ty in ("bool", "Optional[bool]"):
            if nm in ("pin_memory",):
                return _SKIP if a.kwarg_only else None
            return r.random() < (0.1 if nm == "half_to_float" else 0.5)
        if ty == "Optional[ScalarType]" or ty == "ScalarType":
            if nm == "dtype" and a.kwarg_only and r.random() < 0.6:
                return _SKIP
            return self.pick_dtype() if r.random() < 0.8 or not opt else None
        if ty == "Optional[Device]":
            return Device()
        if ty in ("Optional[Layout]", "Optional[Generator]", "Optional[MemoryFormat]"):
            return _SKIP if a.kwarg_only else None
        if ty == "Optional[str]" and nm == "rounding_mode":
            return r.choice((None, "trunc", "floor"))
        if ty == "str" and nm == "approximate":
            return r.choice(("none", "tanh"))
        if ty == "float" or ty == "Optional[float]":
            return r.choice((1e-5, 0.1, 0.0, 1.0, 1e-3))
        if ty in ("List[int]", "SymInt[]") and nm == "size":
            return list(self.bshape())
        if ty in ("int", "SymInt"):
            return r.choice((0, 1, 2, 3, 5))
        if a.default_value is not None or opt:
            return _SKIP if a.kwarg_only else a.default_value
        raise NotImplementedError(f"no generator for {name} argument {nm}: {ty}")


_SKIP = object()


# ----------------------------------------------------------------------------------------------
# Operand builders of the operators whose operands must fit together. Each returns the arguments
# it chooses by name; the generic rules fill the rest (and every out=).

def _fdtype(g):
    return g.rng.choice((torch.float32, torch.float32, torch.float16, torch.float64)) \
        if g.rng.random() < 0.92 else g.pick_dtype()


def _given(g, values, grad=None):
    """An input with the given values (derived on the CPU, e.g. the saved statistics of a norm)."""
    g.prog.inputs.append((values.detach().clone(), "C", False))
    g.env.inputs.append(values.detach().clone())
    return In(len(g.prog.inputs) - 1)


def _t(g, shape, dtype=None, fresh=0.6, view=0.0):
    return g.tensor(shape=tuple(shape), dtype=dtype, fresh=fresh, view=view)


def b_mm(g, name, sch):
    r = g.rng
    n, k, m = (r.choice((0, 1, 2, 3, 5, 8, 17, 64)) for _ in range(3))
    dt = _fdtype(g) if r.random() < 0.85 else g.pick_dtype()
    k2 = k if r.random() < 0.95 else k + 1
    a = _t(g, (n, k), dt)[0]
    b = _t(g, (k2, m), dt if r.random() < 0.9 else g.pick_dtype())[0]
    out = {"mat2": b}
    if op_family(name) == "addmm":
        out.update(self=_t(g, g.bshape((n, m)), dt)[0], mat1=a, mat2=b,
                   beta=r.choice((1, 0, 0.5, -1, 2)), alpha=r.choice((1, 0, 0.5, -2, 1.5)))
    else:
        out["self"] = a
    return out


def _conv_shapes(g):
    r = g.rng
    groups = r.choice((1, 1, 2))
    cin, cout = groups * r.choice((1, 2, 3)), groups * r.choice((1, 2))
    k = (r.choice((1, 2, 3)), r.choice((1, 2, 3)))
    hw = (r.choice((1, 3, 5, 8)), r.choice((1, 3, 5, 8)))
    n = r.choice((1, 2))
    stride = [r.choice((1, 2)), r.choice((1, 2))]
    padding = [r.choice((0, 1)), r.choice((0, 1))]
    dilation = [r.choice((1, 1, 2)), 1]
    return groups, cin, cout, k, hw, n, stride, padding, dilation


def b_conv(g, name, sch):
    r = g.rng
    groups, cin, cout, k, hw, n, stride, padding, dilation = _conv_shapes(g)
    dt = r.choice((torch.float32, torch.float32, torch.float16, torch.float64))
    transposed = r.random() < 0.25
    wshape = (cin, cout // groups) + k if transposed else (cout, cin // groups) + k
    outpad = [r.choice((0, 1)) if transposed and s > 1 else 0 for s in stride]
    out = dict(input=_t(g, (n, cin) + hw, dt)[0], weight=_t(g, wshape, dt)[0],
               bias=_t(g, (cout,), dt)[0] if r.random() < 0.6 else None, stride=stride,
               padding=padding, dilation=dilation, transposed=transposed,
               output_padding=outpad, groups=groups)
    if name.startswith("convolution_backward"):
        try:
            y = aten.convolution(g.env.get(out["input"]), g.env.get(out["weight"]), None, stride,
                                 padding, dilation, transposed, outpad, groups)
        except Exception:  # noqa: BLE001
            return None
        out["grad_output"] = _t(g, y.shape, dt, fresh=1.0)[0]
        out["output_mask"] = [r.random() < 0.8 for _ in range(3)]
        del out["bias"]
    return out


def b_batch_norm(g, name, sch):
    r = g.rng
    c = r.choice((1, 2, 3, 5))
    shape = (r.choice((1, 2, 4)), c) + tuple(r.choice((1, 2, 3, 7))
                                             for _ in range(r.choice((0, 1, 2))))
    dt = r.choice((torch.float32, torch.float32, torch.float16, torch.float64))
    pdt = dt if r.random() < 0.7 else torch.float32
    opt = lambda: _t(g, (c,), pdt, fresh=1.0, view=0)[0] if r.random() < 0.8 else None  # noqa: E731
    rv = lambda: _given(g, torch.rand(c, generator=g.trng).to(pdt) + 0.5)  # noqa: E731
    x = _t(g, shape, dt, fresh=0.8)[0]
    training = r.random() < 0.6
    if name.startswith("native_batch_norm_backward"):
        xt = g.env.get(x)
        try:
            _, sm, si = aten.native_batch_norm(xt.detach(), None, None, None, None, True, 0.1, 1e-5)
        except Exception:  # noqa: BLE001
            return None
        train = r.random() < 0.7
        return dict(grad_out=_t(g, shape, dt, fresh=1.0)[0], input=x, weight=opt(),
                    running_mean=None if train else rv(), running_var=None if train else rv(),
                    save_mean=_given(g, sm) if train else None,
                    save_invstd=_given(g, si) if train else None, train=train, eps=1e-5,
                    output_mask=[True, r.random() < 0.7, r.random() < 0.7])
    out = dict(input=x, weight=opt(), bias=opt(), training=training,
               momentum=r.choice((0.1, 0.0, 1.0)), eps=r.choice((1e-5, 1e-3, 0.0)))
    if name.startswith("_native_batch_norm_legit"):
        out.update(running_mean=rv(), running_var=rv())
    else:
        out.update(running_mean=rv() if r.random() < 0.7 else None,
                   running_var=rv() if r.random() < 0.7 else None)
        if not training and r.random() < 0.9:
            out.update(running_mean=rv(), running_var=rv())
        if not training and (out["running_mean"] is None or out["running_var"] is None):
            # in eval mode the CPU reads running statistics it was not given (a crash)
            out.update(running_mean=rv(), running_var=rv())
    return out


def b_layer_norm(g, name, sch):
    r = g.rng
    shape = tuple(r.choice((1, 2, 3, 8, 33)) for _ in range(r.choice((1, 2, 3))))
    if r.random() < 0.1:
        shape = shape[:-1] + (r.choice((1000, 2049)),)
    dt = r.choice((torch.float32, torch.float32, torch.float16, torch.float64))
    m = r.randint(1, len(shape))
    ns = list(shape[-m:]) if r.random() < 0.95 else list(shape[-m:-1]) + [shape[-1] + 1]
    pdt = dt if r.random() < 0.8 else torch.float32
    opt = lambda: _t(g, ns, pdt, fresh=1.0, view=0)[0] if r.random() < 0.8 else None  # noqa: E731
    x = _t(g, shape, dt, fresh=0.8)[0]
    if name.startswith("native_layer_norm_backward"):
        try:
            _, mean, rstd = aten.native_layer_norm(g.env.get(x).detach(), ns, None, None, 1e-5)
        except Exception:  # noqa: BLE001
            return None
        return dict(grad_out=_t(g, shape, dt, fresh=1.0)[0], input=x, normalized_shape=ns,
                    mean=_given(g, mean), rstd=_given(g, rstd), weight=opt(), bias=opt(),
                    output_mask=[r.random() < 0.9, r.random() < 0.7, r.random() < 0.7])
    return dict(input=x, normalized_shape=ns, weight=opt(), bias=opt(),
                eps=r.choice((1e-5, 1e-12, 0.0)))


def b_softmax_backward(g, name, sch):
    r = g.rng
    x = g.tensor(pred=lambda t: t.is_floating_point())[1]
    dim = g.dim(x)
    fn = aten._log_softmax if "log" in name else aten._softmax
    try:
        y = fn(x.detach(), dim, False)
    except Exception:  # noqa: BLE001
        return None
    return dict(grad_output=_t(g, y.shape, y.dtype, fresh=1.0)[0], output=_given(g, y), dim=dim,
                input_dtype=y.dtype if r.random() < 0.85 else g.pick_dtype())


def b_act_backward(g, name, sch):
    x_ref, x = g.tensor(pred=lambda t: t.is_floating_point(), view=0.2)
    out = dict(grad_output=_t(g, x.shape, x.dtype if g.rng.random() < 0.9 else g.pick_dtype(),
                              fresh=1.0)[0])
    out["self_or_result" if "elu" in name else "self"] = x_ref
    return out


def _pool_input(g, nd=(3, 4), dt=None):
    r = g.rng
    shape = tuple(r.choice((1, 2, 3)) for _ in range(r.choice(nd) - 2)) + \
        (r.choice((1, 2, 3, 5, 8, 13)), r.choice((1, 2, 4, 7, 9)))
    if r.random() < 0.05:
        shape = shape[:-1] + (0,)
    return _t(g, shape, dt or _fdtype(g), fresh=0.8)


def b_adaptive(g, name, sch):
    r = g.rng
    if name.startswith("adaptive_avg_pool1d"):
        x, t = _pool_input(g, (2, 3))
        return dict(self=x, output_size=[r.choice((1, 2, 3, 5, t.shape[-1] or 1))])
    x, t = _pool_input(g)
    osz = [r.choice((1, 2, 3, t.shape[-2] or 1)), r.choice((1, 2, 4, t.shape[-1] or 1))]
    if "backward" in name:
        try:
            y = aten._adaptive_avg_pool2d(t.detach(), osz)
        except Exception:  # noqa: BLE001
            return None
        return dict(grad_output=_t(g, y.shape, y.dtype, fresh=1.0)[0], self=x)
    return dict(self=x, output_size=osz)


def b_max_pool(g, name, sch):
    r = g.rng
    x, t = _pool_input(g)
    k = [r.choice((1, 2, 3)), r.choice((1, 2, 3))]
    return dict(self=x, kernel_size=k, stride=r.choice(([], [1, 1], [2, 2], [2, 1])),
                padding=[r.randint(0, k[0] // 2), r.randint(0, k[1] // 2)],
                dilation=r.choice(([1, 1], [2, 1])), ceil_mode=r.random() < 0.3)


def b_pad(g, name, sch):
    r = g.rng
    fam = op_family(name)
    if fam == "constant_pad_nd":
        x, t = g.tensor(view=0.3)
        m = r.randint(0, t.dim())
        return dict(self=x, pad=[r.choice((0, 1, 2, -1)) for _ in range(2 * m)],
                    value=g.scalar_for(t))
    m = int(fam[-2])
    x, t = _pool_input(g, (m + 1, m + 2)) if m < 3 else \
        _t(g, tuple(r.choice((1, 2, 3)) for _ in range(r.choice((4, 5)))), _fdtype(g))
    return dict(self=x, padding=[r.choice((0, 1, 2, 3, -1)) for _ in range(2 * m)])


def b_im2col(g, name, sch):
    r = g.rng
    k = [r.choice((1, 2, 3)), r.choice((1, 2))]
    d = [r.choice((1, 2)), 1]
    p = [r.choice((0, 1)), r.choice((0, 1))]
    s = [r.choice((1, 2)), r.choice((1, 2))]
    if op_family(name) == "im2col":
        x, _ = _pool_input(g)
        return dict(self=x, kernel_size=k, dilation=d, padding=p, stride=s)
    osz = [r.choice((3, 4, 6)), r.choice((2, 5))]
    blocks = [max((osz[i] + 2 * p[i] - d[i] * (k[i] - 1) - 1) // s[i] + 1, 0) for i in range(2)]
    c = r.choice((1, 2))
    shape = (c * k[0] * k[1], blocks[0] * blocks[1])
    if r.random() < 0.7:
        shape = (r.choice((1, 2)),) + shape
    return dict(self=_t(g, shape, _fdtype(g))[0], output_size=osz, kernel_size=k, dilation=d,
                padding=p, stride=s)


def _index(g, size, n, unique=False, dtype=torch.int64):
    r = g.rng
    if unique:
        idx = torch.randperm(size, generator=g.trng)[:n]
    else:
        if size:
            low = -size if r.random() < 0.3 else 0
            idx = torch.randint(low, max(size, 1), (n,), generator=g.trng)
        else:
            idx = torch.zeros(n, dtype=torch.int64)
        if r.random() < 0.03:
            idx[..., :1] = size + 1
    return idx.to(dtype)


def b_index(g, name, sch):
    r = g.rng
    fam = op_family(name)
    x, t = g.tensor(pred=lambda t: t.dim() >= 1, view=0.3)
    nd = t.dim()
    dim = r.randint(-max(nd, 1), max(nd, 1) - 1)
    size = t.shape[dim] if nd else 1
    idt = torch.int64 if r.random() < 0.9 else torch.int32
    if fam == "index_select":
        index = _index(g, size, r.choice((0, 1, 3, 7)), dtype=idt)
        return dict(self=x, dim=dim, index=_given(g, index))
    if fam == "index_copy":
        k = r.randint(0, size)
        idx = _index(g, size, k, unique=True)
        sshape = list(t.shape)
        if nd:
            sshape[dim] = k
        return dict(self=x, dim=dim, index=_given(g, idx),
                    source=_t(g, sshape, t.dtype if r.random() < 0.9 else g.pick_dtype())[0])
    if fam == "index":
        idx = []
        for i in range(r.randint(1, max(nd, 1))):
            k = r.random()
            if k < 0.2:
                idx.append(None)
            elif k < 0.35:
                idx.append(_given(g, torch.rand(t.shape[i], generator=g.trng) < 0.5))
            else:
                idx.append(_given(g, _index(g, t.shape[i], r.choice((1, 2, 4)))))
        return dict(self=x, indices=TList(tuple(idx)))
    # gather / scatter: an index of the self's rank, within its sizes
    ishape = [r.randint(0, s) if s else 0 for s in t.shape]
    if fam == "gather":
        if nd:
            ishape[dim] = r.choice((0, 1, 2, 3)) if size else 0
        vals = torch.randint(0, max(size, 1), ishape, generator=g.trng)
        return dict(self=x, dim=dim, index=_given(g, vals.to(idt) if r.random() < 0.1 else vals),
                    sparse_grad=False)
    # scatter: no repeated index along dim (the order of equal targets is not defined)
    k = ishape[dim] if nd else 1
    vals = torch.stack([torch.randperm(size, generator=g.trng)[:k] for _ in
                        range(max(math.prod(ishape) // max(k, 1), 1))], -1) if size and k else None
    if vals is None or vals.numel() != math.prod(ishape):
        ishape = [0] * nd
        vals = torch.zeros(ishape, dtype=torch.int64)
    else:
        moved = [s for i, s in enumerate(ishape) if i != dim % max(nd, 1)] + [k]
        vals = vals.T.reshape(moved).movedim(-1, dim % nd) if nd else vals.reshape(())
    out = dict(self=x, dim=dim, index=_given(g, vals.contiguous()))
    if "src" in name:
        out["src"] = _t(g, [s + r.choice((0, 0, 1)) for s in ishape],
                        t.dtype if r.random() < 0.9 else g.pick_dtype())[0]
    return out


def b_masked_fill(g, name, sch):
    x, t = g.tensor(fresh=0.1, view=0.4)
    shape = g.bshape(t.shape)
    mask_dtype = torch.bool if g.rng.random() < 0.95 else torch.uint8
    mask = g.tensor(shape=shape, dtype=mask_dtype, fresh=1.0, view=0.1)[0]
    return dict(self=x, mask=mask)


def b_where(g, name, sch):
    c = g.tensor(shape=g.bshape(), dtype=torch.bool if g.rng.random() < 0.95 else g.pick_dtype(),
                 fresh=0.7)[0]
    x, t = g.tensor()
    return dict(condition=c, self=x)


def b_cat(g, name, sch):
    r = g.rng
    fam = op_family(name)
    x, t = g.tensor(view=0.2)
    items = [x]
    nd = t.dim()
    dim = r.randint(-max(nd, 1), max(nd, 1) - 1) if fam == "cat" else r.randint(-nd - 1, nd)
    for _ in range(r.choice((0, 1, 1, 2, 3))):
        shape = list(t.shape)
        if fam == "cat" and nd:
            shape[dim] = r.choice((0, 1, 2, 3))
        if fam == "flatten_dense_tensors":
            shape = list(g.bshape())
        if r.random() < 0.05 and fam == "cat" and not nd:
            shape = [0]
        items.append(_t(g, shape, t.dtype if r.random() < 0.7 else g.pick_dtype(), fresh=0.7)[0])
    out = dict(tensors=TList(tuple(items)))
    if fam != "flatten_dense_tensors":
        out["dim"] = dim
    return out


def _factor(g, n):
    r = g.rng
    if n == 0 or r.random() < 0.2:
        return [-1] if r.random() < 0.5 else [n]
    a = r.choice([d for d in range(1, n + 1) if n % d == 0])
    return r.choice(([a, n // a], [n // a, -1], [1, n, 1], [a, -1]))


def _own_storage(ref):
    """The reference is an input or a view of one: its storage is the one the tester built."""
    while isinstance(ref, View):
        ref = ref.base
    return isinstance(ref, In)


def b_view(g, name, sch):
    r = g.rng
    fam = op_family(name)
    x, t = g.tensor(view=0.3 if fam == "view" else 0.0, fresh=0.2)
    if fam == "view":
        return dict(self=x, size=_factor(g, t.numel()) if r.random() < 0.95 else [t.numel() + 1])
    if fam == "_reshape_alias":
        size = [s for s in _factor(g, t.numel()) if s != -1] if t.is_contiguous() else list(t.shape)
        if math.prod(size) != t.numel():
            size = [t.numel()]
        # a strided tensor keeps its own strides: made-up ones would reach past its memory
        stride = [math.prod(size[i + 1:]) for i in range(len(size))] if t.is_contiguous() \
            else list(t.stride())
        return dict(self=x, size=size, stride=stride)
    # as_strided / as_strided_: windows inside the memory the tester built (an input's storage),
    # or inside the elements of a contiguous result: the storage beyond a result's elements, and
    # the order of a strided result's elements in memory, are the device's own.
    if not (_own_storage(x) or t.is_contiguous()):
        x, t = g.tensor(view=0.0, fresh=0.2, pred=lambda t: t.is_contiguous())
    if not t.numel():
        lo = hi = t.storage_offset()
    elif _own_storage(x):
        lo, hi = 0, t.storage_offset() + 1 + sum((s - 1) * st for s, st in zip(t.shape, t.stride()))
    else:
        lo, hi = t.storage_offset(), t.storage_offset() + t.numel()
    off = r.randint(lo, max(hi - 1, lo))
    step = 2 if r.random() < 0.1 else 1
    reach = (hi - off - 1) // step + 1 if hi > off else 0  # elements a stride-`step` row can reach
    if r.random() < 0.5:
        k = r.randint(1, min(3, reach)) if reach else 0
        size = [max(reach - k + 1, 0), k]
    else:
        size = [reach]
    return dict(self=x, size=size, stride=[step] * len(size), storage_offset=off)


def b_resize(g, name, sch):
    r = g.rng
    x, t = g.tensor(view=0.1, fresh=0.3)
    if name.startswith("resize_as_"):
        return dict(self=x, the_template=g.tensor(shape=g.bshape(), fresh=0.5)[0])
    size = list(g.bshape()) if r.random() < 0.6 else [s for s in _factor(g, t.numel()) if s != -1]
    return dict(self=x, size=size)


def b_factory(g, name, sch):
    r = g.rng
    fam = op_family(name)
    out = {}
    if fam == "arange":
        start, end = r.choice(((0, 5), (-3, 4.5), (1.5, 7.25), (10, 0), (0, 0), (0, 1000),
                               (-2 ** 31, -2 ** 31 + 5), (0.1, 1.0)))
        step = r.choice((1, 2, 0.5, -1, 0.3, 0))
        if end < start and r.random() < 0.8:
            step = -abs(step) if step else -1
        out.update(end=end, start=start, step=step)
    elif fam == "eye":
        out.update(n=r.choice((0, 1, 3, 5)), m=r.choice((0, 1, 2, 4, 6)))
    elif fam == "empty_strided":
        size = list(g.bshape())
        out.update(size=size, stride=[r.choice((1, 2, 0, 5)) for _ in size])
    elif fam == "randperm":
        out.update(n=r.choice((0, 1, 5, 17, 100)))
    return out


def b_random_fill(g, name, sch):
    r = g.rng
    fam = op_family(name)
    x, t = g.tensor(fresh=0.2, view=0.3, pred=lambda t: not t.requires_grad)
    out = dict(self=x)
    if fam == "uniform_":
        lo = r.choice((0.0, -1.0, 2.0, -1e3))
        out.update({"from": lo, "to": lo + r.choice((1.0, 0.5, 1e3, 0.0, -1.0))})
    elif fam == "exponential_":
        out["lambd"] = r.choice((1.0, 0.5, 10.0, 0.0, -1.0))
    elif fam == "normal_":
        out.update(mean=r.choice((0.0, 1.0, -5.0)), std=r.choice((1.0, 0.1, 0.0, -1.0)))
    return out


def b_normal(g, name, sch):
    r = g.rng
    shape = g.bshape()
    out = {}
    for nm in ("mean", "std"):
        a = [a for a in sch.arguments if a.name == nm]
        if a and str(a[0].type) == "Tensor":
            v = torch.rand(shape, generator=g.trng, dtype=torch.float64) * 2 \
                + (0 if nm == "std" else -1)
            if nm == "std" and r.random() < 0.1:
                v.view(-1)[:1] = -1.0
            out[nm] = _given(g, v.to(_fdtype(g) if r.random() < 0.9 else g.pick_dtype()))
        elif a:
            out[nm] = r.choice((0.0, 1.0, 0.5, -1.0 if nm == "std" else 3.0))
    out["size"] = list(shape)
    return out


def b_scalar(g, name, sch):
    return dict(self=g.tensor(shape=g.rng.choice(((), (1,), (1, 1), (2,))), fresh=0.6, view=0.2)[0])


def b_topk(g, name, sch):
    r = g.rng
    x, t = g.tensor(view=0.3)
    dim = g.dim(t)
    size = t.shape[dim] if t.dim() and -t.dim() <= dim < t.dim() else 1
    return dict(self=x, dim=dim, k=r.choice((0, 1, size, max(size - 1, 0), size // 2, size + 1)))


def b_copy(g, name, sch):
    x, t = g.tensor(fresh=0.2, view=0.4)
    return dict(self=x, src=g.related(t, "src"), non_blocking=False)


BUILDERS = {
    "mm": b_mm, "addmm": b_mm,
    "convolution_overrideable": b_conv, "convolution_backward_overrideable": b_conv,
    "native_batch_norm": b_batch_norm, "_native_batch_norm_legit": b_batch_norm,
    "native_batch_norm_backward": b_batch_norm,
    "native_layer_norm": b_layer_norm, "native_layer_norm_backward": b_layer_norm,
    "_softmax_backward_data": b_softmax_backward, "_log_softmax_backward_data": b_softmax_backward,
    "elu_backward": b_act_backward, "gelu_backward": b_act_backward,
    "adaptive_avg_pool1d": b_adaptive, "adaptive_avg_pool2d": b_adaptive,
    "_adaptive_avg_pool2d": b_adaptive, "_adaptive_avg_pool2d_backward": b_adaptive,
    "adaptive_max_pool2d": b_adaptive, "max_pool2d_with_indices": b_max_pool,
    "constant_pad_nd": b_pad, "replication_pad1d": b_pad, "replication_pad2d": b_pad,
    "replication_pad3d": b_pad, "im2col": b_im2col, "col2im": b_im2col,
    "index": b_index, "index_select": b_index, "index_copy": b_index, "gather": b_index,
    "scatter": b_index, "masked_fill": b_masked_fill, "where": b_where,
    "cat": b_cat, "stack": b_cat, "flatten_dense_tensors": b_cat,
    "view": b_view, "_reshape_alias": b_view, "as_strided": b_view,
    "resize": b_resize, "resize_as": b_resize,
    "arange": b_factory, "eye": b_factory, "empty_strided": b_factory, "randperm": b_factory,
    "uniform": b_random_fill, "exponential": b_random_fill, "normal": b_normal,
    "_local_scalar_dense": b_scalar, "topk": b_topk, "copy": b_copy,
}


def _float_dtype(g):
    """The custom products' dtypes: floating ones (their meaning for integers is not written)."""
    return g.rng.choice((torch.float32, torch.float32, torch.float16, torch.float64))


def b_nyx_gemm(g, name, sch):
    r = g.rng
    n, k, m = (r.choice((1, 2, 3, 5, 8, 17)) for _ in range(3))
    dt = _float_dtype(g)
    lead = (r.choice((1, 2, 3)),) if r.random() < 0.3 else ()
    bias = r.choice((None, (m,), (n, m)))
    return dict(mat1=_t(g, lead + (n, k), dt)[0],
                mat2=_t(g, (k if r.random() < 0.95 else k + 1, m), dt)[0],
                bias=None if bias is None else _t(g, bias, dt)[0])


def b_nyx_conv(g, name, sch):
    r = g.rng
    groups, cin, cout, k, hw, n, stride, padding, dilation = _conv_shapes(g)
    dt = _float_dtype(g)
    transposed = op_family(name) == "mira_conv_transpose2d"
    wshape = (cin, cout // groups) + k if transposed else (cout, cin // groups) + k
    out = dict(input=_t(g, (n, cin) + hw, dt)[0], weight=_t(g, wshape, dt)[0],
               bias=_t(g, (cout,), dt)[0] if r.random() < 0.6 else None, stride=stride,
               padding=padding, dilation=dilation, groups=groups)
    if transposed:
        out["output_padding"] = [r.choice((0, 1)) if s > 1 else 0 for s in stride]
    return out


def b_nyx_pair(g, name, sch):
    """fast_gelu_backward: a gradient of the input's shape."""
    x_ref, x = g.tensor(pred=lambda t: t.is_floating_point(), view=0.2)
    return dict(grad=_t(g, x.shape, x.dtype if g.rng.random() < 0.9 else g.pick_dtype(),
                        fresh=1.0)[0], self=x_ref)


def b_nyx_silu_and_mul(g, name, sch):
    r = g.rng
    shape = g.bshape()[:-1] + (2 * r.choice((0, 1, 2, 3, 8)) + (r.random() < 0.05),)
    return dict(self=_t(g, shape, _fdtype(g), view=0.2)[0])


def b_nyx_cast(g, name, sch):
    """(Its schema's ScalarType reads as an int.)"""
    return dict(dtype=g.pick_dtype())


def b_nyx_broadcast(g, name, sch):
    x, t = g.tensor(view=0.3)
    size = [s if s != 1 or g.rng.random() < 0.3 else g.rng.choice((2, 3)) for s in t.shape]
    if g.rng.random() < 0.3:
        size = [g.rng.choice((1, 2))] + size
    return dict(self=x, size=size)


BUILDERS.update({
    "mira_gemm": b_nyx_gemm, "mira_conv2d": b_nyx_conv, "mira_conv_transpose2d": b_nyx_conv,
    "fast_gelu_backward": b_nyx_pair, "silu_and_mul": b_nyx_silu_and_mul,
    "mira_broadcast": b_nyx_broadcast, "mira_dtype_cast": b_nyx_cast,
    "mira_dtype_cast_backward": b_nyx_cast,
})


def _normal_builder(g, name, sch):
    return b_random_fill(g, name, sch) if name.startswith("normal_") else b_normal(g, name, sch)


BUILDERS["normal"] = _normal_builder


def generate(seed, steps=None):
    g = Gen(seed)
    names = registered()
    fams = {}
    for nm in names:
        fams.setdefault(op_family(nm), []).append(nm)
    fam_names = sorted(fams)
    n = steps or g.rng.randint(5, 40)
    tries = 0
    while len(g.prog.steps) < n and tries < 4 * n:
        tries += 1
        name = g.rng.choice(fams[g.rng.choice(fam_names)])
        g.add_step(name)
    return g.prog


# ----------------------------------------------------------------------------------------------
# Shrinking and printing

def refs_in(x):
    if isinstance(x, Res):
        yield x
    elif isinstance(x, View):
        yield from refs_in(x.base)
    elif isinstance(x, In):
        yield x
    elif isinstance(x, TList):
        for i in x.items:
            yield from refs_in(i)


def step_refs(step):
    for a in list(step.args) + [v for _, v in step.kwargs]:
        yield from refs_in(a)


def without(prog, n):
    """prog without step number n and the steps that use its results."""
    gone = {n}
    steps = []
    for s in prog.steps:
        if s.n in gone or any(isinstance(r, Res) and r.n in gone for r in step_refs(s)):
            gone.add(s.n)
        else:
            steps.append(s)
    return Program(prog.seed, prog.inputs, steps, [r for r in prog.grad if r.n not in gone])


def first_failure(prog):
    try:
        f = run_program(prog)
    except Exception as e:  # noqa: BLE001  (a fault of the tester itself counts as a failure)
        return Failure(-1, "<tester>", "tester", f"{type(e).__name__}: {e}")
    return f[0] if f else None


def shrink(prog, failure, seconds=60.0):
    """Removes steps (and gradient outputs) while the program still fails the same way."""
    sig = failure.signature()
    end = time.time() + seconds
    if 0 <= failure.step < len(prog.steps) - 1:  # the steps after the failing one do not matter
        cand = Program(prog.seed, prog.inputs, prog.steps[:failure.step + 1],
                       [r for r in prog.grad if r.n <= prog.steps[failure.step].n])
        f = first_failure(cand)
        if f and f.signature() == sig:
            prog, failure = cand, f
    changed = True
    while changed and time.time() < end:
        changed = False
        for s in reversed(list(prog.steps)):
            if time.time() > end:
                break
            if s not in prog.steps:
                continue
            cand = without(prog, s.n)
            f = first_failure(cand)
            if f and f.signature() == sig:
                prog, failure, changed = cand, f, True
        if prog.grad and time.time() < end:
            for r in list(prog.grad):
                cand = dataclasses.replace(prog, grad=[x for x in prog.grad if x != r])
                f = first_failure(cand)
                if f and f.signature() == sig:
                    prog, failure, changed = cand, f, True
    return prog, failure


def _lit(v):
    if isinstance(v, float):
        if math.isnan(v):
            return "float('nan')"
        if math.isinf(v):
            return "float('inf')" if v > 0 else "-float('inf')"
        return repr(v)
    if isinstance(v, (list, tuple)):
        inner = ", ".join(_lit(x) for x in v)
        return f"[{inner}]" if isinstance(v, list) else f"({inner}{',' if len(v) == 1 else ''})"
    if isinstance(v, torch.dtype):
        return str(v)
    return repr(v)


def _ops_code(ops):
    out = ""
    for name, a in ops:
        if name == "step":
            dim, step = a
            out += "[" + ":, " * dim + f"::{step}]"
        else:
            out += f".{name}({', '.join(_lit(x) for x in a)})"
    return out


def _code(ref, multi):
    if isinstance(ref, In):
        return f"i{ref.k}"
    if isinstance(ref, Res):
        return f"s{ref.n}[{ref.j}]" if multi.get(ref.n) else f"s{ref.n}"
    if isinstance(ref, View):
        return _code(ref.base, multi) + _ops_code(ref.ops)
    if isinstance(ref, Zero):
        return f"torch.tensor({_lit(ref.value)}, dtype={ref.dtype}" + \
            (", device=dev)" if ref.on_device else ")")
    if isinstance(ref, New):
        return f"torch.full({_lit(tuple(ref.shape))}, {_lit(ref.fill)}, dtype={ref.dtype}, " \
               f"device=dev){_ops_code(ref.ops)}"
    if isinstance(ref, Device):
        return "dev"
    if isinstance(ref, TList):
        return "[" + ", ".join(_code(r, multi) for r in ref.items) + "]"
    return _lit(ref)


def _values_code(v):
    if v.numel() <= 64:
        return f"torch.tensor({_lit(v.tolist())}, dtype={v.dtype})"
    v = v.clone().contiguous()  # numpy's view would keep v's storage from resizing
    raw = v.view(torch.uint8).numpy().tobytes().hex() if v.dtype != torch.bool \
        else v.to(torch.uint8).numpy().tobytes().hex()
    tail = ".bool()" if v.dtype == torch.bool else ""
    dt = torch.uint8 if v.dtype == torch.bool else v.dtype
    return f"torch.frombuffer(bytearray.fromhex('{raw}'), dtype={dt})" \
           f".reshape({_lit(tuple(v.shape))}){tail}"


PLACE_CODE = {
    "C": "{x}.to(dev)",
    "T": "{x}.transpose(-1, -2).contiguous().to(dev).transpose(-1, -2)",
    "CL": "{x}.contiguous(memory_format=torch.channels_last).to(dev)",
    "step": "torch.stack([{x}, torch.zeros_like({x})], 1).flatten(0, 1).to(dev)[::2]",
    "offset": "torch.cat([torch.zeros(3, dtype={x}.dtype), {x}.reshape(-1)]).to(dev)[3:]"
              ".view({x}.shape)",
}


def repro(prog, failure=None):
    """The program as a standalone Python script that runs it on both sides and prints the
    failing step's result and operands."""
    used = sorted({r.k for s in prog.steps for r in step_refs(s) if isinstance(r, In)})
    multi = {}
    for s in prog.steps:
        rets = resolve(s.op)._schema.returns
        multi[s.n] = len(rets) > 1 or (len(rets) == 1 and str(rets[0].type).startswith("List"))
    lines = ["import torch", "import lumo  # noqa: F401", "aten = torch.ops.aten", "",
             "def call(f, *a, **k):", "    try:", "        return f(*a, **k)",
             "    except Exception as e:", "        return e", "",
             "def show(x):", "    if isinstance(x, (tuple, list)):",
             "        return [show(y) for y in x]",
             "    return x.detach().cpu() if isinstance(x, torch.Tensor) else x", "",
             "torch.set_printoptions(precision=10)"]
    if failure:
        lines.insert(0, f"# {failure.op}: {failure.kind}: {failure.message}"[:400])
        lines.insert(1, f"# fuzz seed {prog.seed}")
    for k in used:
        lines.append(f"X{k} = {_values_code(prog.inputs[k][0])}")
    lines.append("for dev in ('cpu', 'nyx'):")
    for k in used:
        v, layout, rg = prog.inputs[k]
        lines.append(f"    i{k} = {PLACE_CODE[layout].format(x=f'X{k}')}" +
                     (".requires_grad_()" if rg else ""))
    last = prog.steps[failure.step] if failure and 0 <= failure.step < len(prog.steps) else None
    for s in prog.steps:
        args = [_code(a, multi) for a in s.args] + [f"{k}={_code(v, multi)}" for k, v in s.kwargs]
        base, _, ov = s.op.partition(".")
        lib = "torch.ops.nyx" if base in custom_operators() else "aten"
        fn = f"{lib}.{base}.{ov or 'default'}"
        if s.op == "convolution_overrideable":
            fn = f"(aten.convolution if dev == 'cpu' else {fn})"
        if s.op == "convolution_backward_overrideable":
            # the CPU's form takes the bias sizes after the weight
            w = args[2]
            bias = f"[{w}.shape[1] * {args[8]} if {args[6]} else {w}.shape[0]]"
            cpu_args = args[:3] + [bias] + args[3:]
            lines.append(f"    s{s.n} = call(aten.convolution_backward, {', '.join(cpu_args)}) "
                         f"if dev == 'cpu' else call({fn}, {', '.join(args)})")
        else:
            lines.append(f"    s{s.n} = call({fn}, {', '.join(args)})")
    if last is None and prog.steps and not prog.grad:
        last = prog.steps[-1]
    if prog.grad:
        outs = ", ".join(_code(r, multi) for r in prog.grad)
        leaves = ", ".join(f"i{k}" for k in used if prog.inputs[k][2])
        lines.append(f"    outs = [{outs}]")
        lines.append(f"    print(dev, show(call(torch.autograd.grad, outs, [{leaves}], "
                     "[torch.ones_like(o) for o in outs], allow_unused=True)))")
    if last is not None:
        ops = [_code(r, multi) for r in step_refs(last) if isinstance(r, (In, Res))]
        lines.append(f"    print(dev, show(s{last.n}), show([{', '.join(dict.fromkeys(ops))}]))")
    return "\n".join(lines) + "\n"


# ----------------------------------------------------------------------------------------------
# Families: classify a failure under the name of a known family (for the fuzz summaries).

_PROG = [None]  # the program classify() looks at


# Families found by this tester and not mended yet, named for the fuzz summaries (not filtered).
FOUND = {
    "convolution with inf/NaN inputs": lambda st, f, ops: op_family(st.op).startswith("convolution")
        and "NaN" in f.message,
    "refusals checked in another order": lambda st, f, ops: f.kind == "exception kind",
}


def classify(prog, failure):
    _PROG[0] = prog
    st = prog.steps[failure.step] if 0 <= failure.step < len(prog.steps) else Step(failure.op, ())
    for table in (FOUND,):
        for name, match in table.items():
            if match(st, failure, _refs(st)):
                return name
    return f"{op_family(failure.op)}: {failure.kind}"


# ----------------------------------------------------------------------------------------------
# Command line: one seed (verbose), or new seeds for a given time on several processes.

def check_seed(seed, out_dir=None, shrink_seconds=120.0, verbose=False):
    prog = generate(seed)
    try:
        failures = run_program(prog, log=print if verbose else None)
    except Exception:  # noqa: BLE001
        failures = [Failure(-1, "<tester>", "tester", traceback.format_exc()[-600:])]
    if not failures:
        return None
    f = failures[0]
    if f.op != "<tester>":
        prog, f = shrink(prog, f, shrink_seconds)
    text = repro(prog, f) if f.op != "<tester>" else f"# seed {seed}\n# {f.message}\n"
    family = classify(prog, f)
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, f"seed-{seed}.py"), "w") as fh:
            fh.write(f"# family: {family}\n" + text)
        with open(os.path.join(out_dir, "summary.tsv"), "a") as fh:
            fh.write(f"{seed}\t{family}\t{f.op}\t{f.kind}\t{f.message[:200]!r}\n")
    return family, f, text


# A worker's memory grows with every new kernel its programs build (the device keeps the programs it
# built for as long as its session lives, about a megabyte each): a worker past either bound ends
# with RECYCLE after its seed, and the runner starts a fresh one at its next seed.
WORKER_PROGRAMS = 150
WORKER_RSS_MB = 1500
RECYCLE = 75


def rss_mb():
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


def worker(start, stride, until, out_dir, programs=WORKER_PROGRAMS, rss_limit=WORKER_RSS_MB):
    """Runs seeds start, start + stride, ... until the time is up (returns 0) or past its bounds
    (returns RECYCLE; its state file then holds the next seed)."""
    seed = start
    state = os.path.join(out_dir, f".worker-{start % stride}")
    done = 0
    while time.time() < until:
        with open(state, "w") as fh:
            fh.write(str(seed))
        check_seed(seed, out_dir, shrink_seconds=60.0)
        with open(os.path.join(out_dir, "programs.txt"), "a") as fh:
            fh.write(f"{seed}\n")
        seed += stride
        done += 1
        if done >= programs or rss_mb() > rss_limit:
            with open(state, "w") as fh:
                fh.write(str(seed))
            return RECYCLE
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--out", default="build/fuzz-failures")
    ap.add_argument("--worker", nargs=3, type=float, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--worker-programs", type=int, default=WORKER_PROGRAMS, metavar="N",
                    help="programs a worker process runs before a fresh one takes over")
    ap.add_argument("--worker-rss-mb", type=int, default=WORKER_RSS_MB, metavar="MB",
                    help="resident memory past which a worker process hands over to a fresh one")
    ap.add_argument("--print", action="store_true", help="print the seed's program as a script")
    ap.add_argument("--ci-seeds", type=float, default=0, metavar="SECONDS",
                    help="print the first seeds from --seed (default 0) whose programs pass, until "
                    "their run time adds up to SECONDS (test_differential.py's CI_SEEDS)")
    a = ap.parse_args()
    if a.ci_seeds:
        import lumo  # noqa: F401
        seeds, spent, seed = [], 0.0, a.seed or 0
        while spent < a.ci_seeds:
            t0 = time.time()
            if first_failure(generate(seed)) is None:
                seeds.append(seed)
                spent += time.time() - t0
            seed += 1
        print(f"CI_SEEDS = {seeds}  # {spent:.0f} s")
        return 0
    if a.worker:
        import lumo  # noqa: F401
        return worker(int(a.worker[0]), int(a.worker[1]), a.worker[2], a.out,
                      a.worker_programs, a.worker_rss_mb)
    if not a.seconds:
        import lumo  # noqa: F401
        seed = a.seed if a.seed is not None else 0
        if a.print:
            print(repro(generate(seed)))
            return 0
        r = check_seed(seed, verbose=True)
        if r:
            print(f"family: {r[0]}\n{r[2]}")
        return 1 if r else 0
    import subprocess
    start = a.seed if a.seed is not None else int(time.time()) % 1000000 * 1000
    until = time.time() + a.seconds
    os.makedirs(a.out, exist_ok=True)
    print(f"fuzz: seeds from {start} for {a.seconds:.0f} s on {a.jobs} processes, "
          f"failures in {a.out}")
    procs = {}

    log = open(os.path.join(a.out, "workers.log"), "a")  # the framework's warnings go there

    def spawn(w, s):
        procs[w] = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--out", a.out,
                                     "--worker", str(s), str(a.jobs), str(until),
                                     "--worker-programs", str(a.worker_programs),
                                     "--worker-rss-mb", str(a.worker_rss_mb)],
                                    stdout=log, stderr=log)

    for w in range(a.jobs):
        spawn(w, start + w)
    while procs:
        time.sleep(1)
        for w, p in list(procs.items()):
            if p.poll() is None:
                continue
            del procs[w]
            if time.time() >= until:
                continue
            with open(os.path.join(a.out, f".worker-{(start + w) % a.jobs}")) as fh:
                seed = int(fh.read())
            if p.returncode == RECYCLE:  # past its bounds: a fresh process at its next seed
                spawn(w, seed)
            elif p.returncode != 0:  # a crash: record the seed, go on
                with open(os.path.join(a.out, "summary.tsv"), "a") as fh:
                    fh.write(f"{seed}\tcrash\t?\tcrash\t'exit {p.returncode}'\n")
                spawn(w, seed + a.jobs)
    summary = os.path.join(a.out, "summary.tsv")
    families = {}
    if os.path.exists(summary):
        for line in open(summary):
            fam = line.split("\t")[1]
            families[fam] = families.get(fam, 0) + 1
    done = os.path.join(a.out, "programs.txt")
    total = sum(1 for _ in open(done)) if os.path.exists(done) else 0
    print(f"fuzz: {total} programs, {sum(families.values())} failing (see {summary})")
    for fam, n in sorted(families.items(), key=lambda x: -x[1]):
        print(f"{n:6d}  {fam}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
