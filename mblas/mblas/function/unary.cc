/*
 * Applies a function to each element of a matrix, either into a given output, in place, or into a
 * new matrix. Each function is a small single-precision core. UnaryInto keeps the input's type and
 * runs the core through float, unless an own-width policy handles that type directly. UnaryNew
 * does the same for floating-point inputs but returns kFloat for the others, so a new-matrix call
 * and an in-place call can give different results on integers. Relu, Relu6 and Negative keep the
 * input's type in both forms.
 */
#include "mblas/function/unary.h"

#include <cmath>
#include <cstring>

#include "mblas/conversion.h"

namespace mblas {
namespace {

// The single-precision cores.
struct ExpCore {
  float operator()(float x) const { return std::exp(x); }
};
struct TanhCore {
  float operator()(float x) const { return std::tanh(x); }
};
struct SqrtCore {
  float operator()(float x) const { return std::sqrt(x); }
};
struct PowerCore {
  float exponent;
  float operator()(float x) const { return std::pow(x, exponent); }
};
// The tanh form of GELU, with this order of operations and these single-precision constants.
struct GeluCore {
  // Equals 0.5 * x * (1 + tanh(t)). Regrouping the operations can change the last bits of the
  // result, since float arithmetic is not associative.
  float operator()(float x) const {
    const float h = x * 0.5f;
    float t = std::pow(x, 3.0f) * 0.044715f + x;
    t = t * 0.7978845f;
    return (std::tanh(t) + 1.0f) * h;
  }
};
// Two branches so that neither overflows: e^-x for x >= 0, e^x otherwise (and for NaN).
struct SigmoidCore {
  // At x = 100, e^100 is beyond the float range and e / (e + 1) would be infinity over infinity, a
  // NaN. The first branch computes 1 / (e^-100 + 1) instead, which rounds to 1.
  float operator()(float x) const {
    if (x >= 0.0f) return 1.0f / (std::exp(-x) + 1.0f);
    const float e = std::exp(x);
    return e / (e + 1.0f);
  }
};
struct ReluCore {
  // NaN fails the comparison and gives 0, as does a negative zero.
  float operator()(float x) const { return x > 0.0f ? x : 0.0f; }
};
struct Relu6Core {
  float operator()(float x) const {
    const float r = x > 0.0f ? x : 0.0f;
    return r < 6.0f ? r : 6.0f;
  }
};
// Reached only for the types NegativeOwnWidth declines: kHalf and the two float8 formats.
struct NegativeCore {
  float operator()(float x) const { return -x; }
};

// Every element through float: widened exactly (or rounded, for double and wide integers), the
// core applied, and the result stored by the element conversion of the type.
template <DataType E, typename Core>
void ThroughFloat(const Matrix& in, Core core, Matrix& out) {
  using T = Underlying<E>;
  const T* src = in.data<T>();
  T* dst = out.data<T>();
  const int64_t n = in.size();
  for (int64_t i = 0; i < n; ++i) {
    // Element i is read before it is written and no other element is involved, which lets in and
    // out be the same matrix.
    dst[i] = ConvertElement<kFloat, E>(core(ConvertElement<E, kFloat>(src[i])));
  }
}

// The (in, out) form: out must hold in's elements; its own dims and type are not read.
template <typename Core, typename IntegerFn>
void UnaryInto(const Matrix& in, Matrix& out, Core core, IntegerFn integer_fn) {
  // An unknown type or an empty input returns quietly, before the type and storage checks.
  if (in.dtype() < 0 || in.dtype() >= kNumDataTypes || in.size() <= 0) return;
  MBLAS_CHECK(out.dtype() == in.dtype());
  // Since out's dims are not read, its byte count alone must show that it can take in.size()
  // elements of this type.
  MBLAS_CHECK_OR_THROW(in.HoldsElements() &&
                       out.nbytes() >=
                           static_cast<size_t>(in.size()) * TypeTraitsHelper::GetSize(in.dtype()));
  DispatchDataType(in.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    // Only the type of integer_fn matters: Handles is decided at compile time for each element
    // type, so exactly one of the two loops is built.
    if constexpr (!decltype(integer_fn)::template Handles<E>()) {
      ThroughFloat<E>(in, core, out);
    } else {
      using T = Underlying<E>;
      const T* src = in.data<T>();
      T* dst = out.data<T>();
      const int64_t n = in.size();
      for (int64_t i = 0; i < n; ++i) dst[i] = decltype(integer_fn)::template Apply<E>(src[i]);
    }
  });
}

// Functions without an own-width form.
struct NoOwnWidth {
  template <DataType E>
  static constexpr bool Handles() {
    return false;
  }
  template <DataType E>
  static Underlying<E> Apply(Underlying<E> x) {
    return x;
  }
};

// Negation in the element's own width: the sign bit of float, double and bfloat16 (exact, NaN
// included), 0 - x wrapping for the integers, 0 or 1 for bool.
struct NegativeOwnWidth {
  template <DataType E>
  static constexpr bool Handles() {
    return E != kHalf && E != kFloat8_e4m3fn && E != kFloat8_e5m2;
  }
  template <DataType E>
  static Underlying<E> Apply(Underlying<E> x) {
    using T = Underlying<E>;
    if constexpr (E == kBool) {
      return x != 0 ? 1 : 0;
    } else if constexpr (E == kBFloat) {
      // Flipping the top bit changes only the sign: 1.0 is 0x3F80 and becomes 0xBF80.
      return static_cast<T>(x ^ 0x8000u);
    } else if constexpr (E == kFloat || E == kDouble) {
      return -x;
    } else {
      using U = std::make_unsigned_t<T>;
      // The subtraction is done on unsigned values so that the smallest signed value is not an
      // overflow: int8 -128 stays -128, and uint8 1 becomes 255.
      return static_cast<T>(static_cast<U>(U{0} - static_cast<U>(x)));
    }
  }
};

// Relu and Relu6 of the integer types and bool (a signed byte), in their own width.
template <bool kSix>
struct ReluOwnWidth {
  template <DataType E>
  static constexpr bool Handles() {
    // Staying in the integer type keeps values that float cannot hold: 16777217 would come back
    // from float as 16777216.
    return !detail::kIsFloating<E>;
  }
  template <DataType E>
  static Underlying<E> Apply(Underlying<E> x) {
    using T = Underlying<E>;
    // A bool byte holding a negative value becomes 0, and unsigned values pass through unchanged.
    T r = x > 0 ? x : T{0};
    if constexpr (kSix) r = r > 6 ? T{6} : r;
    return r;
  }
};

// The new-matrix form of the functions that return kFloat for integer and bool inputs.
template <typename Core>
Matrix UnaryNew(const Matrix& in, Core core) {
  // The floating-point path goes through UnaryInto, which checks the storage itself; the path
  // below makes its own check.
  if (TypeTraitsHelper::IsFloattingPoint(in.dtype())) {
    Matrix out = Empty(in.shape(), in.dtype());
    UnaryInto(in, out, core, NoOwnWidth());
    return out;
  }
  Matrix out = Empty(in.shape(), kFloat);
  MBLAS_CHECK_OR_THROW(in.HoldsElements());
  DispatchDataType(in.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    const Underlying<E>* src = in.data<Underlying<E>>();
    float* dst = out.data<float>();
    const int64_t n = in.size();
    // The core's float result is stored as it is, so the root of the integer 2 comes out as about
    // 1.414 and is not cut back to an integer.
    for (int64_t i = 0; i < n; ++i) dst[i] = core(ConvertElement<E, kFloat>(src[i]));
  });
  return out;
}

}  // namespace

