#!/usr/bin/env python3
"""Generates the ATen operator tables of the "nyx" device from the operator list.

    gen_register_nyx.py LIST OUTPUT_DIR

LIST is lumo/tools/nyx_operators.txt (its header comment describes the format). The framework's
schemas come from the native_functions.yaml packaged with the installed torchgen, so the
wrappers always carry the installed framework's typed signatures. Written into OUTPUT_DIR:

    mira_op_functions.h      declarations of the at_mira::op functions of the list
    RegisterNYX.cc           one wrapper per built overload, registered at PrivateUse1
    RegisterAutogradNYX.cc   the built overloads flagged `autograd`, at AutogradPrivateUse1: each
                             runs the framework's own composite form of the overload, whose inner
                             operators carry the framework's autograd (so results get a grad_fn)

The entries with a schema of their own are the custom library "nyx"; from them:

    custom_register_schema.cc  every schema defined in "nyx", the built ones' kernels at
                               PrivateUse1 (at_mira::native::wrapper_<overload>_<function>)
    custom_functions.{h,cc}    at_mira::native::custom_ops: a full dispatcher call per schema
    custom_redispatch.{h,cc}   at_mira::redispatch: the same, continued from a given key set

A file whose text is unchanged is not rewritten, so flipping one entry does not recompile
every file that includes the declarations.
"""

import os
import sys
from dataclasses import dataclass
from typing import List, Optional

import torchgen
from torchgen import local
from torchgen.api import cpp
from torchgen.api.types import DispatcherSignature
from torchgen.context import native_function_manager
from torchgen.gen import parse_native_yaml
from torchgen.model import FunctionSchema

STATES = ("built", "todo", "absent")


class ListError(Exception):
    pass


@dataclass
class Entry:
    overload: str
    function: str  # "op::NAME" or "native::NAME"
    state: str
    autograd: bool
    schema_text: Optional[str]
    line: int


@dataclass
class Param:
    name: str
    type: str  # as the dispatcher passes it (symbolic integers kept)

    @property
    def bare(self):
        return self.type.replace("const ", "").replace(" &", "").replace("::std::", "std::")

    @property
    def is_tensor(self):
        return self.bare == "at::Tensor"

    @property
    def is_tensor_list(self):
        return self.bare in ("at::TensorList", "at::ITensorListRef")


@dataclass
class Overload:
    entry: Entry
    returns: str
    params: List[Param]
    out_names: List[str]  # the out= tensors, in schema order
    self_is_tensor: bool
    composite: Optional[str] = None  # the framework's composite function, for `autograd` entries


def parse_list(path):
    entries = []
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            text = raw.strip()
            if not text or text.startswith("#"):
                continue
            schema_text = None
            if " schema: " in text:
                text, schema_text = text.split(" schema: ", 1)
                schema_text = schema_text.strip()
            fields = text.split()
            if len(fields) < 3:
                raise ListError("%s:%d: expected overload, function and state" % (path, number))
            overload, function, state, *flags = fields
            if state not in STATES:
                raise ListError("%s:%d: unknown state '%s'" % (path, number, state))
            if not function.startswith(("op::", "native::")):
                raise ListError("%s:%d: function must be op::NAME or native::NAME" % (path, number))
            unknown = [flag for flag in flags if flag != "autograd"]
            if unknown:
                raise ListError("%s:%d: unknown flags %s" % (path, number, unknown))
            entries.append(Entry(overload, function, state, "autograd" in flags, schema_text,
                                 number))
    seen = set()
    for e in entries:
        if e.overload in seen:
            raise ListError("%s:%d: overload '%s' listed twice" % (path, e.line, e.overload))
        seen.add(e.overload)
    return entries


def load_framework_functions():
    folder = os.path.join(os.path.dirname(torchgen.__file__), "packaged", "ATen", "native")
    parsed = parse_native_yaml(os.path.join(folder, "native_functions.yaml"),
                               os.path.join(folder, "tags.yaml"))
    return {str(f.func.name): f for f in parsed.native_functions}


