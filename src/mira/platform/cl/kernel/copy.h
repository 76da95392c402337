#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mira/buffer.h"
#include "mira/kernel/base/data_movement_option.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Rows cut into `size`-wide vectors whose last one ends at the row's end (ROW_VECTOR_FIRST in
// "common.h"): the leftover is no build definition, so that rows of every length share a program.
// RowShift is the kernel argument that moves every item after a row's first back; the switch
// ROW_SHIFTED, added only with a leftover, keeps rows without one on the plain linear index (two
// programs per width).
inline uint32_t RowShift(uint32_t size, uint32_t leftover) {
  return (size - leftover % size) % size;
}
void AddRowShiftOption(BuildOption& options, uint32_t size, uint32_t leftover);

// The vector width of "copy.cl" along rows of `extent` elements (3 for 3, else the largest of 4,
// 2, 1 not above it; 1 for an empty row) and the row's leftover modulo that width.
struct CopyVector {
  uint32_t size;
  uint32_t leftover;
  uint32_t shift() const { return RowShift(size, leftover); }
};
CopyVector GetCopyVector(int64_t extent);

// Copies one tensor into another buffer, converting the element type. With a CopyOption the
// input is read through its element strides and offset, and the output written contiguously or
// through its own strides ("strided_copy"); without one, both are flat runs of the input's
// element count ("copy_kernel").
class MemCopyKernel : public KernelImpl {
 public:
  MemCopyKernel(std::optional<CopyOption> option, const TensorOption& input_option,
                const Buffer& input, const TensorOption& output_option, Buffer& output);
  // Refuses empty or too small buffers, negative strides, layouts beyond the 32-bit offsets of
  // the programs, and an in-place conversion between element types of different sizes.
  bool Verify() const override;
  ~MemCopyKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

  void CompileStridedCopyKernel(std::shared_ptr<SessionImpl> session);
  void CompileCopyKernel(std::shared_ptr<SessionImpl> session);
  // Uploads the three host tables as device buffers.
  void MakeInternalMem(std::shared_ptr<SessionImpl> session);

 private:
  void VerifyCopy() const;
  void VerifyStridedCopy() const;

  std::optional<CopyOption> option_;
  TensorOption input_option_;
  Buffer input_;
  TensorOption output_option_;
  Buffer output_;
  // Innermost first; strides in elements, or in output bytes for a contiguous output.
  std::vector<uint32_t> in_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<uint32_t> fold_shapes_;
  std::vector<Buffer> internal_mems_;
};

// "Copy": a flat converting copy of a contiguous input.
class CopyKernel : public MemCopyKernel {
 public:
  CopyKernel(const TensorOption& input_option, const Buffer& input,
             const TensorOption& output_option, Buffer& output);
};

// "StridedCopy": a copy through the element strides and offsets of the option.
class StridedCopyKernel : public MemCopyKernel {
 public:
  StridedCopyKernel(const CopyOption& option, const TensorOption& input_option, const Buffer& input,
                    const TensorOption& output_option, Buffer& output);
};

}  // namespace cl
}  // namespace mira
