"""The framework's own OpInfo samples (op_db) for the operators this device registers, run on the
device and compared with CPU: float32 and int64, and float16 / bool for the families where they are
cheap. A sample that needs an operator the device does not register is skipped; so is one that
CPU itself refuses."""

import os

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV

common_methods_invocations = pytest.importorskip(
    "torch.testing._internal.common_methods_invocations")
op_db = common_methods_invocations.op_db

HERE = os.path.dirname(os.path.abspath(__file__))
OPERATOR_LIST = os.path.join(HERE, "..", "..", "lumo", "tools", "nyx_operators.txt")

# Samples per (operator, dtype): the first ones, which cover the plain forms, keep this test to a
# few minutes.
SAMPLES_PER_CASE = 8

# Results that are not a function of the inputs, or that depend on the input's storage beyond the
# tensor itself (which a copy to the device does not keep).
NOT_DETERMINISTIC = {"empty", "empty_strided", "normal", "resize_", "resize_as_", "empty_like"}
STORAGE_DEPENDENT = {("as_strided", "partial_views")}

# Positions among equal values are unspecified on CPU: for these the values are compared, and the
# device's positions must point at them.
POSITIONS_AMONG_TIES = {"sort": (0, "dim"), "topk": (1, "dim")}

HALF_FAMILIES = {"sort", "topk", "amax", "amin", "max", "min", "argmax", "argmin", "sum", "cat",
                 "nn.functional.relu", "nn.functional.hardtanh", "native_layer_norm"}
BOOL_FAMILIES = {"all", "any", "sum", "logical_and", "logical_or", "logical_xor", "eq", "cat",
                 "bitwise_and", "bitwise_or", "bitwise_xor", "bitwise_not", "max", "min"}


def registered_names():
    names = set()
    with open(OPERATOR_LIST) as listing:
        for line in listing:
            fields = line.split()
            if len(fields) >= 3 and not line.startswith("#") and fields[2] == "built":
                names.add(fields[0].split(".")[0])
    return names


def cases():
    names = registered_names()
    for op in op_db:
        if op.name in NOT_DETERMINISTIC or (op.name not in names and op.aten_name not in names):
            continue
        if (op.name, op.variant_test_name) in STORAGE_DEPENDENT:
            continue
        dtypes = [torch.float32, torch.int64]
        if op.name in HALF_FAMILIES:
            dtypes.append(torch.float16)
        if op.name in BOOL_FAMILIES:
            dtypes.append(torch.bool)
        for dtype in dtypes:
            if dtype in op.supported_dtypes("cpu"):
                yield pytest.param(op, dtype, id=f"{op.name}-{str(dtype).split('.')[-1]}"
                                   + (f"-{op.variant_test_name}" if op.variant_test_name else ""))


def to_device(value):
    if isinstance(value, torch.Tensor):
        return value.to(DEV)
    if isinstance(value, (list, tuple)):
        return type(value)(to_device(v) for v in value)
    if isinstance(value, dict):
        # Factory functions name their device.
        return {k: DEV if k == "device" else to_device(v) for k, v in value.items()}
    return value


def unregistered(error):
    text = str(error)
    return isinstance(error, NotImplementedError) or "PrivateUse1" in text and "Could not run" in text


def compare_selection(op, sample, got, want):
    """sort and top-k: equal values, and positions that point at them along the sorted dim."""
    position, keyword = POSITIONS_AMONG_TIES[op.name]
    args = sample.args
    dim = args[position] if len(args) > position else sample.kwargs.get(keyword, -1)
    compare(got[0], want[0])
    x = sample.input
    if x.dim() == 0:
        return
    picked = torch.take_along_dim(x, got[1].cpu(), dim=dim)
    torch.testing.assert_close(picked, want[0], equal_nan=True, rtol=0, atol=0)


def compare(got, want):
    if isinstance(want, (tuple, list)):
        assert isinstance(got, (tuple, list)) and len(got) == len(want)
        for g, w in zip(got, want):
            compare(g, w)
    elif isinstance(want, torch.Tensor):
        assert isinstance(got, torch.Tensor) and got.device.type == DEV
        if want.dtype == torch.float16:
            torch.testing.assert_close(got.cpu(), want, rtol=2e-3, atol=2e-3, equal_nan=True)
        else:
            torch.testing.assert_close(got.cpu(), want, equal_nan=True)
    else:
        assert got == want


@pytest.mark.parametrize("op,dtype", list(cases()))
def test_opinfo_samples_match_cpu(op, dtype):
    ran = 0
    for index, sample in enumerate(op.sample_inputs("cpu", dtype, requires_grad=False)):
        if index >= SAMPLES_PER_CASE:
            break
        try:
            want = op(sample.input, *sample.args, **sample.kwargs)
        except Exception:
            continue  # CPU refuses the sample itself
        device_input = to_device(sample.input)
        try:
            got = op(device_input, *to_device(sample.args), **to_device(sample.kwargs))
            if op.name in POSITIONS_AMONG_TIES:
                compare_selection(op, sample, got, want)
            else:
                compare(got, want)
        except Exception as error:
            if unregistered(error):
                continue
            raise AssertionError(f"sample {index}: {sample.summary()}") from error
        ran += 1
    if ran == 0:
        pytest.skip("every sample needs an operator the device does not register")