def describe(entry, framework):
    """The typed signature of a listed overload, or None for an absent one."""
    declared = framework.get(entry.overload)
    where = "line %d: '%s'" % (entry.line, entry.overload)
    if entry.schema_text is not None:
        if declared is not None:
            raise ListError(where + " has a schema of its own but the framework declares it")
        schema = FunctionSchema.parse(entry.schema_text)
        if str(schema.name) != entry.overload:
            raise ListError(where + " does not match its schema's name " + str(schema.name))
        with local.parametrize(use_const_ref_for_mutable_tensors=False,
                               use_ilistref_for_tensor_lists=False):
            signature = DispatcherSignature.from_schema(schema, symint=True)
            return make_overload(entry, schema, signature)
    if declared is None:
        if entry.state != "absent":
            raise ListError(where + " is not an overload of the installed framework; mark it"
                            " absent")
        return None
    if entry.state == "absent":
        raise ListError(where + " is declared by the framework but marked absent")
    if entry.autograd and not declared.has_composite_implicit_autograd_kernel:
        raise ListError(where + " is flagged autograd but the framework has no composite form"
                        " of it to run at the autograd key")
    with native_function_manager(declared):
        signature = DispatcherSignature.from_schema(declared.func, symint=True)
        overload = make_overload(entry, declared.func, signature)
    if entry.autograd:
        overload.composite = cpp.name(declared.func, symint_overload=declared.func.has_symint())
    return overload


def make_overload(entry, schema, signature):
    params = [Param(a.name, a.type) for a in signature.arguments()]
    out_names = [a.name for a in schema.arguments.out]
    self_arg = schema.arguments.self_arg
    self_is_tensor = (self_arg is not None and self_arg.argument.type.is_tensor_like() and
                      str(self_arg.argument.type).startswith("Tensor"))
    return Overload(entry, signature.returns_type().cpp_type(), params, out_names, self_is_tensor)


def overload_name(entry):
    return entry.overload.partition(".")[2]


def function_name(entry):
    return entry.function.split("::", 1)[1]


def wrapper_name(prefix, entry):
    # The wrapper's operator function name is the function called, save the _symint suffix.
    name = function_name(entry)
    if name.endswith("_symint"):
        name = name[:-len("_symint")]
    return "%s_%s_%s" % (prefix, overload_name(entry), name)


def target(entry):
    kind, name = entry.function.split("::", 1)
    if kind == "op":
        return "at_mira::op::" + name
    return "at_mira::native::NYXNativeFunctions::" + name


def device_expression(param):
    if param.bare == "at::TensorList":
        return "at::device_of(at::ITensorListRef(%s))" % param.name
    return "at::device_of(%s)" % param.name


def guard_lines(o):
    """The device guard: over the `device` option for factories, else over the first of self,
    the first out= tensor and the first tensor or tensor list."""
    by_name = {p.name: p for p in o.params}
    has_tensor = any(p.is_tensor or p.is_tensor_list or "at::Tensor" in p.bare
                     for p in o.params)
    if "device" in by_name and not has_tensor:
        return ["c10::DeviceGuard device_guard(c10::device_or_default(device));"]
    if "device" in by_name:
        return ["c10::OptionalDeviceGuard device_guard(at::device_of(self));",
                "if (device.has_value()) {",
                "  device_guard.reset_device(c10::device_or_default(device));",
                "}"]
    candidates = []
    if o.self_is_tensor:
        candidates.append(by_name["self"])
    candidates += [by_name[n] for n in o.out_names]
    candidates += [p for p in o.params
                   if p.is_tensor or p.is_tensor_list or p.bare == "std::optional<at::Tensor>"]
    if not candidates:
        raise ListError("'%s' has no parameter to guard the device by" % o.entry.overload)
    return ["c10::OptionalDeviceGuard device_guard(%s);" % device_expression(candidates[0])]


def argument(param, keep_symbolic):
    if keep_symbolic:
        return param.name
    if param.bare == "c10::SymIntArrayRef":
        return "C10_AS_INTARRAYREF_SLOW(%s)" % param.name
    if param.bare == "c10::SymInt":
        return "%s.guard_int(__FILE__, __LINE__)" % param.name
    if param.bare == "std::optional<c10::SymInt>":
        return ("%s.has_value() ? std::make_optional(%s->guard_int(__FILE__, __LINE__))"
                " : std::nullopt" % (param.name, param.name))
    return param.name


def concrete_type(param):
    """The parameter's type once symbolic integers are made concrete."""
    return {"c10::SymIntArrayRef": "at::IntArrayRef",
            "c10::SymInt": "int64_t",
            "std::optional<c10::SymInt>": "::std::optional<int64_t>"}.get(param.bare, param.type)


