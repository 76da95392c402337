/*
 * Shuffles a 1-D tensor by sorting random or other caller-supplied keys and applying the resulting
 * order. Compile first appends the sort, which leaves the permutation in the indices, and then a
 * gather that reads the input through them. The output serves twice, first as working space for
 * the sorted keys and then for the result, so the gather has to come after the sort and the input
 * must not share the output's memory. Verify checks operands and index width for these steps.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/flat_sort.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Reorders a 1-D tensor by the permutation that sorts the caller's keys ascending: a bitonic
// argsort of the keys into `indices` (the sorted keys pass through `output`), then a gather of
// the input through it. Draws no random numbers itself.
class ShuffleKernel : public KernelImpl {
 public:
  ShuffleKernel(const TensorOption& input_option, const Buffer& input,
                const TensorOption& keys_option, Buffer& keys,
                const TensorOption& temp_indices_option, Buffer& temp_indices,
                const TensorOption& temp_option, Buffer& temp, const TensorOption& indices_option,
                Buffer& indices, const TensorOption& output_option, Buffer& output)
      : KernelImpl("Shuffle"),
        input_option_(input_option),
        keys_option_(keys_option),
        temp_indices_option_(temp_indices_option),
        temp_option_(temp_option),
        indices_option_(indices_option),
        output_option_(output_option),
        input_(input),
        keys_(keys),
        temp_indices_(temp_indices),
        temp_(temp),
        indices_(indices),
        output_(output) {}
  ~ShuffleKernel() override = default;

  // Beyond the rank, refuses what would let the device address outside an operand: element
  // counts that differ, buffers smaller than their tensors, scratch of other element types than
  // the sort addresses them by, and an index type too narrow for the sort's positions.
  bool Verify() const override {
    if (input_option_.shape_.ndim() != 1) {
      throw std::runtime_error("Shuffle only support 1 dim tensor!");
    }
    CheckFlatOperands(name(),
                      {{"input", input_option_, input_},
                       {"keys", keys_option_, keys_},
                       {"indices", indices_option_, indices_},
                       {"output", output_option_, output_}},
                      FlatTypes::kAny);
    const int64_t n = input_option_.size();
    // An empty input ends the checks here, so the two scratch operands are not examined in that
    // case.
    if (n == 0) return true;
    CheckFlatOperands(
        name(),
        {{"temp_indices", temp_indices_option_, temp_indices_}, {"temp", temp_option_, temp_}},
        FlatTypes::kAny);
    const DataType index_type = indices_option_.data_type_;
    if (!TypeTraitsHelper::IsIntegral(index_type, false)) {
      throw std::runtime_error(
          MakeMessage("Shuffle indices must have an integer type, got ", index_type));
    }
    // The shift gives a power of two: a stage value of 7 makes 2 << 7 = 256 positions, numbered 0
    // to 255.
    const int64_t positions = int64_t{2} << BitonicStages(n);
    // A signed type loses one bit to its sign. For 256 positions, int8 has 7 bits and stops at
    // 127, so it is refused, while uint8 reaches 255 and passes.
    const int64_t bits =
        TypeTraitsHelper::GetBits(index_type) - (TypeTraitsHelper::IsSigned(index_type) ? 1 : 0);
    // The first test guards the shift: 1 << 63 does not fit in int64_t, and a type with 63 or more
    // value bits can hold any position here anyway.
    if (bits < 63 && positions - 1 > (int64_t{1} << bits) - 1) {
      throw std::runtime_error(MakeMessage("Shuffle indices of type ", index_type,
                                           " cannot hold the sort's ", positions, " positions"));
    }
    if (temp_indices_option_.data_type_ != index_type) {
      throw std::runtime_error(MakeMessage("Shuffle temp_indices must have the indices' type ",
                                           index_type, ", got ", temp_indices_option_.data_type_));
    }
    // The scratch is matched to the output's type, not the keys', because the sorted keys pass
    // through the output.
    if (temp_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error(MakeMessage("Shuffle temp must have the output's type ",
                                           output_option_.data_type_, ", got ",
                                           temp_option_.data_type_));
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // The temp buffer needs no entry of its own, since Verify has given it the output's type.
    for (const auto& [option, label] :
         {std::make_pair(&input_option_, "input"), std::make_pair(&keys_option_, "keys"),
          std::make_pair(&output_option_, "output")}) {
      CheckDeviceDataType(*session, option->data_type_, MakeMessage("Shuffle/", label));
    }
    const int64_t n = input_option_.size();
    if (n > 0) {
      // Keys {0.7, 0.1, 0.4} sort to indices {1, 2, 0}, and the gather then turns input {10, 20,
      // 30} into {20, 30, 10}. The sort is skipped for an empty tensor.
      AppendFlatArgsort(*this, session, n, {keys_option_, keys_},
                        {temp_indices_option_, temp_indices_}, {indices_option_, indices_},
                        {temp_option_, temp_}, {output_option_, output_});
    }
    // The three types are defined separately because Verify does not require input, output and
    // indices to share one.
    BuildOption options({"-DDTYPE_IN=" + GetDataTypeCode(input_option_.data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(output_option_.data_type_),
                         "-DDTYPE_INDICES=" + GetDataTypeCode(indices_option_.data_type_)});
    const std::string function = "shuffle_kernel";
    std::shared_ptr<KernelUnit> gather =
        MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                      {"common.h", "shuffle.cl"}, options, function);
    // The gather program is built even for an empty tensor, but gets a zero range and no
    // arguments.
    if (n == 0) {
      gather->SetGlobal({0}, {});
      return;
    }
    gather->SetArgs(MakeFlatView(n, input_option_.data_type_, input_, 1),
                    MakeFlatView(n, indices_option_.data_type_, indices_, 1),
                    MakeFlatView(n, output_option_.data_type_, output_, 1), static_cast<int>(n));
    SetPaddedGlobal(*gather, n);
  }

 private:
  TensorOption input_option_;
  TensorOption keys_option_;
  // Scratch for the sort, together with temp_; the gather does not use either.
  TensorOption temp_indices_option_;
  TensorOption temp_option_;
  TensorOption indices_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer keys_;
  Buffer temp_indices_;
  Buffer temp_;
  Buffer indices_;
  Buffer output_;
};

namespace {

// Registration happens as a side effect of initializing this constant at load time.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Shuffle",
                        WrapKernelCreator<KernelImpl, ShuffleKernel>(&Shuffle::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