// These forms require out to have the input's type already. They accept the input itself as out,
// which the in-place members rely on.
void Exp(const Matrix& in, Matrix& out) { UnaryInto(in, out, ExpCore(), NoOwnWidth()); }
void Gelu(const Matrix& in, Matrix& out) { UnaryInto(in, out, GeluCore(), NoOwnWidth()); }
void Negative(const Matrix& in, Matrix& out) {
  UnaryInto(in, out, NegativeCore(), NegativeOwnWidth());
}
void Power(const Matrix& in, float exponent, Matrix& out) {
  UnaryInto(in, out, PowerCore{exponent}, NoOwnWidth());
}
void Relu(const Matrix& in, Matrix& out) { UnaryInto(in, out, ReluCore(), ReluOwnWidth<false>()); }
void Relu6(const Matrix& in, Matrix& out) { UnaryInto(in, out, Relu6Core(), ReluOwnWidth<true>()); }
void Sigmoid(const Matrix& in, Matrix& out) { UnaryInto(in, out, SigmoidCore(), NoOwnWidth()); }
void Sqrt(const Matrix& in, Matrix& out) { UnaryInto(in, out, SqrtCore(), NoOwnWidth()); }
void Tanh(const Matrix& in, Matrix& out) { UnaryInto(in, out, TanhCore(), NoOwnWidth()); }

