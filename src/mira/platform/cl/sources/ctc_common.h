// #include "common.h"

// Shared by the CTC loss programs: one batch element's lengths and labels, checked against the
// operands' extents before anything is read through them, and the log-space arithmetic.
// Element b's labels are row b of the padded targets, or with USE_1D_TARGET the L_b labels after
// those of the elements before it. The extended label sequence l'(s), s in [0, 2 L_b], puts the
// blank at even s and label (s - 1) / 2 at odd s.

#ifndef __MIRA_CL_CTC_COMMON_H__
#define __MIRA_CL_CTC_COMMON_H__

#define CTC_FENCE (CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE)

#ifdef USE_1D_TARGET
#define DECL_CTC_TARGET(name) DECL_TENSOR1D(name)
#define CTC_TARGET_ROW_STRIDE(name) 0u
#else
#define DECL_CTC_TARGET(name) DECL_TENSOR2D(name)
#define CTC_TARGET_ROW_STRIDE(name) name##_stride_y
#endif

#define CTC_LOAD(type, base, offset) \
  VLOAD_TYPED(type, 1)(0, (__global const type *)((base) + (offset)))

// e^x through exp2.
inline float exp_with_exp2(float x) { return exp2(x * M_LOG2E_F); }

// ln(e^a + e^b + e^c) with the largest term taken out; a NaN result (an operand NaN or +inf
// against +inf) is -inf, as an unreachable entry.
inline float log_add3(float a, float b, float c) {
  float m = a;
  if (b > m) m = b;
  if (c > m) m = c;
  if (m == -INFINITY) m = 0.0f;
  const float r = log(exp_with_exp2(a - m) + exp_with_exp2(b - m) + exp_with_exp2(c - m)) + m;
  return isnan(r) ? -INFINITY : r;
}

// One batch element as the programs see it. `valid` is false when its lengths or labels would
// address outside an operand: T_b outside [0, max_t], L_b negative, 2 L_b + 1 above the working
// width or the log-alpha rows, labels outside the targets, or a label outside [0, num_labels).
typedef struct {
  int tb;
  int lb;
  uint labels;  // byte offset of the element's first label from the targets' first element
  uint label_step;
  bool valid;
} CtcElement;

inline CtcElement ctc_element(int b, __global const uchar *input_lengths, uint input_lengths_step,
                              __global const uchar *target_lengths, uint target_lengths_step,
                              __global const uchar *target, uint target_stride_x,
                              uint target_stride_y, int max_t, int dp_width, int alpha_width,
                              int num_labels) {
  CtcElement e;
  const long tb = CONVERT(CTC_LOAD(DTYPE_IN_LENGTH, input_lengths, b * input_lengths_step), long);
  const long lb =
      CONVERT(CTC_LOAD(DTYPE_TARGET_LENGTH, target_lengths, b * target_lengths_step), long);
  const long labels_in_row = (dp_width - 1) / 2;
#ifdef USE_1D_TARGET
  long first = 0;
  for (int j = 0; j < b; ++j) {
    first += CONVERT(CTC_LOAD(DTYPE_TARGET_LENGTH, target_lengths, j * target_lengths_step), long);
  }
  bool valid = first >= 0 && first <= labels_in_row;
  e.labels = valid ? (uint)first * target_stride_x : 0;
#else
  const long first = 0;
  bool valid = true;
  e.labels = (uint)b * target_stride_y;
#endif
  valid = valid && tb >= 0 && tb <= max_t && lb >= 0 && lb <= labels_in_row - first &&
          2 * lb + 1 <= alpha_width;
  e.label_step = target_stride_x;
  e.tb = valid ? (int)tb : 0;
  e.lb = valid ? (int)lb : 0;
  for (int j = 0; valid && j < e.lb; ++j) {
    const long label = CONVERT(CTC_LOAD(DTYPE_TARGET, target, e.labels + j * e.label_step), long);
    valid = label >= 0 && label < num_labels;
  }
  e.valid = valid;
  if (!valid) {
    e.tb = 0;
    e.lb = 0;
  }
  return e;
}

// l'(s) of a valid element.
inline int ctc_label(const CtcElement *e, __global const uchar *target, int s, int blank) {
  if ((s & 1) == 0) return blank;
  return (int)CONVERT(CTC_LOAD(DTYPE_TARGET, target, e->labels + ((s - 1) / 2) * e->label_step),
                      long);
}

// Element b of a kernel whose operands carry the names of the CTC programs.
#define CTC_ELEMENT(b, max_t)                                                                  \
  ctc_element((b), input_lengths_ptr + input_lengths_first_element_offset,                     \
              input_lengths_stride_x, target_lengths_ptr + target_lengths_first_element_offset, \
              target_lengths_stride_x, target_ptr + target_first_element_offset,               \
              target_stride_x, CTC_TARGET_ROW_STRIDE(target), (max_t), dp_width, alpha_width,  \
              num_labels)

#endif  // __MIRA_CL_CTC_COMMON_H__
