// Device-side random numbers: Philox4x32-10 with one stream per work-item.
// A work-item starts its generator from the launch's seed and offset and its own subsequence
// (its global id); the stream is B0 = Philox(offset, subsequence) under the seed, then
// B(k+1) = Philox(Bk), handed out x, y, z, w.
#ifndef __MIRA_CL_RANDOM_H__
#define __MIRA_CL_RANDOM_H__

#define PHILOX10A 0x9E3779B9u
#define PHILOX10B 0xBB67AE85u
#define PHILOXSA 0xD2511F53u
#define PHILOXSB 0xCD9E8D57u

#define RAN_INV_M32 0x1.0p-32f
#define RAND_2POW32_INV 0x1.0p-32f
// 2^-32 times the float nearest to 2 pi.
#define RAND_2POW32_INV_2PI 0x1.921fb6p-30f
// The largest float below 1: where a uniform value would round up to 1.
#define RAND_UNIFORM_MAX 0x1.fffffep-1f

#define RAND_EXTRA_FLAG_NONE 0
#define RAND_EXTRA_FLAG_NORMAL 1
#define RAND_EXTRA_FLAG_LOG_NORMAL 2

// The host binds a Philox state as two 64-bit arguments, seed first.
#define DECL_PHILOX_STATE(name) ulong name##_seed, ulong name##_offset

typedef struct _philox4x32_state_t {
  uchar stat;  // position (0-3) of the next word of ctr
  uint2 key;   // (low, high) words of the seed
  uint4 ctr;   // the current block of four words
  int boxmuller_flag;
  float boxmuller_extra;
} philox4x32_state_t;

static inline uint mullo32(uint a, uint b) { return a * b; }

static inline uint mulhi32(uint a, uint b) { return mul_hi(a, b); }

static inline uint4 philox4x32_round(uint4 c, uint2 key) {
  uint hi0 = mulhi32(PHILOXSA, c.x);
  uint lo0 = mullo32(PHILOXSA, c.x);
  uint hi1 = mulhi32(PHILOXSB, c.z);
  uint lo1 = mullo32(PHILOXSB, c.z);
  return (uint4)(hi1 ^ c.y ^ key.x, lo1, hi0 ^ c.w ^ key.y, lo0);
}

static inline uint4 philox4x32_10(uint4 ctr, uint2 key) {
  ctr = philox4x32_round(ctr, key);
  for (int i = 0; i < 9; ++i) {
    key.x += PHILOX10A;
    key.y += PHILOX10B;
    ctr = philox4x32_round(ctr, key);
  }
  return ctr;
}

// Adds 1 to ctr as a 128-bit counter, x the lowest word.
static inline void philox4x32_next(philox4x32_state_t* state) {
  if (++state->ctr.x != 0) return;
  if (++state->ctr.y != 0) return;
  if (++state->ctr.z != 0) return;
  ++state->ctr.w;
}

static inline void philox4x32_init(ulong seed, ulong subsequence, ulong offset,
                                   philox4x32_state_t* state) {
  state->stat = 0;
  state->key = (uint2)((uint)seed, (uint)(seed >> 32));
  state->ctr =
      (uint4)((uint)offset, (uint)(offset >> 32), (uint)subsequence, (uint)(subsequence >> 32));
  state->ctr = philox4x32_10(state->ctr, state->key);
  state->boxmuller_flag = RAND_EXTRA_FLAG_NONE;
  state->boxmuller_extra = 0.0f;
}

static inline void rand_init(ulong seed, ulong subsequence, ulong offset,
                             philox4x32_state_t* state) {
  philox4x32_init(seed, subsequence, offset, state);
}

static inline uint rand(philox4x32_state_t* state) {
  uint word;
  switch (state->stat) {
    case 1:
      word = state->ctr.y;
      break;
    case 2:
      word = state->ctr.z;
      break;
    case 3:
      word = state->ctr.w;
      break;
    default:
      word = state->ctr.x;
      break;
  }
  if (++state->stat >= 4) {
    state->ctr = philox4x32_10(state->ctr, state->key);
    state->stat = 0;
  }
  return word;
}

static inline uint4 rand4(philox4x32_state_t* state) {
  uint4 old = state->ctr;
  uint4 next = philox4x32_10(old, state->key);
  state->ctr = next;
  switch (state->stat) {
    case 1:
      return (uint4)(old.y, old.z, old.w, next.x);
    case 2:
      return (uint4)(old.z, old.w, next.x, next.y);
    case 3:
      return (uint4)(old.w, next.x, next.y, next.z);
    default:
      return old;
  }
}