Matrix Exp(const Matrix& in) { return UnaryNew(in, ExpCore()); }
Matrix Gelu(const Matrix& in) { return UnaryNew(in, GeluCore()); }
Matrix Power(const Matrix& in, float exponent) { return UnaryNew(in, PowerCore{exponent}); }
Matrix Sigmoid(const Matrix& in) { return UnaryNew(in, SigmoidCore()); }
Matrix Sqrt(const Matrix& in) { return UnaryNew(in, SqrtCore()); }
Matrix Tanh(const Matrix& in) { return UnaryNew(in, TanhCore()); }

// Allocates in the input's own type rather than using UnaryNew, because clamping an integer gives
// an integer and the own-width form can be used.
Matrix Relu(const Matrix& in) {
  Matrix out = Empty(in.shape(), in.dtype());
  Relu(in, out);
  return out;
}

Matrix Relu6(const Matrix& in) {
  Matrix out = Empty(in.shape(), in.dtype());
  Relu6(in, out);
  return out;
}

// The mblas:: qualifier is needed because inside a member the member's own name hides the
// namespace function.
Matrix Matrix::Exp() const { return mblas::Exp(*this); }
Matrix Matrix::Gelu() const { return mblas::Gelu(*this); }
Matrix Matrix::Pow(float exponent) const { return mblas::Power(*this, exponent); }
Matrix Matrix::Relu() const { return mblas::Relu(*this); }
Matrix Matrix::Relu6() const { return mblas::Relu6(*this); }
Matrix Matrix::Sigmoid() const { return mblas::Sigmoid(*this); }
Matrix Matrix::Sqrt() const { return mblas::Sqrt(*this); }
Matrix Matrix::Tanh() const { return mblas::Tanh(*this); }
// The output must match the input's type, as UnaryInto checks, so integers are negated in their
// own width and not widened to float.
Matrix Matrix::Negative() const {
  Matrix out = EmptyLike(*this);
  mblas::Negative(*this, out);
  return out;
}

// The in-place members pass the matrix as both input and output, so its type stays as it was: on
// an integer matrix Exp_ stores converted integers, where Exp would return kFloat.
Matrix& Matrix::Exp_() {
  mblas::Exp(*this, *this);
  return *this;
}
Matrix& Matrix::Gelu_() {
  mblas::Gelu(*this, *this);
  return *this;
}
Matrix& Matrix::Negative_() {
  mblas::Negative(*this, *this);
  return *this;
}
// Std squares its differences with this, avoiding a second matrix of the input's size.
Matrix& Matrix::Pow_(float exponent) {
  mblas::Power(*this, exponent, *this);
  return *this;
}
Matrix& Matrix::Relu_() {
  mblas::Relu(*this, *this);
  return *this;
}
Matrix& Matrix::Relu6_() {
  mblas::Relu6(*this, *this);
  return *this;
}
Matrix& Matrix::Sigmoid_() {
  mblas::Sigmoid(*this, *this);
  return *this;
}
Matrix& Matrix::Sqrt_() {
  mblas::Sqrt(*this, *this);
  return *this;
}
Matrix& Matrix::Tanh_() {
  mblas::Tanh(*this, *this);
  return *this;
}

}  // namespace mblas
