"""The generated ATen operator tables of the "nyx" device: what is registered, and what every
wrapper does around its kernel."""

import os
import re
import subprocess
import sys

import pytest
import torch

from conftest import run_python

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPERATOR_LIST = os.path.join(REPO, "lumo", "tools", "nyx_operators.txt")
GENERATOR = os.path.join(REPO, "tools", "gen_register_nyx.py")


def read_list(path=OPERATOR_LIST):
    """(overload, state, autograd flag) of every entry, in order."""
    entries = []
    with open(path) as f:
        for line in f:
            line = line.split(" schema: ")[0].strip()
            if line and not line.startswith("#"):
                overload, _, state, *flags = line.split()
                entries.append((overload, state, "autograd" in flags))
    return entries


def qualified(overload):
    return "aten::" + overload


def aten_registrations(key):
    return {name for name in torch._C._dispatch_get_registrations_for_dispatch_key(key)
            if name.startswith("aten::")}


def built(autograd_only=False):
    return {qualified(o) for o, state, autograd in read_list()
            if state == "built" and (autograd or not autograd_only)}


def test_private_use1_holds_exactly_the_built_entries():
    assert aten_registrations("PrivateUse1") == built()


def test_autograd_key_holds_exactly_the_built_autograd_entries():
    assert aten_registrations("AutogradPrivateUse1") == built(autograd_only=True)


@pytest.mark.parametrize("overload, key, source", [
    ("view", "PrivateUse1", "RegisterNYX.cc"),
    ("empty.memory_format", "PrivateUse1", "RegisterNYX.cc"),
    ("flatten_dense_tensors", "AutogradPrivateUse1", "RegisterAutogradNYX.cc"),
])
def test_kernels_come_from_the_generated_tables(overload, key, source):
    dump = torch._C._dispatch_dump(qualified(overload))
    lines = [line for line in dump.splitlines() if line.startswith(key + ":")]
    assert len(lines) == 1 and "/generated/aten/" + source in lines[0], dump


def test_the_list_names_each_overload_once_and_absent_ones_are_unknown_to_the_framework():
    entries = read_list()
    names = [o for o, _, _ in entries]
    assert len(names) == len(set(names))
    for overload, state, _ in entries:
        if state == "absent":
            op, _, name = overload.partition(".")
            with pytest.raises(RuntimeError, match="no matching schema"):
                torch._C._get_schema(qualified(op), name)


def test_a_wrapper_guards_the_device_of_its_tensor(two_devices):
    out = two_devices("""
        x = torch.arange(6.0).to("nyx:1")               # copy_
        v = x.view(2, 3).unsqueeze(0).squeeze(0)         # views
        e = torch.empty_strided((2, 3), (3, 1), device="nyx:1")  # factory: guard over `device`
        e.copy_(v)
        print(torch.nyx.current_device(), v.device, e.device, e.cpu().tolist(),
              v[1, 2].item())
        torch.nyx.set_device(1)
        y = torch.arange(3.0).to("nyx:0").view(3, 1)
        print(torch.nyx.current_device(), y.device, y.cpu().flatten().tolist())
        """)
    assert out.splitlines()[-2:] == [
        "0 nyx:1 nyx:1 [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]] 5.0",
        "1 nyx:0 [0.0, 1.0, 2.0]",
    ]


def test_a_wrapper_leaves_the_framework_profiler_recording():
    x = torch.arange(6.0).to("nyx")
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        x.view(2, 3)
    assert [e.name for e in prof.events()].count("aten::view") == 1


def test_a_failing_kernel_reaches_the_caller_unchanged_and_the_guard_closes(two_devices):
    out = two_devices("""
        x = torch.arange(6.0).to("nyx:1")
        try:
            x.view(4)
        except RuntimeError as e:
            print(type(e).__name__, "invalid" in str(e) or "shape" in str(e))
        print(torch.nyx.current_device())
        """)
    assert out.splitlines()[-2:] == ["RuntimeError True", "0"]


@pytest.mark.skipif(qualified("add.Tensor") not in built(),
                    reason="at_mira::op::add (add.Tensor) is not built yet")
@pytest.mark.parametrize("dtype", [torch.float32, torch.int64])
def test_add_on_the_device_matches_cpu(dtype):
    a = torch.arange(12).reshape(3, 4).to(dtype)
    b = torch.arange(4).to(dtype) * 3
    got = torch.add(a.to("nyx"), b.to("nyx"), alpha=2)
    assert got.device.type == "nyx"
    torch.testing.assert_close(got.cpu(), torch.add(a, b, alpha=2))


# The generator, run on the list with every pending entry built: the wrappers it writes.

