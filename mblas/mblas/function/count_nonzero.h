#pragma once

#include <optional>
#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// The number of non-zero elements (NaN counts, -0 does not) over all elements, or along each of
// the axes, one axis after the other. The result has in's element type, each count stored by the
// element conversion from kInt64 (so integer counts wrap to the type's width).
Matrix CountNonzero(const Matrix& in, const std::vector<int>& axes, bool keepdim);
// Into out, which has the dims of the form above and any element type; the axes (made real) must
// be ascending and distinct.
void CountNonzero(const Matrix& in, Matrix& out, const std::vector<int>& axes, bool keepdim);
// One pass along one axis (0 .. ndim-1) into out, which has in's dims without that axis (or with
// it as 1): pass 0 counts, a later pass adds up the counts of the previous one.
void CountNonzero(const Matrix& in, std::optional<int> axis, unsigned long pass, Matrix& out);

}  // namespace mblas
