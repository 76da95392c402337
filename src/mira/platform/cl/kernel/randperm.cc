#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// The one-pass sort holds up to this many keys, with their indices, in local memory.
constexpr int64_t kOnePassKeys = 2048;
constexpr uint64_t kOnePassLocalBytes = kOnePassKeys * (sizeof(float) + sizeof(uint32_t));

// The number of bitonic stages s for n keys: 2^(s + 1) is the smallest power of two not below
// n, and at least 2. Counted in integers, so that large counts cannot round it too small.
int BitonicStages(int64_t n) {
  int s = 0;
  while ((int64_t{2} << s) < n) ++s;
  return s;
}

}  // namespace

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
    const int64_t n = keys_option_.size();
    const int s = BitonicStages(n);
    // The one-pass form needs a work group of 2^s items and its fixed local arrays.
    const bool one_pass = n <= kOnePassKeys && (size_t{1} << s) <= session->max_work_group_size_ &&
                          kOnePassLocalBytes <= session->local_mem_size_;
    if (one_pass) {
      CompileOnePass(session, n, s);
    } else {
      CompileMultiPass(session, n, s);
    }
  }

 private:
  // The tensor as one row of its elements.
  ClTensor Row(const TensorOption& option, const Buffer& buffer) const {
    return ClTensor(Shape({1, option.size()}), option.data_type_, buffer, {1}, 0, true);
  }

  void CompileOnePass(const std::shared_ptr<SessionImpl>& session, int64_t n, int s) {
    BuildOption options({MakeMessage("-DBLOCK_SIZE=", n),
                         MakeMessage("-DLOCAL_SIZE0=", int64_t{1} << s),
                         "-DDTYPE_IN=" + GetDataTypeCode(keys_option_.data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(temp_option_.data_type_),
                         "-DDTYPE_INDICES=" + GetDataTypeCode(output_option_.data_type_)});
    options.AddOptionIf(true, "-DWITH_INDICES");
    AddSortKeyDefinitions(options, keys_option_.data_type_, false);
    const std::string kernel = "bitonicsort_axis0";
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), kernel),
                      {"common.h", "sort_order.h", "bitonicsort_noloop.cl"}, options, kernel);
    // An empty key list sorts nothing; the unit stays without work.
    if (n == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    unit->SetArgs(Row(keys_option_, keys_), Row(output_option_, output_), Row(temp_option_, temp_),
                  s, static_cast<int>(n));
    unit->global_ = KernelUnit::VectorToNDRange({size_t{1} << s, 1});
    unit->local_ = KernelUnit::VectorToNDRange({size_t{1} << s, 1});
  }

  void CompileMultiPass(const std::shared_ptr<SessionImpl>& session, int64_t n, int s) {
    for (int k = 0; k <= s; ++k) {
      for (int p = 0; p <= k; ++p) {
        BuildOption options;
        options.AddOption("-DIN_DTYPE=" + GetDataTypeCode(keys_option_.data_type_))
            .AddOption("-DINDICES_DTYPE=" + GetDataTypeCode(output_option_.data_type_))
            .AddOption(MakeMessage("-DBLOCK_SIZE=", n))
            .AddOption("-DOUT_DTYPE=" + GetDataTypeCode(temp_option_.data_type_))
            .AddOption("-DWITH_INDICES")
            .AddOptionIf(k == s && p == s, "-DLAST_LOOP");
        AddSortKeyDefinitions(options, keys_option_.data_type_, false);
        const std::string kernel = k == 0 ? "bitonicsort_axis0_init" : "bitonicsort_axis0_loop";
        std::shared_ptr<KernelUnit> unit =
            MakeSubKernel(session, ConcatenateStrings("::", name(), kernel),
                          {"common.h", "sort_order.h", "bitonicsort.cl"}, options, kernel);
        const uint32_t shift = static_cast<uint32_t>(k - p);
        unit->SetArgs(Row(keys_option_, keys_), Row(temp_indices_option_, temp_indices_),
                      Row(output_option_, output_), Row(temp_option_, temp_),
                      Row(temp_option_, temp_), shift, uint32_t{1} << shift,
                      static_cast<uint32_t>(k));
        unit->SetGlobal({size_t{1} << s, 1}, {});
      }
    }
  }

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
