/*
 * Reduces groups of rows of a two-dimensional table into one output row per bag, by mean, sum or
 * max. Bags come in two forms, told apart by the rank of the input: a flat index list divided by
 * an offsets operand, or a matrix with one bag per row. Verify throws on operands that disagree
 * with each other, then Compile turns the form, mode, types and lengths into build definitions and
 * binds the arguments. The definitions and the argument list depend on the same conditions, so a
 * change to one needs the matching change to the other.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/indexing.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/index_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Reduces bags of embedding-table rows (sum, mean or max) into one output row per bag.
class EmbeddingBagKernel : public KernelImpl {
 public:
  EmbeddingBagKernel(const EmbeddingBagOption& option, const TensorOption& input_option,
                     const Buffer& input_buffer, const TensorOption& offsets_option,
                     const Buffer& offsets_buffer, const TensorOption& weights_option,
                     const Buffer& weights_buffer, const TensorOption& embed_option,
                     const Buffer& embed_buffer, const TensorOption& output_option,
                     Buffer& output_buffer)
      : KernelImpl("EmbeddingBag"),
        option_(option),
        input_(input_option),
        offsets_(offsets_option),
        weights_(weights_option),
        embed_(embed_option),
        output_(output_option),
        input_buffer_(input_buffer),
        offsets_buffer_(offsets_buffer),
        weights_buffer_(weights_buffer),
        embed_buffer_(embed_buffer),
        output_buffer_(output_buffer) {}
  ~EmbeddingBagKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  std::string GetOpCode() const;

 private:
  // Weights count as present only with a known type and a nonzero byte size, so a weights tensor
  // of no elements is treated as absent. Verify and Compile both ask here, which keeps the checks,
  // the build flag and the bound argument in step.
  bool HasWeights() const {
    return weights_.data_type_ != DataType::kUnknown && weights_.bytes() != 0;
  }

  EmbeddingBagOption option_;
  TensorOption input_;
  // Read only when the input is one-dimensional; the matrix form ignores it.
  TensorOption offsets_;
  TensorOption weights_;
  TensorOption embed_;
  TensorOption output_;
  Buffer input_buffer_;
  Buffer offsets_buffer_;
  Buffer weights_buffer_;
  Buffer embed_buffer_;
  Buffer output_buffer_;
};

std::string EmbeddingBagKernel::GetOpCode() const {
  // The order fixes the mode numbers: 0 is MEAN, 1 is SUM, 2 is MAX. Compile appends the name to a
  // define, so mode 1 builds with -DMODE_SUM.
  static const char* const kNames[] = {"MEAN", "SUM", "MAX"};
  if (option_.mode_ < 0 || option_.mode_ > 2) {
    throw std::invalid_argument(MakeMessage("Unsupport binary operator type: ", option_.mode_));
  }
  return kNames[option_.mode_];
}

// Throws on the first mismatch and otherwise returns true; it does not return false.
bool EmbeddingBagKernel::Verify() const {
  const size_t rank = input_.shape_.ndim();
  if (rank != 1 && rank != 2) {
    throw std::runtime_error("Invalid input shape " + input_.shape_.Str());
  }
  if (embed_.shape_.ndim() != 2) {
    throw std::runtime_error("Invalid embedding shape " + embed_.shape_.Str());
  }
  // Table and output share the feature dimension: a table of [10, 4] needs an output of [bags, 4].
  if (output_.shape_.ndim() != 2 || embed_.shape_[1] != output_.shape_[1]) {
    throw std::runtime_error("Invalid output shape " + output_.shape_.Str());
  }
  const long bags = output_.shape_[0];
  if (rank == 1) {
    if (offsets_buffer_.IsEmpty()) throw std::runtime_error("Pls provide offset");
    if (offsets_.shape_.ndim() != 1) {
      throw std::runtime_error("Invalid offset shape " + offsets_.shape_.Str());
    }
    // With last_offset_ set, the list holds one entry more than there are bags: 3 output rows need
    // 4 offsets, and 3 without it.
    if (offsets_.shape_[0] != bags + (option_.last_offset_ ? 1 : 0)) {
      throw std::runtime_error("Invalid output shape " + output_.shape_.Str());
    }
    CheckIndexOperand(offsets_, offsets_buffer_, "offsets");
  } else if (input_.shape_[0] != bags) {
    throw std::runtime_error("Invalid output shape " + output_.shape_.Str());
  }
  if (HasWeights()) {
    if (option_.mode_ != 1) {
      throw std::runtime_error("Only support sum when specify per sample weights");
    }
    if (weights_.shape_.dims() != input_.shape_.dims()) {
      throw std::runtime_error("Invalid per sample weights shape " + weights_.shape_.Str());
    }
    // The build gets a flag for the weights but no type of their own, so they must have the
    // table's type.
    if (weights_.data_type_ != embed_.data_type_) {
      throw std::runtime_error(MakeMessage("Invalid per sample weights type ",
                                           static_cast<int>(embed_.data_type_), " vs ",
                                           static_cast<int>(weights_.data_type_)));
    }
    CheckMovementOperand(weights_, weights_buffer_, "per sample weights");
  }
  // The table is reduced in float and read with the output's type.
  CheckSameDataType(embed_, output_, name());
  if (output_.data_type_ != DataType::kFloat && output_.data_type_ != DataType::kHalf) {
    throw std::runtime_error(MakeMessage("EmbeddingBag reduces float or half tables, got ",
                                         TypeTraitsHelper::Str(output_.data_type_)));
  }
  CheckIndexOperand(input_, input_buffer_, "input");
  CheckMovementOperand(embed_, embed_buffer_, "embedding");
  CheckMovementOperand(output_, output_buffer_, "output");
  return true;
}

void EmbeddingBagKernel::Compile(std::shared_ptr<SessionImpl> session) {
  // A mode outside 0 to 2 throws here, before any program is built.
  const std::string op = GetOpCode();
  const bool offsets_form = input_.shape_.ndim() == 1;
  BuildOption options;
  options.AddDefinition("ITYPE", GetDataTypeCode(input_.data_type_));
  options.AddDefinition("DTYPE", GetDataTypeCode(output_.data_type_));
  options.AddOption("-DMODE_" + op);
  options.AddDefinitionAutoType("PER_SAMPLE_WEIGHT", HasWeights() ? 1 : 0);
  if (offsets_form) {
    // The input length becomes part of the program, as does the bag length in the matrix form, so
    // the built unit fits only inputs of this shape.
    options.AddDefinition("OFFSETTYPE", GetDataTypeCode(offsets_.data_type_));
    options.AddDefinitionAutoType("INPUT_LENGTH", static_cast<long>(input_.shape_[0]));
    options.AddDefinitionAutoType("LAST_OFFSET", option_.last_offset_ ? 1 : 0);
  } else {
    options.AddDefinitionAutoType("FIXED_LENGTH", static_cast<long>(input_.shape_[1]));
  }
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                    {"common.h", "embedding_bag.cl"}, options, "embedding_bag");
  const int64_t bags = output_.shape_[0];
  const int64_t features = output_.shape_[1];
  // With no output elements, such as 0 bags of 4 features, the unit gets an empty range and no
  // arguments are bound.
  if (bags * features == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  // Arguments are positional: input, offsets, weights, table, output, feature count, table rows,
  // padding index. An absent offsets or weights buffer is left out instead of bound empty, which
  // moves the later ones forward.
  unit->SetArg(input_buffer_);
  if (offsets_form) unit->SetArg(offsets_buffer_);
  if (HasWeights()) unit->SetArg(weights_buffer_);
  unit->SetArgs(embed_buffer_, output_buffer_, static_cast<int>(features),
                static_cast<int>(embed_.shape_[0]), option_.padding_idx_);
  // The range runs over features first and bags second: 4 features and 3 bags cover 12 output
  // elements before any padding.
  SetPaddedGlobal(*unit, features, bags, 1);
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "EmbeddingBag",
                        WrapKernelCreator<KernelImpl, EmbeddingBagKernel>(&EmbeddingBag::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
