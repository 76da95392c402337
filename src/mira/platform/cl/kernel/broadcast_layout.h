#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class BuildOption;
class SessionImpl;

// How the broadcasting elementwise kernels lay K inputs and one output out for the device: an
// iteration grid {X, Y, Z * batch} over the output, one vector width, and per operand a table of
// byte strides (innermost first, 0 along every dimension it is broadcast over), with a fold table
// that turns the third grid index back into the output's outer coordinates. The programs address
// every operand through "broadcast.h", which reads the tables and the definitions made here.
class BroadcastLayout {
 public:
  // How shapes are prepared when nothing is broadcast.
  enum class Flatten {
    kToVector,  // every shape becomes one dimension holding its element count
    kToRow3D,   // every shape is padded to three dimensions and becomes (1, 1, count)
  };

  BroadcastLayout() = default;
  // `inputs` holds nullptr for an absent operand: it is never loaded, its table is all 0 and its
  // width is input 0's. An output without elements gives an empty layout (see empty()).
  // Throws std::runtime_error, naming `kernel`, for an input that does not broadcast to the
  // output and for an operand beyond the 32-bit signed byte offsets of the programs.
  BroadcastLayout(const std::string& kernel, const std::vector<const TensorOption*>& inputs,
                  const TensorOption& output, Flatten flatten = Flatten::kToVector);

  // True when some input must be broadcast to the output's shape.
  static bool IsBroadCastShape(const std::vector<const TensorOption*>& inputs,
                               const TensorOption& output);

  // Appends "-DFOLDED_BATCH", then "-DIN<k>_1D"/
  // "-DIN<k>_2D" per input and "-DOUT_1D"/"-DOUT_2D" where they hold: the cheapest address form
  // of each operand.
  void AddLayoutOptions(BuildOption& options) const;

  // The entry point of a program over this layout whose kernels are named `name` (see
  // BCAST_KERNEL): rows with a leftover along x take its tail form. Both forms are one program.
  std::string EntryPoint(const std::string& name) const {
    return leftover_ != 0 ? name + "_tail" : name;
  }

  // Makes the device copies of the tables: the inputs', the output's, then the fold table.
  void MakeInternalMem(const std::shared_ptr<SessionImpl>& session);

  // Binds the arguments every broadcast program shares, in order: the operand buffers, the
  // device tables, out_ndim, the x-steps of the inputs and the output, the kernel's `trailing`
  // scalars, then the number of work items along x that the program guards against and the
  // row's leftover (BCAST_ITEMS); sets the global range to {ceil(X / V), Y, Z * batch}, guarded
  // along x. An empty layout binds nothing and gets a range without work items.
  template <typename... Scalars>
  void Launch(KernelUnit& unit, const std::vector<Buffer>& buffers, Scalars... trailing) const {
    if (empty_) {
      unit.SetGlobal({0}, {});
      return;
    }
    for (const Buffer& buffer : buffers) unit.SetArgs(buffer);
    for (const Buffer& table : internal_mems_) unit.SetArgs(table);
    unit.SetArgs(out_ndim_);
    for (int step : src_steps_) unit.SetArgs(step);
    unit.SetArgs(dst_step_, trailing..., static_cast<int>(x_items_), leftover_);
    unit.SetGuardedGlobal(x_items_, y_, z_ * batch_);
  }

  // See KernelUnit::RoundUpItems; programs guard the items beyond `count`.
  static size_t RoundUpItems(size_t count);

  bool empty() const { return empty_; }
  int vec_size_out() const { return vec_size_out_; }
  int vec_size_in(size_t k) const { return vec_size_in_[k]; }
  int leftover() const { return leftover_; }
  int out_ndim() const { return out_ndim_; }
  size_t x() const { return x_; }
  size_t y() const { return y_; }
  size_t z() const { return z_; }
  size_t batch() const { return batch_; }

  // Host tables: per input, the output's, and the fold table (entry m: the number of z values
  // that one step along output dimension m + 2 spans).
  std::vector<std::vector<uint32_t>> in_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<uint32_t> fold_shapes_;
  std::vector<Buffer> internal_mems_;

 private:
  bool empty_ = false;
  int out_ndim_ = 0;
  size_t x_ = 0;
  size_t y_ = 0;
  size_t z_ = 0;
  size_t batch_ = 0;
  size_t x_items_ = 0;
  int vec_size_out_ = 1;
  std::vector<int> vec_size_in_;
  int leftover_ = 0;
  std::vector<int> src_steps_;
  int dst_step_ = 0;
};

// Refuses an operand whose buffer cannot hold it, with the messages of ErrorOnInvalidTensor under
// `name`. An operand without elements needs no buffer; one without dimensions is one element.
void CheckBroadcastOperand(const TensorOption& option, const Buffer& buffer,
                           const std::string& name);

// Refuses lists of unequal length (std::runtime_error naming `kernel`): the for-each kernels
// read entry i of every list.
void CheckListLengths(const std::string& kernel, std::initializer_list<size_t> lengths);

}  // namespace cl
}  // namespace mira