def wrapper(prefix, o, composite=False):
    keep_symbolic = composite or function_name(o.entry).endswith("_symint")
    params = ", ".join("%s %s" % (p.type, p.name) for p in o.params)
    args = ", ".join(argument(p, keep_symbolic) for p in o.params)
    called = ("at::compositeimplicitautograd::" + o.composite) if composite else target(o.entry)
    lines = ["%s %s(%s) {" % (o.returns, wrapper_name(prefix, o.entry), params)]
    lines += ["  " + g for g in guard_lines(o)]
    if not composite:
        # An out= tensor off the device is refused before the operator resizes or writes it.
        lines += ["  at_mira::OpUtils::check_out_device(%s);" % name for name in o.out_names]
    lines.append("  torch::mira::profiler::MiraRecordFunction profile_function(false);")
    lines.append("  return %s(%s);" % (called, args))
    lines.append("}")
    return "\n".join(lines)


HEADER_NOTE = ("// Generated by tools/gen_register_nyx.py from lumo/tools/nyx_operators.txt."
               " Do not edit.\n")

INCLUDES = """#include <ATen/DeviceGuard.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/SymIntArrayRef.h>
#include <torch/library.h>

#include <optional>

#include "aten/mira_native_functions.h"
#include "aten/mira_op_functions.h"
#include "mira_op/op_utils.h"
#include "profiler/mira_record_function.h"
"""


def register_source(prefix, key, overloads, composite=False):
    includes = INCLUDES
    if composite:
        includes += "".join("#include <ATen/ops/%s_compositeimplicitautograd_dispatch.h>\n"
                            % name for name in dict.fromkeys(
                                o.entry.overload.partition(".")[0].rstrip("_") for o in overloads))
    parts = [HEADER_NOTE, includes, "namespace at {\nnamespace {\n"]
    parts += [wrapper(prefix, o, composite) + "\n" for o in overloads]
    parts.append("TORCH_LIBRARY_IMPL(aten, %s, m) {" % key)
    parts += ['  m.impl("%s", TORCH_FN(%s));' % (o.entry.overload, wrapper_name(prefix, o.entry))
              for o in overloads]
    parts.append("}\n\n}  // namespace\n}  // namespace at\n")
    return "\n".join(parts)


def declarations_header(overloads):
    lines = [HEADER_NOTE + "//\n"
             "// The at_mira::op functions that the device's operator tables call, one per listed\n"
             "// signature, with the framework's parameters once symbolic integers are concrete.\n"
             "#pragma once\n",
             "#include <ATen/core/Generator.h>",
             "#include <ATen/core/IListRef.h>",
             "#include <ATen/core/List.h>",
             "#include <ATen/core/Tensor.h>",
             "#include <c10/core/Scalar.h>",
             "#include <c10/util/OptionalArrayRef.h>",
             "#include <c10/util/string_view.h>\n",
             "#include <array>",
             "#include <cstdint>",
             "#include <optional>",
             "#include <tuple>\n",
             "namespace at_mira {\nnamespace op {\n"]
    seen = set()
    for o in overloads:
        if not o.entry.function.startswith("op::"):
            continue
        declaration = "%s %s(%s);" % (o.returns, function_name(o.entry),
                                     ", ".join("%s %s" % (concrete_type(p), p.name)
                                               for p in o.params))
        key = (o.returns, function_name(o.entry), tuple(concrete_type(p) for p in o.params))
        if key in seen:
            continue
        seen.add(key)
        lines.append("// %s" % o.entry.overload)
        lines.append(declaration)
    lines.append("\n}  // namespace op\n}  // namespace at_mira\n")
    return "\n".join(lines)


CUSTOM_NOTE = HEADER_NOTE + "// The custom operator library \"nyx\".\n"


def custom_kernel(o):
    params = ", ".join("%s %s" % (p.type, p.name) for p in o.params)
    lines = ["%s %s(%s) {" % (o.returns, wrapper_name("wrapper", o.entry), params)]
    lines += ["  " + g for g in guard_lines(o)]
    lines.append("  return %s(%s);" % (target(o.entry), ", ".join(p.name for p in o.params)))
    lines.append("}")
    return "\n".join(lines)


def custom_schema_source(customs):
    built = [o for o in customs if o.entry.state == "built"]
    parts = [CUSTOM_NOTE, "#include <ATen/DeviceGuard.h>", "#include <ATen/core/Tensor.h>",
             "#include <c10/core/DeviceGuard.h>", "#include <torch/library.h>\n",
             "#include <optional>\n", '#include "aten/mira_op_functions.h"\n',
             "namespace at_mira {\nnamespace native {\n",
             "// The device kernels; no profiler scope, unlike the ATen table's wrappers."]
    parts += [custom_kernel(o) + "\n" for o in built]
    parts.append("namespace {\n")
    parts.append("TORCH_LIBRARY(nyx, m) {")
    parts.append("  const std::vector<at::Tag> tags = {at::Tag::pt2_compliant_tag};")
    parts += ["  m.def(%s, tags, torch::_RegisterOrVerify::REGISTER);"
              % c_string(o.entry.schema_text) for o in customs]
    parts.append("}\n")
    parts.append("// Only the schemas whose operator body exists get a kernel.")
    parts.append("TORCH_LIBRARY_IMPL(nyx, PrivateUse1, m) {")
    parts += ['  m.impl("%s", TORCH_FN(%s));' % (o.entry.overload, wrapper_name("wrapper", o.entry))
              for o in built]
    parts.append("}\n\n}  // namespace\n}  // namespace native\n}  // namespace at_mira\n")
    return "\n".join(parts)


