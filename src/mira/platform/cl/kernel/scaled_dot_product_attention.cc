/*
 * Prepares scaled dot-product attention as up to two device units, chosen by stage bits. The first
 * transposes the keys into trans_k and the second reads trans_k in place of k, so a caller that
 * asks for the second stage alone must supply a trans_k that is already filled. The attention
 * setup checks operands against extents taken from k, q and v, then splits the target rows into a
 * power-of-two number of slices until one slice of scores fits local memory. Most sizes reach the
 * kernel as build definitions, so a unit is specific to its shapes.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "mira/kernel/transformers/transformer.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/tc_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// softmax(Q·Kᵀ·scale + mask)·V for B problems on the tensor-core sources: stage bit 0 writes
// Kᵀ into trans_k, bit 1 runs the attention over slices of target rows that fit local memory.
class ScaledDotProductAttentionKernel : public KernelImpl {
 public:
  ScaledDotProductAttentionKernel(const ScaledDotProductAttentionOption& option,
                                  const TensorOption& q_option, const Buffer& q,
                                  const TensorOption& k_option, const Buffer& k,
                                  const TensorOption& v_option, const Buffer& v,
                                  const TensorOption& mask_option, const Buffer& mask,
                                  const TensorOption& trans_k_option, Buffer& trans_k,
                                  const TensorOption& temp_out_option, Buffer& temp_out,
                                  const TensorOption& output_option, Buffer& output)
      : KernelImpl("ScaledDotProductAttention"),
        option_(option),
        shapes_{q_option.shape_,     k_option.shape_,       v_option.shape_,
                mask_option.shape_,  trans_k_option.shape_, temp_out_option.shape_,
                output_option.shape_},
        types_{q_option.data_type_,     k_option.data_type_,       v_option.data_type_,
               mask_option.data_type_,  trans_k_option.data_type_, temp_out_option.data_type_,
               output_option.data_type_},
        buffers_{q, k, v, mask, trans_k, temp_out, output} {}
  ~ScaledDotProductAttentionKernel() override = default;

  bool Verify() const override {
    CheckAttentionShapes(shapes_[kQ], shapes_[kK], shapes_[kV], -2);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // The transpose is set up first because the attention consumes its output.
    if (option_.stages_ & 1) CompileTranspose(session);
    if (option_.stages_ & 2) CompileScaleDpAttention(session);
  }

  void CompileTranspose(std::shared_ptr<SessionImpl> session) {
    CheckExtents();
    const int64_t e = shapes_[kK][-1];
    const int64_t s = shapes_[kK][-2];
    const int64_t b = Batch();
    CheckDeviceElementType(*session, types_[kK], name(), "k", true);
    Check(kK, b * s * e, "k");
    // The bytes are counted in k's type, not the type trans_k was declared with, because the
    // transpose writes k's elements.
    Check(kTransK, b * s * e, "trans_k", types_[kK]);
    CheckOperandElements(shapes_[kTransK], b * s * e, name(), "trans_k");
    // When both extents are multiples of 4, an item handles a 4 by 4 tile. Otherwise there is one
    // item per embedding column and problem, which has the whole source length to cover.
    const bool tile = e % 4 == 0 && s % 4 == 0;
    BuildOption options;
    options.AddDefinitionAutoType("WORKGROUP_SIZE", kWorkGroup)
        .AddDefinitionAutoType("EMBEDDING_LEN", static_cast<int>(e))
        .AddDefinitionAutoType("SOURCE_LENGTH", static_cast<int>(s))
        .AddDefinitionAutoType("VEC_SIZE", 4)
        .AddDefinitionAutoType("INK_DTYPE_SIZE", static_cast<int>(Size(kK)))
        .AddDefinition("DTYPE", GetDataTypeCode(types_[kK]));
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "test"),
        {"common.h", "tensorcore/tc_common.h", "tensorcore/scaled_dot_product_transpose.cl"},
        options, "scaled_dot_product_attention_transpose");
    unit->SetArgs(buffers_[kK], buffers_[kTransK]);
    // Dimension 0 is rounded up to a whole group so that the platform never falls back to
    // groups of one item; the kernel skips the extra items.
    const size_t width = static_cast<size_t>(tile ? e / 4 : e);
    const size_t local = 16;
    // With e = 100 and s = 8 the tiled width is 25 and the range becomes 32 by 2 by b; with e = 30
    // it is untiled and becomes 32 by 1 by b.
    unit->global_ = KernelUnit::VectorToNDRange({(width + local - 1) / local * local,
                                                 static_cast<size_t>(tile ? s / 4 : 1),
                                                 static_cast<size_t>(b)});
    unit->local_ = KernelUnit::VectorToNDRange({local, 1, 1});
  }

  void CompileScaleDpAttention(std::shared_ptr<SessionImpl> session) {
    // Runs first because the scale further down divides by the square root of e, and an empty
    // extent would also leave no rows or scores to slice.
    CheckExtents();
    const int64_t l = shapes_[kQ][-2];
    const int64_t e = shapes_[kK][-1];
    const int64_t s = shapes_[kK][-2];
    const int64_t ev = shapes_[kV][-1];
    const int64_t b = Batch();
    const int64_t lm = static_cast<int64_t>(session->local_mem_size_);
    for (auto [index, role] : {std::pair{kQ, "q"}, {kK, "k"}, {kV, "v"}, {kOutput, "output"}}) {
      CheckDeviceElementType(*session, types_[index], name(), role, true);
    }
    // The problem count comes from k: q, v and the output must hold as many problems.
    for (auto [index, elements, role] : {std::tuple{kQ, b * l * e, "q"}, {kV, b * s * ev, "v"},
                                         {kOutput, b * l * ev, "output"}}) {
      CheckOperandElements(shapes_[index], elements, name(), role);
    }
    CheckMaskShape(shapes_[kMask], l, s, name());
    Check(kQ, b * l * e, "q");
    Check(kTransK, b * s * e, "trans_k", types_[kK]);
    Check(kV, b * s * ev, "v");
    // One mask of l by s scores serves the b problems, hence no factor b. Its bytes are counted in
    // k's type.
    Check(kMask, l * s, "mask", types_[kK]);
    Check(kOutput, b * l * ev, "output");
    CheckWorkGroupSize(*session, kWorkGroup, name());

    // Slices of target rows: the scores of one slice fill at most the local memory.
    int64_t parts = l >= 2 ? 2 : 1;
    int64_t shift = l >= 2 ? 1 : 0;
    int64_t need = 2 * ((s * l) / parts);
    // Throughout both loops parts equals 2 to the power shift, so the two must change together.
    // For l = s = 1024 and 131072 bytes of local memory, need falls from 1048576 at 2 parts to
    // 131072 at 16 parts, where the loop stops with shift 4.
    while (need > lm) {
      parts *= 2;
      ++shift;
      need /= 2;
    }
    // The estimate above counts 2 bytes a score and neither the reduction buffer nor the
    // remainder rows of the last slice; more slices, while there are rows for them, until the
    // real arrays fit (the device refuses or aborts a launch beyond its local memory).
    auto local_bytes = [&](int64_t n) {
      // The last slice takes the remainder and is the largest, so it decides the size: l = 10 in 4
      // slices gives rows of 2, 2, 2 and 4.
      const int64_t res = l - (n - 1) * (l / n);
      // Score bytes rounded up to the alignment, one more alignment unit, and four floats per work
      // item for the reduction. Continuing the example with 2-byte scores, 16 parts need 131072 +
      // 64 + 2048 = 133184 bytes, which is too much; 32 parts need 67648 and fit.
      return (s * res * Size(kK) + kAlign - 1) / kAlign * kAlign + kAlign +
             kWorkGroup * 4 * static_cast<int64_t>(sizeof(float));
    };
    while (local_bytes(parts) > lm && parts * 2 <= l) {
      parts *= 2;
      ++shift;
    }
    // The first loop does not look at l and can make more slices than there are rows, which shows
    // up here as zero rows per slice. The message caps the slice count at l for that case.
    if (l / parts == 0 || local_bytes(parts) > lm) {
      throw std::runtime_error(MakeMessage(name(), " needs ", local_bytes(std::min(parts, l)),
                                           " bytes of local memory for ", "slices of ",
                                           std::max<int64_t>(l / parts, 1), " of ", l,
                                           " target rows of ", s, " scores, the device has ", lm));
    }
    const int64_t row_num = l / parts;
    const int64_t row_res = l - (parts - 1) * row_num;
    // A scale of 0 means none was given and selects 1 / sqrt(e), which is 0.125 for e = 64.
    const float scale = option_.scale_ != 0.0f
                            ? option_.scale_
                            : static_cast<float>(1.0 / std::sqrt(static_cast<double>(e)));

    BuildOption options({"-cl-kor-inline-all-func "});
    // ROW_NUM and ROW_RES describe the regular slices and the last one. Since parts is a power of
    // two, MOD_CHN is a bit mask and SHIFT its width: 32 parts give 31 and 5. MAX_LS_SIZE is in
    // units of 1024 bytes.
    options.AddDefinitionAutoType("WORKGROUP_SIZE", kWorkGroup)
        .AddDefinitionAutoType("TARGET_LENGTH", l)
        .AddDefinitionAutoType("EMBEDDING_LEN", e)
        .AddDefinitionAutoType("SOURCE_LENGTH", s)
        .AddDefinitionAutoType("EMBEDDING_V_LEN", ev)
        .AddDefinitionAutoType("SCALE_DK", scale)
        .AddDefinitionAutoType("ROW_NUM", row_num)
        .AddDefinitionAutoType("ROW_RES", row_res)
        .AddDefinitionAutoType("MOD_CHN", parts - 1)
        .AddDefinitionAutoType("SHIFT", shift)
        .AddDefinitionAutoType("MAX_LS_SIZE", lm / 1024)
        .AddDefinition("DTYPE", GetDataTypeCode(types_[kK]))
        .AddDefinitionAutoType("VEC_SIZE", 4);
    // The operands may differ in type, so a type name and an element size are defined per prefix.
    for (auto [index, prefix] :
         {std::pair{kQ, "INQ"}, {kK, "INK"}, {kV, "INV"}, {kOutput, "OUT"}}) {
      options.AddDefinition(std::string(prefix) + "_DTYPE", GetTCDataTypeCode(types_[index]))
          .AddDefinitionAutoType(std::string(prefix) + "_DTYPE_SIZE", Size(index));
    }
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "tensorcore/tc_common.h", "tensorcore/sdpa_common.h",
                       "tensorcore/scaled_dot_product_attention.cl"},
                      options, "scale_dp_attention");
    // k itself is not bound; the kernel sees its transposed copy.
    unit->SetArgs(buffers_[kQ], buffers_[kTransK], buffers_[kV], buffers_[kMask], buffers_[kOutput],
                  buffers_[kTempOut]);
    // One work group per slice and problem: 2 problems in 32 slices make 64 groups, or 8192 items.
    unit->global_ = KernelUnit::VectorToNDRange({static_cast<size_t>(b * parts * kWorkGroup)});
    unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kWorkGroup)});
  }

 private:
  // These values index shapes_, types_ and buffers_, so the constructor's three initializer lists
  // must follow this order. kCount gives the array length and has to stay last.
  enum Operand { kQ, kK, kV, kMask, kTransK, kTempOut, kOutput, kCount };
  static constexpr int kWorkGroup = 128;
  static constexpr int64_t kAlign = 64;  // LS_ALIGN_SIZE of the portable layer.
  // Offsets are 32-bit signed on the device.
  static constexpr int64_t kReach = int64_t{1} << 31;

  long Size(int index) const { return static_cast<long>(TypeTraitsHelper::GetSize(types_[index])); }

  // Product of k's leading extents.
  int64_t Batch() const {
    // Written as i + 2 < size so that a short shape does not wrap the unsigned count. A k of {2,
    // 8, 10, 64} gives 16 problems.
    const std::vector<long>& dims = shapes_[kK].dims();
    int64_t b = 1;
    for (size_t i = 0; i + 2 < dims.size(); ++i) b *= dims[i];
    return b;
  }

  // Empty problems are refused: a kernel with no work would leave the queue nothing to run.
  void CheckExtents() const {
    if (Batch() == 0 || shapes_[kQ][-2] == 0 || shapes_[kK][-1] == 0 || shapes_[kK][-2] == 0 ||
        shapes_[kV][-1] == 0) {
      throw std::runtime_error(MakeMessage(name(), " has an empty extent: q ", shapes_[kQ].Str(),
                                           " k ", shapes_[kK].Str(), " v ", shapes_[kV].Str()));
    }
  }

  // The operand's buffer holds `elements` of `type` (its own type by default) within reach.
  void Check(int index, int64_t elements, const char* role,
             DataType type = DataType::kUnknown) const {
    // kUnknown stands for the operand's declared type; trans_k and the mask are passed k's type
    // instead.
    if (type == DataType::kUnknown) type = types_[index];
    CheckOperandBytes(TensorOption(shapes_[index], type), buffers_[index], elements, kReach, name(),
                      role);
  }

  ScaledDotProductAttentionOption option_;
  Shape shapes_[kCount];
  DataType types_[kCount];
  Buffer buffers_[kCount];
};

namespace {

// Initializing this constant registers the creator under the name "ScaledDotProductAttention".
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ScaledDotProductAttention",
                        WrapKernelCreator<KernelImpl, ScaledDotProductAttentionKernel>(
                            &ScaledDotProductAttention::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
