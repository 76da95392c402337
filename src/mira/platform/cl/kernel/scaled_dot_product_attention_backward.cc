/*
 * Builds the device programs that turn grad_out into the gradients of q, k and v. The constructor
 * gathers the twelve operands into arrays indexed by Operand, and the other methods read them from
 * there. Compile picks the work from the bits of option_.stages_: the transpose of k, the
 * gradients, or both. For the gradients it compares the local memory need with what the device
 * has, then appends either one unit or a split unit followed by one for dK and dV. Extents, types
 * and buffer sizes are checked first, since the programs have the extents compiled in.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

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

// Gradients of multi-head attention for B problems of H heads ([N..., L, H, E] layouts): stage
// bit 0 writes Kᵀ into trans_k; bit 1 forms dQ, dK and dV, in one unit when a head's L x S
// matrices fit local memory ("whole"), else in row slices that leave P and dS in temp_s and
// temp_dP, followed by a dK/dV unit ("split").
class ScaledDotProductAttentionBackwardKernel : public KernelImpl {
 public:
  // The two local arrays list the operands in the order of the Operand enum. A new operand must
  // take the same place in the enum, in both arrays and in kRoles, or later ones are read under
  // the wrong name.
  ScaledDotProductAttentionBackwardKernel(
      const ScaledDotProductAttentionBackwardOption& option, const TensorOption& grad_out_option,
      const Buffer& grad_out, const TensorOption& q_option, const Buffer& q,
      const TensorOption& k_option, const Buffer& k, const TensorOption& v_option, const Buffer& v,
      const TensorOption& mask_option, const Buffer& mask, const TensorOption& trans_k_option,
      Buffer& trans_k, const TensorOption& trans_v_option, Buffer& trans_v,
      const TensorOption& temp_s_option, Buffer& temp_s, const TensorOption& temp_dp_option,
      Buffer& temp_dp, const TensorOption& grad_q_option, Buffer& grad_q,
      const TensorOption& grad_k_option, Buffer& grad_k, const TensorOption& grad_v_option,
      Buffer& grad_v)
      : KernelImpl("ScaledDotProductAttentionBackward"), option_(option) {
    const TensorOption* options[kCount] = {&grad_out_option, &q_option,      &k_option,
                                           &v_option,        &mask_option,   &trans_k_option,
                                           &trans_v_option,  &temp_s_option, &temp_dp_option,
                                           &grad_q_option,   &grad_k_option, &grad_v_option};
    const Buffer* buffers[kCount] = {&grad_out, &q,      &k,       &v,      &mask,   &trans_k,
                                     &trans_v,  &temp_s, &temp_dp, &grad_q, &grad_k, &grad_v};
    for (int i = 0; i < kCount; ++i) {
      shapes_[i] = options[i]->shape_;
      types_[i] = options[i]->data_type_;
      buffers_[i] = *buffers[i];
    }
  }
  ~ScaledDotProductAttentionBackwardKernel() override = default;

  // Looks only at the shapes of q, k and v; element types, buffer sizes and local memory are
  // checked while compiling, when the session is at hand.
  bool Verify() const override {
    static_cast<void>(shapes_[kQ][-2]);
    CheckAttentionShapes(shapes_[kQ], shapes_[kK], shapes_[kV], -3);
    return true;
  }

  // A stages_ of 1 builds the transpose alone, 2 the gradients alone and 3 both, with the
  // transpose first because the gradient unit is handed the trans_k that it fills.
  void Compile(std::shared_ptr<SessionImpl> session) override {
    if (option_.stages_ & 1) CompileTranspose(session);
    if (option_.stages_ & 2) {
      // The test is strict, so a need equal to the device's local memory takes the split route.
      // The order of the two calls there matters: the dK/dV unit reads what the slices leave in
      // the temporaries.
      if (WholeBytes() < static_cast<int64_t>(session->local_mem_size_)) {
        CompileScaleDpAttentionBackward(session);
      } else {
        CompileScaleDpAttentionBackwardSplit(session);
        CompileScaleDpAttentionBackwardKV(session);
      }
    }
  }

  // Heads are not told apart here: the width is H * E, so 8 heads of 64 give 512. trans_k needs
  // exactly as many elements as k.
  void CompileTranspose(std::shared_ptr<SessionImpl> session) {
    CheckExtents();
    const Shape& k = shapes_[kK];
    const int64_t width = k[-2] * k[-1];
    const int64_t s = k[-3];
    CheckDeviceElementType(*session, types_[kK], name(), "k", true);
    Check(kK, Batch() * s * width, "k");
    Check(kTransK, Batch() * s * width, "trans_k");
    BuildOption options;
    options.AddDefinitionAutoType("WORKGROUP_SIZE", kWorkGroup)
        .AddDefinitionAutoType("EMBEDDING_LEN", static_cast<int>(width))
        .AddDefinitionAutoType("EMBEDDING_LEN_V",
                               static_cast<int>(shapes_[kV][-2] * shapes_[kV][-1]))
        .AddDefinitionAutoType("SOURCE_LENGTH", static_cast<int>(s))
        .AddDefinitionAutoType("VEC_SIZE", 4)
        .AddDefinitionAutoType("INK_DTYPE_SIZE", Size())
        .AddDefinition("DTYPE", GetDataTypeCode(types_[kK]));
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "tensorcore/tc_common.h",
                       "tensorcore/scaled_dot_product_attention_backward_transpose.cl"},
                      options, "sdpa_backward_transpose");
    unit->SetArgs(buffers_[kK], buffers_[kTransK], static_cast<int>(width), static_cast<int>(s));
    // Dimension 0 rounded up to a whole group; the kernel skips the extra items.
    const size_t local = 16;
    // The global size has to be a multiple of the local size of 16, so a width of 100 becomes (100
    // + 15) / 16 * 16 = 112 work-items. The third dimension runs over the batch.
    unit->global_ =
        KernelUnit::VectorToNDRange({(static_cast<size_t>(width) + local - 1) / local * local, 1,
                                     static_cast<size_t>(Batch())});
    unit->local_ = KernelUnit::VectorToNDRange({local, 1, 1});
  }

  // One work-group handles one head of one problem, so 2 problems of 8 heads launch 16 groups. The
  // caller must already have compared WholeBytes with the device's local memory, as nothing here
  // tests it again.
  void CompileScaleDpAttentionBackward(std::shared_ptr<SessionImpl> session) {
    CheckGradientOperands(*session, /*split=*/false);
    AppendGradientUnit(session, GradientOptions(*session),
                       "tensorcore/scaled_dot_product_attention_backward.cl", "sdpa_backward_whole",
                       Batch() * shapes_[kQ][-2]);
  }

  // Cuts the L target rows into slices and gives each slice of each head its own work-group. With
  // L = S = 100, Ev = 64, 2-byte elements and 32768 bytes of local memory, two slices of 50 rows
  // need 35144 bytes each, so the loop goes on to four slices of 25, which need 25060.
  void CompileScaleDpAttentionBackwardSplit(std::shared_ptr<SessionImpl> session) {
    CheckGradientOperands(*session, /*split=*/true);
    const int64_t l = shapes_[kQ][-3];
    const int64_t lm = static_cast<int64_t>(session->local_mem_size_);
    // split stays a power of two equal to 1 << shift, which makes split - 1 its bit mask. The
    // program receives all three, so they must change together.
    int64_t split = 2;
    int64_t shift = 1;
    int64_t row_num = l / 2;
    int64_t row_res = l - row_num;
    // Doubling stops once a slice fits, or when slices would have no rows (refused below).
    while (SplitBytes(row_res) > lm && split * 2 <= l) {
      split *= 2;
      ++shift;
      row_num = l / split;
      // One slice takes the remainder: L = 10 cut in four gives three slices of 2 rows and one of
      // 4. row_res is never below row_num, so testing its size alone covers the other slices too.
      row_res = l - (split - 1) * row_num;
    }
    // L = 1 gives row_num 0 at the first halving and is refused whatever the memory. The max in
    // the message keeps it from naming slices of 0 rows.
    if (row_num == 0 || SplitBytes(row_res) > lm) {
      throw std::runtime_error(MakeMessage(
          name(), " needs ", SplitBytes(row_res), " bytes of local memory for slices of ",
          std::max<int64_t>(row_num, 1), " of ", l, " target rows, the device has ", lm));
    }
    BuildOption options = GradientOptions(*session);
    options.AddDefinitionAutoType("ROW_NUM", row_num)
        .AddDefinitionAutoType("ROW_RES", row_res)
        .AddDefinitionAutoType("SPLIT_NUM", split)
        .AddDefinitionAutoType("MOD_SPLIT", split - 1)
        .AddDefinitionAutoType("SHIFT", shift);
    AppendGradientUnit(session, options,
                       "tensorcore/scaled_dot_product_attention_backward_split.cl",
                       "sdpa_backward_split", Batch() * shapes_[kQ][-2] * split);
  }

  // P and dS come from the temporaries, so k, v and the mask are not arguments here. This method
  // makes no checks of its own and relies on CompileScaleDpAttentionBackwardSplit having run
  // first, which covers grad_k, grad_v and both temporaries. There is again one group per head and
  // problem, because dK and dV sum over all L rows and a single slice sees only some of them.
  void CompileScaleDpAttentionBackwardKV(std::shared_ptr<SessionImpl> session) {
    BuildOption options = GradientOptions(*session);
    options.AddDefinition("SDPA_TC_DTYPE", GetTCDataTypeCode(types_[kK]))
        .AddDefinitionAutoType("SDPA_DTYPE_SIZE", Size());
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "tensorcore/tc_common.h",
                       "tensorcore/scaled_dot_product_attention_backward_kv.cl"},
                      options, "sdpa_backward_kv");
    unit->SetArgs(buffers_[kGradOut], buffers_[kQ], buffers_[kGradK], buffers_[kGradV],
                  buffers_[kTempS], buffers_[kTempDp]);
    Launch(*unit, Batch() * shapes_[kQ][-2]);
  }

 private:
  // The values index shapes_, types_, buffers_ and the role names, so they must run from 0 without
  // gaps and kCount must stay last.
  enum Operand {
    kGradOut,
    kQ,
    kK,
    kV,
    kMask,
    kTransK,
    kTransV,
    kTempS,
    kTempDp,
    kGradQ,
    kGradK,
    kGradV,
    kCount
  };
  static constexpr int kWorkGroup = 128;
  static constexpr int64_t kAlign = 64;  // LS_ALIGN_SIZE of the portable layer.
  // The 1 is 64 bits wide because 2^31 does not fit in a 32-bit int.
  static constexpr int64_t kReach = int64_t{1} << 31;
  // 128 * 4 * 4 = 2048 bytes, the same on both routes whatever the extents.
  static constexpr int64_t kReduceBytes = kWorkGroup * 4 * sizeof(float);

  // Bytes per element of k's type, which is also the type the kernels use for the other operands.
  long Size() const { return static_cast<long>(TypeTraitsHelper::GetSize(types_[kK])); }
  // Rounds down to whole KiB, so the program is never told of more local memory than the device
  // reports.
  static long LocalKiB(const SessionImpl& session) {
    return static_cast<long>(session.local_mem_size_ / 1024);
  }
  // Rounds up to a multiple of 64: 100 becomes 128, and 128 stays as it is.
  static int64_t Aligned(int64_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

  // Product of k's extents before its last three.
  int64_t Batch() const {
    // A k of shape [2, 3, 7, 8, 64] gives 6, and one of just three dimensions gives 1. Writing the
    // bound as i + 3 avoids the unsigned wrap that size() - 3 would have on a shorter shape.
    const std::vector<long>& dims = shapes_[kK].dims();
    int64_t b = 1;
    for (size_t i = 0; i + 3 < dims.size(); ++i) b *= dims[i];
    return b;
  }

  // Local memory of the whole kernel: P and dS (L x S), Vᵀ (Ev x S), each aligned, the
  // reduction buffer and the row sums.
  int64_t WholeBytes() const {
    // With L = S = 100, Ev = 64 and 2-byte elements the terms are 2 * 20032, 12800, 400 and 2048,
    // together 55312 bytes. The row sums take 4 bytes a row whatever the element type.
    const int64_t l = shapes_[kQ][-3];
    const int64_t s = shapes_[kK][-3];
    const int64_t ev = shapes_[kV][-1];
    const int64_t elem = TypeTraitsHelper::GetSize(types_[kGradQ]);
    return 2 * Aligned(l * s * elem) + Aligned(ev * s * elem) + 4 * l + kReduceBytes;
  }

  // The same for a slice of `rows` target rows.
  int64_t SplitBytes(int64_t rows) const {
    // Fewer rows shrink only P, dS and the row sums. The Vᵀ term and the reduction buffer keep
    // their full size and set a floor that no number of slices can get under.
    const int64_t s = shapes_[kK][-3];
    const int64_t ev = shapes_[kV][-1];
    return 2 * Aligned(rows * s * Size()) + Aligned(ev * s * Size()) + 4 * rows + kReduceBytes;
  }

  // Must run ahead of the size checks and ranges: a zero extent would turn the element counts and
  // work sizes derived from it into zero.
  void CheckExtents() const {
    for (int index : {kQ, kK, kV}) {
      for (long d : shapes_[index].dims()) {
        if (d == 0) {
          throw std::runtime_error(MakeMessage(name(), " has an empty extent: q ",
                                               shapes_[kQ].Str(), " k ", shapes_[kK].Str(), " v ",
                                               shapes_[kV].Str()));
        }
      }
    }
  }

  // Pairs the operand's own shape with k's type, because that is the type the kernels address it
  // in. This matters for the mask, trans_k and the temporaries, whose declared types are not
  // compared with k's.
  void Check(int index, int64_t elements, const char* role) const {
    CheckOperandBytes(TensorOption(shapes_[index], types_[kK]), buffers_[index], elements, kReach,
                      name(), role);
  }

  // Every operand is read and written in k's type, addressed with q's head count: each must
  // hold what the kernels reach.
  void CheckGradientOperands(const SessionImpl& session, bool split) const {
    CheckExtents();
    CheckDeviceElementType(session, types_[kK], name(), "k", true);
    static const char* const kRoles[kCount] = {"grad_out", "q",       "k",       "v",
                                               "mask",     "trans_k", "trans_v", "temp_s",
                                               "temp_dP",  "grad_q",  "grad_k",  "grad_v"};
    for (int index : {kGradOut, kQ, kV, kGradQ, kGradK, kGradV}) {
      if (types_[index] != types_[kK]) {
        throw std::runtime_error(MakeMessage(
            name(), " ", kRoles[index], " is ", GetDataTypeCode(types_[index]), ", k is ",
            GetDataTypeCode(types_[kK]), ": the operands share one element type"));
      }
    }
    // Launch always uses groups of kWorkGroup items, so the device is asked about that size before
    // a program is built for it.
    CheckWorkGroupSize(session, kWorkGroup, name());
    const int64_t b = Batch();
    const int64_t l = shapes_[kQ][-3];
    const int64_t h = shapes_[kQ][-2];
    const int64_t e = shapes_[kQ][-1];
    const int64_t s = shapes_[kK][-3];
    const int64_t ev = shapes_[kV][-1];
    // The programs receive a single HEAD_NUM, taken from q, so k and v must agree with it.
    if (shapes_[kK][-2] != h || shapes_[kV][-2] != h) {
      throw std::runtime_error(MakeMessage(name(), " heads differ: q ", shapes_[kQ].Str(), " k ",
                                           shapes_[kK].Str(), " v ", shapes_[kV].Str()));
    }
    // The problem count comes from k: every other operand must hold as many problems.
    for (auto [index, elements, role] :
         {std::tuple{kGradOut, b * l * h * ev, "grad_out"}, {kQ, b * l * h * e, "q"},
          {kV, b * s * h * ev, "v"}, {kGradQ, b * l * h * e, "grad_q"},
          {kGradK, b * s * h * e, "grad_k"}, {kGradV, b * s * h * ev, "grad_v"}}) {
      CheckOperandElements(shapes_[index], elements, name(), role);
    }
    CheckMaskShape(shapes_[kMask], l, s, name());
    Check(kGradOut, b * l * h * ev, "grad_out");
    Check(kQ, b * l * h * e, "q");
    Check(kK, b * s * h * e, "k");
    Check(kV, b * s * h * ev, "v");
    // No batch or head factor here: one L x S mask serves every head of every problem.
    Check(kMask, l * s, "mask");
    Check(kTransK, b * h * e * s, "trans_k");
    Check(kGradQ, b * l * h * e, "grad_q");
    Check(kGradK, b * s * h * e, "grad_k");
    Check(kGradV, b * s * h * ev, "grad_v");
    if (split) {
      // Each temporary holds one value per target and source pair for every head and problem,
      // since all slices write their rows into the same buffers.
      Check(kTempS, b * h * l * s, "temp_s");
      Check(kTempDp, b * h * l * s, "temp_dP");
    }
  }

  // The definitions every gradient program starts with.
  BuildOption GradientOptions(const SessionImpl& session) const {
    // EMBEDDING_LEN and EMBEDDING_V_LEN are widths over all heads, HEAD_SIZE and HEAD_SIZE_V those
    // of one head: 8 heads of 64 give 512 and 64. With the extents compiled in, a program fits
    // only the shapes it was built for.
    const Shape& q = shapes_[kQ];
    const Shape& v = shapes_[kV];
    BuildOption options({"-cl-kor-inline-all-func "});
    options.AddDefinitionAutoType("WORKGROUP_SIZE", kWorkGroup)
        .AddDefinitionAutoType("TARGET_LENGTH", q[-3])
        .AddDefinitionAutoType("EMBEDDING_LEN", q[-2] * q[-1])
        .AddDefinitionAutoType("SOURCE_LENGTH", shapes_[kK][-3])
        .AddDefinitionAutoType("EMBEDDING_V_LEN", v[-2] * v[-1])
        .AddDefinitionAutoType("HEAD_NUM", q[-2])
        .AddDefinitionAutoType("HEAD_SIZE", q[-1])
        .AddDefinitionAutoType("HEAD_SIZE_V", v[-1]);
    return options;
  }

  // Ends the options of a gradient program, builds `source` and appends its `function` over
  // the twelve buffers for `groups` work-groups.
  void AppendGradientUnit(std::shared_ptr<SessionImpl> session, BuildOption options,
                          const char* source, const char* function, int64_t groups) {
    // options is this method's own copy, so the additions do not reach the caller's object.
    options.AddDefinitionAutoType("MAX_LS_SIZE", LocalKiB(*session))
        .AddDefinitionAutoType("VEC_SIZE", 4)
        .AddDefinition("SDPA_TC_DTYPE", GetTCDataTypeCode(types_[kK]))
        .AddDefinition("SDPA_DTYPE", GetDataTypeCode(types_[kK]))
        .AddDefinitionAutoType("SDPA_DTYPE_SIZE", Size());
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "tensorcore/tc_common.h", "tensorcore/sdpa_common.h", source},
                      options, function);
    // The whole and the split function share this argument order, so a change here has to be made
    // in both sources.
    unit->SetArgs(buffers_[kGradOut], buffers_[kQ], buffers_[kK], buffers_[kV], buffers_[kMask],
                  buffers_[kTransK], buffers_[kTransV], buffers_[kGradQ], buffers_[kGradK],
                  buffers_[kGradV], buffers_[kTempS], buffers_[kTempDp]);
    Launch(*unit, groups);
  }

  static void Launch(KernelUnit& unit, int64_t groups) {
    // Counting in groups keeps the global size a multiple of 128: 16 groups give 2048 work-items.
    unit.global_ = KernelUnit::VectorToNDRange({static_cast<size_t>(groups * kWorkGroup)});
    unit.local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kWorkGroup)});
  }

  ScaledDotProductAttentionBackwardOption option_;
  Shape shapes_[kCount];
  DataType types_[kCount];
  Buffer buffers_[kCount];
};

namespace {

// The lambda runs during static initialization, which registers the kernel without any explicit
// call; the bool only gives it something to initialize.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ScaledDotProductAttentionBackward",
                        WrapKernelCreator<KernelImpl, ScaledDotProductAttentionBackwardKernel>(
                            &ScaledDotProductAttentionBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
