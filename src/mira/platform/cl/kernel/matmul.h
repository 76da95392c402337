#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "mira/buffer.h"
#include "mira/kernel/base/matmul_option.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class ClTensor;
struct GemmTuning;

// Each global size rounded up to a multiple of the local size at the same position.
std::vector<size_t> AdjustGlobalSizeWithLocal(const std::vector<size_t>& global,
                                              const std::vector<size_t>& local);

// y = alpha * (mat1 x mat2) + beta * input, batched over the leading dimensions with
// broadcasting; without input ("MatMul") y = mat1 x mat2. One "matmul.cl" unit per
// three-dimensional batch of the problem.
class GemmKernel : public KernelImpl {
 public:
  GemmKernel(const MatMulOption& option, const TensorOption& mat1_option, const Buffer& mat1,
             const TensorOption& mat2_option, const Buffer& mat2, const TensorOption& input_option,
             const Buffer& input, const TensorOption& y_option, Buffer& y);
  bool Verify() const override;
  ~GemmKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

  // Whether the whole problem runs as one three-dimensional batch.
  bool SupportBroadcast3D() const;
  void CompileGenericBroadcast3D(std::shared_ptr<SessionImpl> session);
  // One unit for one three-dimensional batch, over views already transposed and broadcast.
  void CompileBroadcast3D(std::shared_ptr<SessionImpl> session, const ClTensor& a,
                          const ClTensor& b, const ClTensor& y);
  // GEMM_MODE and the input's type when the kernel adds an input; the input's view against y.
  void AddGemmDefinitions(BuildOption& options) const;
  ClTensor GemmInputView(const ClTensor& y) const;
  // A unit that copies mat2, stored with k adjacent, into scratch memory as a dense
  // [batch, K, N] block; returns the copy's view against y.
  ClTensor TransposedMat2(std::shared_ptr<SessionImpl> session, const ClTensor& b,
                          const ClTensor& y, uint32_t K, uint32_t N);
  // The build options of the dot products' and the blocked kernel's programs.
  BuildOption DotOptions(const ClTensor& a, const ClTensor& b, const ClTensor& y,
                         DataType acc) const;
  BuildOption BlockedOptions(const GemmTuning& tuning, const ClTensor& a, const ClTensor& b,
                             const ClTensor& y, DataType acc, bool a_m_unit, bool b_k_unit) const;
  // Dot products of rows read in place, for operands both adjacent along k on CPU devices.
  void CompileDot(std::shared_ptr<SessionImpl> session, const ClTensor& a, const ClTensor& b,
                  const ClTensor& y, DataType acc);
  // The packed kernel (see GemmTuning::panels) over views already transposed and broadcast,
  // after a unit that packs mat2 into panels in scratch memory; false, with nothing added,
  // where that copy would be too large. With `fold_batch` the rows of every batch are one run
  // (b shared by all batches), and the added input is read through `input` (y's transpose's
  // view) instead of against y.
  bool CompilePacked(std::shared_ptr<SessionImpl> session, const ClTensor& a, const ClTensor& b,
                     const ClTensor& y, DataType acc, const GemmTuning& tuning,
                     bool fold_batch = false, const ClTensor* input = nullptr);
  // The panel kernel (see GemmTuning::panels) over views already transposed and broadcast.
  void CompilePanels(std::shared_ptr<SessionImpl> session, const ClTensor& a, const ClTensor& b,
                     const ClTensor& y, DataType acc, const GemmTuning& tuning);
  // y's transpose from the packed kernel over the batches' rows in one run: batches of few
  // columns times a mat1 shared by all of them; false where the product is not of that kind.
  bool CompileFoldedTranspose(std::shared_ptr<SessionImpl> session, const ClTensor& a,
                              const ClTensor& b, const ClTensor& y, DataType acc);
  static DataType GetAccDtype(DataType mat1, DataType mat2);

 private:
  // One slice of y's leading dimensions at a time, for operands whose batches differ.
  void CompilePartitioned(std::shared_ptr<SessionImpl> session);
  // The extents checks the kernel relies on to stay inside the buffers.
  void VerifyExtents() const;
  // `slot` when it holds `bytes` already, else new scratch of that size kept there.
  Buffer SliceScratch(const std::shared_ptr<SessionImpl>& session, Buffer& slot, size_t bytes);

  MatMulOption option_;
  TensorOption mat1_option_;
  Buffer mat1_;
  TensorOption mat2_option_;
  Buffer mat2_;
  TensorOption input_option_;
  Buffer input_;
  TensorOption y_option_;
  Buffer y_;
  // Scratch of the slices (one at a time: a slice's units run after those of the slice before):
  // the transposed copy of mat2 and its packed panels.
  Buffer transposed_;
  Buffer packed_;
};

class MatMulKernel : public GemmKernel {
 public:
  MatMulKernel(const MatMulOption& option, const TensorOption& mat1_option, const Buffer& mat1,
               const TensorOption& mat2_option, const Buffer& mat2, const TensorOption& y_option,
               Buffer& y);
  ~MatMulKernel() override;
};

}  // namespace cl
}  // namespace mira
