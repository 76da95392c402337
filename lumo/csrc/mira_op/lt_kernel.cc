// lt: the comparison kLess through the shared comparison shape.
#include "aten/mira_op_functions.h"
#include "mira_op/compare_kernel.h"

namespace at_mira {
namespace op {

MIRA_COMPARE_OP(lt, kLess)

}  // namespace op
}  // namespace at_mira
