#pragma once

#include <cstdint>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct ActivationOption : KernelOption {
  enum Type : int32_t {
    kUnknown = -1,
    kCeLU = 0,
    kELU = 1,
    kReLU = 2,
    kReLU6 = 3,
    kSigmoid = 4,
    kHardSigmoid = 5,
    kHardSwish = 6,
    kMish = 7,
    kHardTanH = 8,
    kLeakyReLU = 9,
    kGeLU = 10,
    kGeLUApproximateTanH = 11,
    kSiLU = 12,
    kSeLU = 13,
    kSwish = 14,
    kSReLU = 15,
  };

  // Kept in double: a double input uses them unrounded, other inputs round them to float.
  ActivationOption(Type type, double alpha, double beta)
      : type_(type), alpha_(alpha), beta_(beta) {}

  Type type_;
  double alpha_;
  double beta_;
  // kELU only: scale * x for x >= 0, expm1(input_scale * x) * (alpha * scale) below, as the
  // framework's elu takes them.
  double scale_ = 1.0;
  double input_scale_ = 1.0;
};

struct BinaryOption : KernelOption {
  enum Type : int32_t {
    kUnknown = -1,
    kAdd = 0,
    kSub = 1,
    kMul = 2,
    kDiv = 3,
    kFloorDiv = 4,
    kGreater = 5,
    kGreaterEqual = 6,
    kLess = 7,
    kLessEqual = 8,
    kEqual = 9,
    kNotEqual = 10,
    kLogicalAnd = 11,
    kLogicalOr = 12,
    kLogicalXor = 13,
    kMod = 14,
    kMinimum = 15,
    kMaximum = 16,
    kPow = 17,
    kPReLU = 18,
    kBitwiseAnd = 19,
    kBitwiseLeftShift = 20,
    kBitwiseOr = 21,
    kBitwiseRightShift = 22,
    kBitwiseXor = 23,
    kRemainder = 24,
  };

  // Implicit from a lone Type, so that callers may pass just the operation. alpha is kept in
  // double: a double computation uses it unrounded, the others round it to float.
  BinaryOption(Type type, double alpha = 1.0) : type_(type), alpha_(alpha) {}  // NOLINT

  Type type_;
  double alpha_;
};

struct UnaryOption : KernelOption {
  enum Type : int32_t {
    kUnknown = -1,
    kSqrt = 0,
    kRSqrt = 1,
    kSquare = 2,
    kExp = 3,
    kLog = 4,
    kLog10 = 5,
    kLog2 = 6,
    kSin = 7,
    kCos = 8,
    kACos = 9,
    kTan = 10,
    kATan = 11,
    kLogicalNot = 12,
    kAbs = 13,
    kErf = 14,
    kNegative = 15,
    kPositive = 16,
    kRound = 17,
    kCeil = 18,
    kFloor = 19,
    kBitwiseNot = 20,
    kSinH = 21,
    kASin = 22,
    kASinH = 23,
    kCosH = 24,
    kACosH = 25,
    kTanH = 26,
    kATanH = 27,
    kReciprocal = 28,
    kIsNan = 29,
    kIsInf = 30,
    kSign = 31,
    kTril = 32,
    kTrunc = 33,
  };

  // Implicit from a lone Type, so that callers may pass just the function.
  UnaryOption(Type type, float alpha = 0.0f) : type_(type), alpha_(alpha) {}  // NOLINT

  Type type_;
  float alpha_;
};

// type_: 0 ADDCDIV, 1 ADDCMUL, 2 LERP.
struct TernaryOption : KernelOption {
  int32_t type_ = 0;
  float alpha_ = 0.0f;
};

// type_: 0 ADD, 1 SUB, 2 MUL, 3 DIV, 4 MINIMUM, 5 MAXIMUM, 6 POW.
struct ForEachBinaryOption : KernelOption {
  int32_t type_ = 0;
  float alpha_ = 0.0f;
};

// type_ as in TernaryOption; alphas_ holds one value for every entry, or one per list entry.
struct ForEachTernaryOption : KernelOption {
  int32_t type_ = 0;
  std::vector<float> alphas_;
};

// type_: 0 SQRT, 1 EXP, 2 LOG, 3 LOG10, 4 LOG2, 5 SIN, 6 COS, 7 ACOS, 8 TAN, 9 ATAN, 10 ABS,
// 11 ERF, 12 NEGATIVE, 13 ROUND, 14 CEIL, 15 FLOOR, 16 SINH, 17 ASIN, 18 COSH, 19 TANH,
// 20 RECIPROCAL, 21 SIGN. Its own numbering, not UnaryOption::Type's.
struct ForEachUnaryOption : KernelOption {
  int32_t type_ = 0;
};

// eps_ 0 means no clamping.
struct LogitOption : KernelOption {
  float eps_ = 0.0f;
};

struct MaskedFillOption : KernelOption {
  explicit MaskedFillOption(float value) : value_(value) {}

  float value_;
};

struct ThresholdOption : KernelOption {
  float threshold_ = 0.0f;
  float value_ = 0.0f;
};

}  // namespace mira
