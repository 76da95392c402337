#pragma once

// The one-dimensional elementwise scheme shared by the unary, activation, logit, threshold and
// activation-gradient kernels: operands read as runs of n dense elements, up to four per work
// item, the last item moved back onto the end of the run instead of a partial tail.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Vector width along an innermost extent: 3 for 3, else the largest of 4, 2 and 1 not above the
// extent; the leftover is the extent modulo the width. An empty extent takes width 1, so that
// its program still builds for a launch without work items.
struct FlatVector {
  uint32_t size = 1;
  uint32_t leftover = 0;
};
FlatVector GetFlatVector(int64_t extent);

// VEC_SIZE, for a program that takes the leftover as an argument (FLAT_ITEMS).
void AddFlatVector(BuildOption& options, FlatVector vec);

// The entry point of such a program whose kernels are named `function` (see FLAT_KERNEL): counts
// with a leftover take its tail form. Both forms are one program.
std::string FlatEntryPoint(const std::string& function, FlatVector vec);

// An operand of a flat kernel, as the kernel keeps it.
struct FlatOperand {
  const char* role;
  const TensorOption& option;
  const Buffer& buffer;
};

// How far the operands' element types must agree: not at all (each is addressed by its own
// type), in size (one byte offset serves all), or exactly (one type name serves all).
enum class FlatTypes { kAny, kSameSize, kSame };

// Refuses an operand whose buffer is missing or smaller than its tensor, or whose tensor lies
// beyond the 32-bit byte offsets of the programs. A tensor without elements needs no buffer.
void CheckFlatMemory(const std::string& kernel, const FlatOperand& operand);

// Refuses operands that the device would address outside their memory: element counts that
// differ from the first operand's, a buffer that is missing or smaller than its tensor, a
// tensor beyond the 32-bit byte offsets of the programs, or types that disagree as `types` says.
void CheckFlatOperands(const std::string& kernel, const std::vector<FlatOperand>& operands,
                       FlatTypes types);

// A dense one-dimensional view of n elements from the first byte of the buffer.
ClTensor MakeFlatView(int64_t n, DataType type, const Buffer& buffer, uint32_t vec_size);

// Work items `items` × y × z, with x rounded up to whole groups (see
// KernelUnit::SetGuardedGlobal), so that a prime count does not get groups of one and a new
// count reuses the compiled work. The programs take `items` as their last argument and return
// past it; the caller binds it.
void SetPaddedGlobal(KernelUnit& unit, int64_t items, int64_t y = 1, int64_t z = 1);

// The program of one flat kernel, under the key "<kernel name>::tag". A program built without
// VEC_SIZE_LEFTOVER takes the leftover as an argument after the item count (FLAT_ITEMS).
struct FlatProgram {
  std::string tag;
  std::vector<std::string> sources;
  std::string function;
  bool leftover_argument = false;
};

// The sources of a program of the one-dimensional scheme: the headers, then `source`.
std::vector<std::string> FlatSources(const std::string& source);

// Makes the kernel's one unit: binds the operands as views of `vec` lanes, then `scalars`, then
// the item count (and the leftover where the program takes it), over ceil(n / vec.size) items
// for the last operand's n. Without elements the
// unit gets no work and nothing is bound (an empty tensor may have no buffer).
void MakeFlatUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                  const FlatProgram& program, const BuildOption& options,
                  const std::vector<FlatOperand>& operands, FlatVector vec,
                  const std::vector<float>& scalars);

// A flat kernel of one input and one output.
class FlatInOutKernel : public KernelImpl {
 public:
  ~FlatInOutKernel() override;

 protected:
  FlatInOutKernel(const std::string& name, const TensorOption& input_option,
                  const Buffer& input_buffer, const TensorOption& output_option,
                  Buffer& output_buffer);

  std::vector<FlatOperand> Operands() const;

  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer output_buffer_;
};

// The activation gradients: incoming gradient, forward operand and result, flat over the
// forward operand's element count, built with VEC_SIZE and then the member's own definitions;
// its float parameters follow the three views, and the leftover the item count.
class FlatGradientKernel : public KernelImpl {
 public:
  struct Program {
    FlatProgram program;
    std::vector<std::pair<std::string, std::string>> definitions;
    std::vector<float> scalars;
  };

  bool Verify() const override;
  ~FlatGradientKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 protected:
  FlatGradientKernel(const std::string& name, FlatTypes types, const TensorOption& grad_option,
                     const Buffer& grad_buffer, const TensorOption& input_option,
                     const Buffer& input_buffer, const TensorOption& output_option,
                     Buffer& output_buffer);

  // The member's program and parameters; called by Compile.
  virtual Program GetProgram() const = 0;

  FlatTypes types_;
  TensorOption grad_option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer grad_buffer_;
  Buffer input_buffer_;
  Buffer output_buffer_;

 private:
  std::vector<FlatOperand> Operands() const;
};

// A gradient member without parameters; Derived gives kName and kTypes.
template <typename Derived>
class FlatGradientOf : public FlatGradientKernel {
 public:
  FlatGradientOf(const TensorOption& grad_option, const Buffer& grad_buffer,
                 const TensorOption& input_option, const Buffer& input_buffer,
                 const TensorOption& output_option, Buffer& output_buffer)
      : FlatGradientKernel(Derived::kName, Derived::kTypes, grad_option, grad_buffer, input_option,
                           input_buffer, output_option, output_buffer) {}
};

// A gradient member with an option record in front of its operands.
template <typename Derived, typename Option>
class FlatGradientWith : public FlatGradientKernel {
 public:
  FlatGradientWith(const Option& option, const TensorOption& grad_option, const Buffer& grad_buffer,
                   const TensorOption& input_option, const Buffer& input_buffer,
                   const TensorOption& output_option, Buffer& output_buffer)
      : FlatGradientKernel(Derived::kName, Derived::kTypes, grad_option, grad_buffer, input_option,
                           input_buffer, output_option, output_buffer),
        option_(option) {}

 protected:
  Option option_;
};

}  // namespace cl
}  // namespace mira