def c_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def entry_name(o):
    return o.entry.overload.replace(".", "_")


def entry_params(o, redispatch):
    params = ["%s %s" % (p.type, p.name) for p in o.params]
    if redispatch:
        params.insert(0, "c10::DispatchKeySet dispatchKeySet")
    return ", ".join(params)


def custom_entry_header(customs, namespace, redispatch, purpose):
    lines = [CUSTOM_NOTE + "//\n// " + purpose + "\n#pragma once\n",
             "#include <ATen/core/Tensor.h>", "#include <c10/core/DispatchKeySet.h>",
             "#include <c10/util/string_view.h>\n", "#include <cstdint>", "#include <optional>\n"]
    lines += ["namespace %s {" % n for n in namespace.split("::")]
    lines.append("")
    lines += ["%s %s(%s);" % (o.returns, entry_name(o), entry_params(o, redispatch))
              for o in customs]
    lines.append("")
    lines += ["}  // namespace %s" % n for n in reversed(namespace.split("::"))]
    return "\n".join(lines) + "\n"


def custom_entry_source(customs, namespace, redispatch, header):
    lines = [CUSTOM_NOTE, '#include "%s"\n' % header,
             "#include <ATen/core/dispatch/Dispatcher.h>\n"]
    lines += ["namespace %s {" % n for n in namespace.split("::")]
    for o in customs:
        name, _, overload = o.entry.overload.partition(".")
        signature = "%s (%s)" % (o.returns, ", ".join(p.type for p in o.params))
        args = ", ".join(p.name for p in o.params)
        call = "redispatch(dispatchKeySet, %s)" % args if redispatch else "call(%s)" % args
        lines += ["",
                  "%s %s(%s) {" % (o.returns, entry_name(o), entry_params(o, redispatch)),
                  "  // Looked up once; later calls go straight to the dispatcher.",
                  "  static auto op = c10::Dispatcher::singleton()",
                  '                       .findSchemaOrThrow("nyx::%s", "%s")' % (name, overload),
                  "                       .typed<%s>();" % signature,
                  "  return op.%s;" % call,
                  "}"]
    lines.append("")
    lines += ["}  // namespace %s" % n for n in reversed(namespace.split("::"))]
    return "\n".join(lines) + "\n"


def write_custom_library(out_dir, customs):
    write_if_changed(os.path.join(out_dir, "custom_register_schema.cc"),
                     custom_schema_source(customs))
    for stem, namespace, redispatch, purpose in (
            ("custom_functions", "at_mira::native::custom_ops", False,
             "Typed entry points that start a full dispatch of each operator."),
            ("custom_redispatch", "at_mira::redispatch", True,
             "Typed entry points that continue a dispatch from the given key set.")):
        write_if_changed(os.path.join(out_dir, stem + ".h"),
                         custom_entry_header(customs, namespace, redispatch, purpose))
        write_if_changed(os.path.join(out_dir, stem + ".cc"),
                         custom_entry_source(customs, namespace, redispatch, "aten/%s.h" % stem))


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    list_path, out_dir = argv[1], argv[2]
    try:
        entries = parse_list(list_path)
        framework = load_framework_functions()
        overloads = [o for o in (describe(e, framework) for e in entries) if o is not None]
    except ListError as e:
        sys.stderr.write("gen_register_nyx.py: %s\n" % e)
        return 1
    built = [o for o in overloads if o.entry.state == "built"]
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, "mira_op_functions.h"), declarations_header(overloads))
    write_if_changed(os.path.join(out_dir, "RegisterNYX.cc"),
                     register_source("wrapper_NYX", "PrivateUse1", built))
    write_if_changed(os.path.join(out_dir, "RegisterAutogradNYX.cc"),
                     register_source("wrapper_AutogradNYX", "AutogradPrivateUse1",
                                     [o for o in built if o.entry.autograd], composite=True))
    write_custom_library(out_dir, [o for o in overloads if o.entry.schema_text is not None])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