@pytest.fixture(scope="module")
def all_built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("all_built")
    with open(OPERATOR_LIST) as f:
        text = re.sub(r" todo( |$)", r" built\1", f.read(), flags=re.M)
    (folder / "list.txt").write_text(text)
    subprocess.run([sys.executable, GENERATOR, str(folder / "list.txt"), str(folder)],
                   check=True)
    return folder


def wrappers(path):
    """Wrapper name -> (body, registered schema name), from a generated table."""
    text = path.read_text()
    bodies = dict(re.findall(r"\n\S[^\n]* (wrapper_\w+)\([^\n]*\) \{\n(.*?)\n\}", text, re.S))
    registered = re.findall(r'm\.impl\("([^"]+)", TORCH_FN\((\w+)\)\);', text)
    return {w: (bodies[w], name) for name, w in registered}


@pytest.mark.parametrize("wrapper, guard", [
    ("wrapper_NYX_Tensor_add", "OptionalDeviceGuard device_guard(at::device_of(self));"),
    ("wrapper_NYX__fast_gelu_backward", "at::device_of(self)"),
    ("wrapper_NYX_Scalar_pow", "at::device_of(exponent)"),
    ("wrapper_NYX_out_native_batch_norm_out", "at::device_of(out)"),
    ("wrapper_NYX___native_batch_norm_legit", "at::device_of(input)"),
    ("wrapper_NYX__cat", "at::device_of(tensors)"),
    ("wrapper_NYX__stack", "at::device_of(at::ITensorListRef(tensors))"),
    ("wrapper_NYX_float_Tensor_normal", "at::device_of(std)"),
    ("wrapper_NYX__arange", "c10::DeviceGuard device_guard(c10::device_or_default(device));"),
    ("wrapper_NYX_float_float_normal", "c10::DeviceGuard device_guard"),
    ("wrapper_NYX__ones_like", "device_guard.reset_device(c10::device_or_default(device));"),
    ("wrapper_NYX_dim_max_max_out", "at_mira::op::max_out(self, dim, keepdim, max, max_values)"),
    ("wrapper_NYX__as_strided_", "as_strided__symint(self, size, stride, storage_offset)"),
    ("wrapper_NYX__as_strided", "storage_offset.has_value() ? std::make_optional("),
    ("wrapper_NYX__topk", "topk(self, k.guard_int(__FILE__, __LINE__), dim"),
    ("wrapper_NYX__zeros", "zeros(C10_AS_INTARRAYREF_SLOW(size), dtype"),
])
def test_generated_wrappers_follow_the_guard_and_conversion_rules(all_built, wrapper, guard):
    body, _ = wrappers(all_built / "RegisterNYX.cc")[wrapper]
    assert guard in body
    assert "MiraRecordFunction profile_function(false);" in body


def test_generated_tables_register_every_built_entry_once_in_list_order(all_built):
    entries = [(o, a) for o, state, a in read_list() if state != "absent"]
    table = list(wrappers(all_built / "RegisterNYX.cc").values())
    assert [name for _, name in table] == [o for o, _ in entries]
    autograd = list(wrappers(all_built / "RegisterAutogradNYX.cc").items())
    assert [name for _, (_, name) in autograd] == [o for o, a in entries if a]
    assert all(w.startswith("wrapper_AutogradNYX_") for w, _ in autograd)
    # Symbolic integers reach a plain (not _symint) function as concrete ones.
    text = (all_built / "RegisterNYX.cc").read_text()
    signatures = re.findall(r"\n(\S[^\n]* wrapper_\w+\([^\n]*\)) \{\n(.*?)\n\}", text, re.S)
    for signature, body in signatures:
        if "_symint(" in body:
            continue
        if "c10::SymIntArrayRef" in signature:
            assert "C10_AS_INTARRAYREF_SLOW" in body, signature
        if re.search(r"c10::SymInt[ >]", signature):
            assert "guard_int" in body, signature


@pytest.mark.parametrize("line, message", [
    ("view  native::view  absent", "declared by the framework but marked absent"),
    ("cat.names  op::cat  todo", "not an overload of the installed framework"),
    ("abs  op::abs  done", "unknown state"),
    ("abs  at::abs  built", "op::NAME or native::NAME"),
])
def test_the_generator_refuses_an_inconsistent_list(tmp_path, line, message):
    (tmp_path / "list.txt").write_text(line + "\n")
    result = subprocess.run([sys.executable, GENERATOR, str(tmp_path / "list.txt"),
                             str(tmp_path)], capture_output=True, text=True)
    assert result.returncode == 1 and message in result.stderr
    assert not (tmp_path / "RegisterNYX.cc").exists()