// word * 2^-32 + 2^-33 lies in (0, 1] in exact arithmetic, but the largest words round to 1.0 in
// float; those are kept just below 1 so that a uniform value is strictly inside (0, 1).
static inline float rand_word_to_uniform(uint word) {
  return fmin((float)word * RAND_2POW32_INV + RAND_2POW32_INV / 2.0f, RAND_UNIFORM_MAX);
}

static inline float rand_uniform(philox4x32_state_t* state) {
  return rand_word_to_uniform(rand(state));
}

static inline float4 rand_uniform4(philox4x32_state_t* state) {
  uint4 words = rand4(state);
  return (float4)(rand_word_to_uniform(words.x), rand_word_to_uniform(words.y),
                  rand_word_to_uniform(words.z), rand_word_to_uniform(words.w));
}

// from + (to - from) * u can still round up to `to`; it stays below, as u stays below 1.
static inline float rand_uniform_range(philox4x32_state_t* state, float from, float to) {
  float value = from + (to - from) * rand_uniform(state);
  return value < to ? value : nextafter(to, from);
}

static inline float4 rand_uniform_range4(philox4x32_state_t* state, float from, float to) {
  float4 value = from + (to - from) * rand_uniform4(state);
  return select((float4)(nextafter(to, from)), value, value < (float4)(to));
}

static inline float2 rand_box_muller_impl(uint x, uint y) {
  float u = (float)x * RAND_2POW32_INV + RAND_2POW32_INV / 2.0f;
  float v = (float)y * RAND_2POW32_INV_2PI + RAND_2POW32_INV_2PI / 2.0f;
  float s = sqrt(-2.0f * log(u));
  return (float2)(sin(v) * s, cos(v) * s);
}

static inline float rand_normal(philox4x32_state_t* state) {
  if (state->boxmuller_flag != RAND_EXTRA_FLAG_NORMAL) {
    uint x = rand(state);
    uint y = rand(state);
    float2 pair = rand_box_muller_impl(x, y);
    state->boxmuller_extra = pair.y;
    state->boxmuller_flag = RAND_EXTRA_FLAG_NORMAL;
    return pair.x;
  }
  state->boxmuller_flag = RAND_EXTRA_FLAG_NONE;
  return state->boxmuller_extra;
}

static inline float4 rand_normal4(philox4x32_state_t* state) {
  uint4 words = rand4(state);
  float2 first = rand_box_muller_impl(words.x, words.y);
  float2 second = rand_box_muller_impl(words.z, words.w);
  return (float4)(first.x, first.y, second.x, second.y);
}

static inline float rand_log_normal(philox4x32_state_t* state, float mean, float stddev) {
  if (state->boxmuller_flag != RAND_EXTRA_FLAG_LOG_NORMAL) {
    uint x = rand(state);
    uint y = rand(state);
    float2 pair = rand_box_muller_impl(x, y);
    state->boxmuller_extra = exp(mean + stddev * pair.y);
    state->boxmuller_flag = RAND_EXTRA_FLAG_LOG_NORMAL;
    return exp(mean + stddev * pair.x);
  }
  state->boxmuller_flag = RAND_EXTRA_FLAG_NONE;
  return state->boxmuller_extra;
}

static inline float4 rand_log_normal4(philox4x32_state_t* state, float mean, float stddev) {
  return exp(mean + stddev * rand_normal4(state));
}

#ifdef DOUBLE_DRAWS
// Double draws take 53 random bits from two words each, as many as a double holds: four uniform
// values per two blocks, k * 2^-53 for k below 2^53, so in [0, 1).
#ifdef cl_khr_fp64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#endif

static inline double rand_words_to_double(uint high, uint low) {
  return (double)(((((ulong)high) << 32) | low) >> 11) * 0x1.0p-53;
}

static inline double4 rand_uniform_double4(philox4x32_state_t* state) {
  const uint4 a = rand4(state);
  const uint4 b = rand4(state);
  return (double4)(rand_words_to_double(a.x, a.y), rand_words_to_double(a.z, a.w),
                   rand_words_to_double(b.x, b.y), rand_words_to_double(b.z, b.w));
}

// Box-Muller on two uniform values; 1 - u lies in (0, 1], so the logarithm stays finite.
static inline double2 rand_box_muller_double(double u, double v) {
  const double s = sqrt(-2.0 * log(1.0 - u));
  const double t = 0x1.921fb54442d18p+2 * v;
  return (double2)(sin(t) * s, cos(t) * s);
}

static inline double4 rand_normal_double4(philox4x32_state_t* state) {
  const double4 u = rand_uniform_double4(state);
  return (double4)(rand_box_muller_double(u.x, u.y), rand_box_muller_double(u.z, u.w));
}
#endif

#endif  // __MIRA_CL_RANDOM_H__
