#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/flat_sort.h"
#include "mira/platform/cl/kernel/random_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The argsort of caller-supplied random keys: the result lists the keys' positions in
// ascending key order, by a bitonic sort with indices. Draws no random numbers itself.
class RandPermKernel : public KernelImpl {
 public:
  RandPermKernel(const TensorOption& keys_option, Buffer& keys,
                 const TensorOption& temp_indices_option, Buffer& temp_indices,
                 const TensorOption& temp_option, Buffer& temp, const TensorOption& output_option,
                 Buffer& output)
      : KernelImpl("RandPerm"),
        keys_option_(keys_option),
        keys_(keys),
        temp_indices_option_(temp_indices_option),
        temp_indices_(temp_indices),
        temp_option_(temp_option),
        temp_(temp),
        output_option_(output_option),
        output_(output) {}
  ~RandPermKernel() override = default;

  // The device reads every key and writes every result and scratch slot: each buffer must hold
  // its tensor, and the index scratch must hold the result's wider elements.
  bool Verify() const override {
    CheckFlatOperands(name(), {{"keys", keys_option_, keys_}, {"output", output_option_, output_}},
                      FlatTypes::kAny);
    CheckFlatOperands(
        name(),
        {{"temp_indices", temp_indices_option_, temp_indices_}, {"temp", temp_option_, temp_}},
        FlatTypes::kAny);
    if (temp_indices_option_.item_size() < output_option_.item_size()) {
      throw std::runtime_error(MakeMessage(
          "RandPerm temp_indices elements of ", temp_indices_option_.item_size(),
          " bytes cannot hold output elements of ", output_option_.item_size(), " bytes"));
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceElementType(*session, output_option_.data_type_, "RandPerm output");
    // The sorted keys are not wanted: they go to the key scratch.
    AppendFlatArgsort(*this, session, keys_option_.size(), {keys_option_, keys_},
                      {temp_indices_option_, temp_indices_}, {output_option_, output_},
                      {temp_option_, temp_}, {temp_option_, temp_});
  }

 private:
  TensorOption keys_option_;
  Buffer keys_;
  TensorOption temp_indices_option_;
  Buffer temp_indices_;
  TensorOption temp_option_;
  Buffer temp_;
  TensorOption output_option_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "RandPerm",
                        WrapKernelCreator<KernelImpl, RandPermKernel>(&RandPerm::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
