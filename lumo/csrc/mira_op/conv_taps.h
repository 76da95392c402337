#pragma once

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// The windows of a convolution that reach into its padding. Along one axis the outputs fall into
// runs whose windows keep the same taps inside the image; a run is then a convolution without
// padding of a cropped image and kernel. The CPU never multiplies a padding zero (an infinite
// weight or gradient times that zero would be NaN), and neither do the convolutions built on
// these runs.
namespace at_mira {
namespace op {
namespace conv_taps {

struct Run {
  int64_t first;  // the run's first output
  int64_t count;  // its outputs
  int64_t tap;    // the first tap inside the image
  int64_t taps;   // the taps inside the image; 0 when every tap is in the padding
  int64_t start;  // the image position of the first output's first tap inside the image
};

// Outputs `outputs` of windows of `kernel` taps, `stride`, `padding` and `dilation` over `size`
// image positions.
inline std::vector<Run> Runs(int64_t outputs, int64_t size, int64_t kernel, int64_t stride,
                             int64_t padding, int64_t dilation) {
  std::vector<Run> runs;
  for (int64_t o = 0; o < outputs; ++o) {
    const int64_t base = o * stride - padding;  // where tap 0 reads
    int64_t lo = base >= 0 ? 0 : (-base + dilation - 1) / dilation;
    int64_t hi = base > size - 1 ? -1 : std::min(kernel - 1, (size - 1 - base) / dilation);
    if (lo > hi) {
      lo = 0;
      hi = -1;
    }
    const int64_t taps = hi - lo + 1;
    if (!runs.empty() && runs.back().tap == lo && runs.back().taps == taps) {
      ++runs.back().count;
      continue;
    }
    runs.push_back({o, 1, lo, taps, base + lo * dilation});
  }
  return runs;
}

// Every window of one run whole inside the image: no padding to skip.
inline bool Whole(const std::vector<Run>& runs, int64_t kernel) {
  return runs.size() == 1 && runs[0].taps == kernel;
}

// The image positions along `dim` that the run's windows read, as a view: the rest of the image
// is kept when it holds no further window, so that an unpadded image is left as it is.
inline at::Tensor Crop(const at::Tensor& image, int64_t dim, const Run& run, int64_t stride,
                       int64_t dilation) {
  const int64_t extent = (run.count - 1) * stride + (run.taps - 1) * dilation + 1;
  return image.narrow(dim, run.start, std::min(image.size(dim) - run.start, extent + stride - 1));
}

}  // namespace conv_taps
}  // namespace op
}  // namespace at_mira
