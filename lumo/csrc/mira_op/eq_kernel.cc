// eq: the comparison kEqual through the shared comparison shape.
#include "aten/mira_op_functions.h"
#include "mira_op/compare_kernel.h"

namespace at_mira {
namespace op {

MIRA_COMPARE_OP(eq, kEqual)

}  // namespace op
}  // namespace at_mira
