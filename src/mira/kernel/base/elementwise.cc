/*
 * Supplies the bodies of the Create functions that the matching header declares, one macro line
 * for each overload. A line names the struct, the kernel to ask for and the operands in the order
 * of the Create signature, so the two have to change together. The ForEach operators use the
 * checked form of the macro, which also takes a callable that compares their list lengths.
 */
#include "mira/kernel/base/elementwise.h"

#include <stdexcept>

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"
#include "mira/tensor.h"
#include "mira/util.h"

namespace mira {
namespace {

// Entry i of every list is taken together.
struct ListsCheck {
  // Given as a string literal at each use here, so the pointer stays valid after a temporary
  // ListsCheck is gone.
  const char* op;

  template <typename Option, typename... Lists>
  void operator()(const Option&, const Lists&... lists) const {
    // The pack expands to one size per list: lists of 3, 3 and 2 entries arrive as {3, 3, 2}.
    detail::CheckSameListSizes(op, {lists.size()...});
  }
};

// Entry i reads alphas_[i] unless a single value serves every entry.
template <typename List, typename... Lists>
void CheckForEachTernary(const ForEachTernaryOption& option, const List& first,
                         const Lists&... lists) {
  // Comparing the lists first lets first.size() below stand for the length of all of them.
  ListsCheck{"ForEachTernary"}(option, first, lists...);
  const size_t alphas = option.alphas_.size();
  // Empty lists pass with any alphas_, since no entry reads one. With three entries, 1 or 3 values
  // pass, while 0 or 2 throw because entry 2 would have none to read.
  if (!first.empty() && alphas != 1 && alphas < first.size()) {
    throw std::runtime_error(MakeMessage("ForEachTernary alphas_ holds ", alphas,
                                         " values, need 1 or ", first.size(), "!"));
  }
}

}  // namespace

MIRA_DEFINE_CREATE(Activation, "ActivationV1", Opt(ActivationOption), In(input), Out(output))
MIRA_DEFINE_CREATE(Activation, "Activation", Opt(ActivationOption), View(input), OutView(output))
MIRA_DEFINE_CREATE(Binary, "Binary", Opt(BinaryOption), In(input), In(other), Out(output))
MIRA_DEFINE_CREATE(Unary, "Unary", Opt(UnaryOption), In(input), Out(output))
MIRA_DEFINE_CREATE(Ternary, "Ternary", Opt(TernaryOption), In(input), In(tensor1), In(tensor2),
                   Out(output))
MIRA_DEFINE_CREATE_CHECKED(ForEachBinary, "ForEachBinary", ListsCheck{"ForEachBinary"},
                           Opt(ForEachBinaryOption), List(input), List(other), OutList(output))
MIRA_DEFINE_CREATE_CHECKED(ForEachTernary, "ForEachTernary", CheckForEachTernary,
                           Opt(ForEachTernaryOption), List(input), List(tensor1), List(tensor2),
                           OutList(output))
MIRA_DEFINE_CREATE_CHECKED(ForEachUnary, "ForEachUnary", ListsCheck{"ForEachUnary"},
                           Opt(ForEachUnaryOption), List(input), OutList(output))
MIRA_DEFINE_CREATE(Clamp, "Clamp", In(input), In(min), In(max), Out(output))
MIRA_DEFINE_CREATE(Where, "Where", In(condition), In(input), In(other), Out(output))
MIRA_DEFINE_CREATE(MaskedFill, "MaskedFill", Opt(MaskedFillOption), In(input), In(mask),
                   Out(output))
MIRA_DEFINE_CREATE(Threshold, "Threshold", Opt(ThresholdOption), In(input), Out(output))
MIRA_DEFINE_CREATE(Logit, "Logit", Opt(LogitOption), In(input), Out(output))
MIRA_DEFINE_CREATE(Digamma, "Digamma", In(input), Out(output))
MIRA_DEFINE_CREATE(Gcd, "Gcd", In(input), In(other), Out(output))

}  // namespace mira
