/*
 * Defines both MatMul::Create overloads; bias is plain In, so the output may be written over it.
 */
#include "mira/kernel/base/matmul.h"

#include "mira/kernel/define_create.h"

namespace mira {

MIRA_DEFINE_CREATE(MatMul, "MatMul", Opt(MatMulOption), InApart(mat1), InApart(mat2), Out(output))
MIRA_DEFINE_CREATE(MatMul, "Gemm", Opt(MatMulOption), InApart(mat1), InApart(mat2), In(bias),
                   Out(output))

}  // namespace mira
