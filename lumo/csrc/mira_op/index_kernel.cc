// index.Tensor: advanced indexing by a list of index tensors, one libmira Index over all of
// them. Absent entries take their dimension whole.
#include <ATen/core/List.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/IndexingUtils.h>
#include <c10/util/Exception.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/indexing.h"
#include "mira_op/index_check.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

at::Tensor& index_out_nocheck(const at::Tensor& self, const std::vector<at::Tensor>& indices,
                              at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Index>(inputs[0].option(), inputs[0].buffer(), inputs[1].options(),
                              inputs[1].buffers(), outputs[0].option(), outputs[0].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(self, indices);
  executor.AddOutput(out);
  executor.Submit();
  return out;
}

// The shapes of the given index tensors, ", "-separated.
std::string shapes_as_str(const std::vector<at::Tensor>& tensors) {
  std::ostringstream os;
  bool first = true;
  for (const at::Tensor& t : tensors) {
    if (!t.defined()) continue;
    if (!first) os << ", ";
    os << t.sizes();
    first = false;
  }
  return os.str();
}

}  // namespace

at::Tensor index(const at::Tensor& self, const c10::List<std::optional<at::Tensor>>& indices) {
  at::native::checkIndexTensorTypes(indices, /*allow_int=*/true);
  std::vector<at::Tensor> expanded = at::native::expandTensors(self, indices);
  // Index tensors that do not broadcast together are an indexing error, as the framework reports.
  try {
    expanded = OpUtils::BroadcastTensors(expanded);
  } catch (const c10::Error&) {
    TORCH_CHECK_INDEX(false,
                      "shape mismatch: indexing tensors could not be broadcast together with "
                      "shapes ",
                      shapes_as_str(expanded));
  }
  const c10::DimVector sizes = OpInfer::SizeIndex(self, expanded);
  at::Tensor result = native::TensorFactories::empty_like(self, sizes);
  // Dimension d of self is indexed by entry d (too many entries fail in SizeIndex). The
  // framework reads the values only while it fills the result: an empty result (another
  // dimension of size 0) takes any values.
  if (result.numel() == 0) return result;
  for (size_t d = 0; d < expanded.size(); ++d) {
    const int64_t dim = static_cast<int64_t>(d);
    index_check::CheckRange(expanded[d], dim, self.size(dim), true);
  }
  const std::vector<at::Tensor> device_indices = OpUtils::cast_indices(self, expanded);
  return index_out_nocheck(OpUtils::TryCopyContiguous(self), device_indices, result);
}

}  // namespace op
}  // namespace at_mira
