/*
 * Option records for the losses and their gradients; the empty ones are types of their own so that
 * a Create accepts only the record meant for it.
 */
#pragma once

#include <cstdint>

#include "mira/kernel/kernel_option.h"

namespace mira {

// Per-element losses 1, 2 and 3 stay three values under kNone, become 2 under kMean and 6 under
// kSum.
enum class LossReduction : int32_t {
  kNone = 0,
  kMean = 1,
  kSum = 2,
};

// Every loss record starts with the reduction of the per-element losses.
struct LossReductionFields : KernelOption {
  LossReduction reduction_ = LossReduction::kNone;
};

struct BCELossOption : LossReductionFields {};
struct BCEWithLogitsLossOption : LossReductionFields {};
struct BinaryCrossEntropyBackwardOption : LossReductionFields {};
struct L1LossOption : LossReductionFields {};
struct MseLossOption : LossReductionFields {};
struct MseLossBackwardOption : LossReductionFields {};
struct SoftMarginLossOption : LossReductionFields {};
struct SoftMarginLossBackwardOption : LossReductionFields {};

struct CrossEntropyLossOption : KernelOption {
  LossReduction reduction_ = LossReduction::kNone;
  // Targets equal to this value are left out of the loss; the default -1 matches no class index.
  int32_t ignore_index_ = -1;
  float label_smoothing_ = 0.0f;
};

struct NllLossFields : KernelOption {
  LossReduction reduction_ = LossReduction::kNone;
  int32_t ignore_index_ = -1;
};
struct NllLossOption : NllLossFields {};
struct NllLossBackwardOption : NllLossFields {};

struct CTCLossFields : KernelOption {
  LossReduction reduction_ = LossReduction::kNone;
  // Class index of the CTC blank, which no target label may use.
  int32_t blank_ = 0;
  // Read only by the gradient.
  bool zero_infinity_ = false;
};
struct CTCLossOption : CTCLossFields {};
struct CTCLossBackwardOption : CTCLossFields {};

}  // namespace mira
