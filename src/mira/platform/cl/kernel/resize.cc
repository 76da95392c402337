/*
 * Configures device kernels that resample the trailing axes of a tensor. Verify pins down the
 * rank, the modes and the relation between input extents, scales and output extents, and Compile
 * relies on that when it branches on rank to a 1D, 2D or 3D setup. The three setups share a
 * pattern: fold the leading axes into one plane axis, choose build options, make the unit, then
 * bind two views, the coordinate steps and some extents. Step holds the coordinate arithmetic on
 * the host, so the kernels receive ready factors.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/nn/pooling.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/pooling_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Resizes the trailing axis of a rank-3 tensor, the trailing two of a rank-4 tensor (nearest,
// bilinear or bicubic) or the trailing three of a rank-5 tensor (nearest), one work item per
// output element.
class ResizeKernel : public KernelImpl {
 public:
  ResizeKernel(const ResizeOption& option, const TensorOption& input_option, const Buffer& input,
               const TensorOption& output_option, Buffer& output)
      : KernelImpl("Resize"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  bool Verify() const override {
    ErrorOnInvalidTensor<false>(input_option_, input_, "resize/x");
    ErrorOnInvalidTensor<false>(output_option_, output_, "resize/y");
    CheckMovementOperand(input_option_, input_, "resize/x");
    CheckMovementOperand(output_option_, output_, "resize/y");
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("resize x and y tensor data type must be the same!");
    }
    const int32_t mode = option_.mode_;
    const int32_t transform = option_.coordinate_transform_mode_;
    // These are range tests, so they depend on the enumerators of each kind keeping their order,
    // with the first and last named here at the ends.
    if (mode < ResizeOption::kNearest || mode > ResizeOption::kBilinear ||
        transform < ResizeOption::kHalfPixel || transform > ResizeOption::kAsymmetric) {
      throw std::runtime_error(
          MakeMessage("resize modes ", mode, " and ", transform, " are not supported"));
    }
    if (mode == ResizeOption::kNearest && transform != ResizeOption::kAsymmetric) {
      throw std::runtime_error("resize nearest neighbor only support kAsymmetric!");
    }
    const std::vector<float>& scales = option_.scales_;
    const Shape& in = input_option_.shape_;
    const Shape& out = output_option_.shape_;
    const int n = static_cast<int>(scales.size());
    // Scales are matched to axes from the back. For scales {2, 3} and an input of {1, 1, 4, 5},
    // the 3 goes with width 5 and the 2 with height 4, which calls for an output of {1, 1, 8, 15}.
    // The break keeps surplus scales from indexing past either rank; their number is checked
    // further down.
    for (int k = 0; k < n; ++k) {
      const int axis = -1 - k;
      if (axis < -static_cast<int>(in.ndim()) || axis < -static_cast<int>(out.ndim())) break;
      const float scale = scales[n - 1 - k];
      // This has to precede the cast below, because converting a NaN or an infinity to an integer
      // is undefined.
      if (!std::isfinite(scale) || scale <= 0) {
        throw std::runtime_error(MakeMessage("resize scales must be positive, got ", scale));
      }
      // The expected extent is truncated, not rounded: 5 scaled by 1.5 gives 7.5 and therefore 7.
      // The product is taken in float, so a caller must compute its output extent the same way.
      if (out[axis] != static_cast<int64_t>(static_cast<float>(in[axis]) * scale)) {
        throw std::runtime_error("output size is incorrect!");
      }
    }
    const size_t rank = in.ndim();
    if (rank == 3 || rank == 5) {
      if (mode != ResizeOption::kNearest) {
        throw std::runtime_error("resize 1d/3d interpolation mode must be nearest neighbor!");
      }
    } else if (rank != 4) {
      throw std::runtime_error("resize only support resize 1d/2d/3d!");
    }
    // The device addresses both operands by the output's leading extents and reads the input
    // by the resized extents alone.
    const size_t resized = rank - 2;
    if (out.ndim() != rank) {
      throw std::runtime_error(MakeMessage("resize x ", in, " and y ", out, " differ in rank"));
    }
    // The rank is 3, 4 or 5 by now, so the subtraction above cannot wrap and yields 1, 2 or 3. An
    // empty list is allowed and leaves the steps to the extents; otherwise Step indexes the list
    // by rank and needs exactly this many entries.
    if (!scales.empty() && scales.size() != resized) {
      throw std::runtime_error(MakeMessage("resize scales_ must hold ", resized,
                                           " entries for a rank ", rank, " input, got ",
                                           scales.size()));
    }
    if (LeadingPlanes(input_option_, resized) != LeadingPlanes(output_option_, resized)) {
      throw std::runtime_error(
          MakeMessage("resize x ", in, " and y ", out, " differ in their leading extents"));
    }
    return true;
  }

  // Depends on Verify having limited the rank to 3, 4 or 5, as whatever is not 5 or 3 goes to the
  // 2D setup.
  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, output_option_.data_type_, "resize/y");
    const size_t rank = input_option_.shape_.ndim();
    if (rank == 5) {
      CompileResize3D(session);
    } else if (rank == 3) {
      CompileResize1D(session);
    } else {
      CompileResize2D(session);
    }
  }

 private:
  // The input step per output step along the axis `from_end` from the last (0 = width).
  float Step(size_t from_end) const {
    const size_t rank = input_option_.shape_.ndim();
    const int axis = -1 - static_cast<int>(from_end);
    const float in = static_cast<float>(input_option_.shape_[axis]);
    const float out = static_cast<float>(output_option_.shape_[axis]);
    const int32_t transform = option_.coordinate_transform_mode_;
    // With aligned corners the distance between first and last element is what gets divided, so 4
    // elements resized to 7 give 3 / 6 = 0.5 instead of 4 / 7. A single output element keeps the
    // subtraction off, which would otherwise divide by zero.
    const float e = transform == ResizeOption::kAlignCorners && out >= 2 ? 1.0f : 0.0f;
    float step = (in - e) / (out - e);
    if (transform == ResizeOption::kPytorchHalfPixel && out == 1) step = 1.0f;
    // A given scale takes precedence over the extents because the output extent was truncated. For
    // 5 scaled by 1.5 to 7, the step is 1 / 1.5, about 0.667, and not 5 / 7, about 0.714. Aligned
    // corners keep the step from the extents. In rank 4, from_end 0 reads scales_[1] and from_end
    // 1 reads scales_[0].
    if (transform != ResizeOption::kAlignCorners && !option_.scales_.empty()) {
      step = 1.0f / option_.scales_[rank - 3 - from_end];
    }
    return step;
  }

  std::shared_ptr<KernelUnit> MakeUnit(std::shared_ptr<SessionImpl> session,
                                       const BuildOption& options, const std::string& function) {
    return MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                         {"common.h", "resize.cl"}, options, function);
  }

  // Source first, destination second, the order in which the three setups bind them. Both use the
  // output's type, which Verify has matched to the input's.
  std::vector<ClTensor> Views(const Shape& src, const Shape& dst) const {
    const DataType type = output_option_.data_type_;
    return {ClTensor(src, type, input_, {1}, 0, true), ClTensor(dst, type, output_, {1}, 0, true)};
  }

  void CompileResize1D(std::shared_ptr<SessionImpl> session) {
    Shape src = input_option_.shape_;
    Shape dst = output_option_.shape_;
    // The leading axes collapse into one, so {2, 3, 8} becomes {6, 8}. The argument reads src[-1]
    // before the shape is changed.
    src.Reshape_({-1, src[-1]});
    dst.Reshape_({-1, dst[-1]});
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddOption("-DRESIZE_1D");
    std::shared_ptr<KernelUnit> unit = MakeUnit(session, options, "resize1d");
    unit->SetArgs(Views(src, dst), Step(0), static_cast<int32_t>(src[1]),
                  static_cast<int32_t>(dst[1]));
    // Ranges are given innermost axis first: width, then planes.
    unit->SetGuardedGlobal(static_cast<size_t>(dst[1]), static_cast<size_t>(dst[0]));
  }

  void CompileResize2D(std::shared_ptr<SessionImpl> session) {
    Shape src = input_option_.shape_;
    Shape dst = output_option_.shape_;
    src.Reshape_({-1, src[-2], src[-1]});
    dst.Reshape_({-1, dst[-2], dst[-1]});
    const int32_t mode = option_.mode_;
    const int32_t transform = option_.coordinate_transform_mode_;
    BuildOption options;
    // One interpolation define is set per build. Both half-pixel transforms build the same kernel;
    // they differ on the host, where Step returns 1 for an output extent of one when no scales are
    // given.
    options.AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddOptionIf(mode == ResizeOption::kNearest, "-DRESIZE2D_NEAREST_NEIGHTBOUR")
        .AddOptionIf(mode == ResizeOption::kBicubic, "-DRESIZE2D_BICUBIC")
        .AddOptionIf(mode == ResizeOption::kBilinear, "-DRESIZE2D_BILINEAR")
        .AddOptionIf(transform == ResizeOption::kHalfPixel ||
                         transform == ResizeOption::kPytorchHalfPixel,
                     "-DHALF_PIXEL")
        .AddOptionIf(transform == ResizeOption::kAlignCorners, "-DALIGN_CORNERS")
        .AddOptionIf(transform == ResizeOption::kAsymmetric, "-DASYMMETRIC");
    std::shared_ptr<KernelUnit> unit = MakeUnit(session, options, "resize2d");
    const float a = option_.cubic_coeff_;
    // The values a + 2 and a + 3 are the factors of the cubic convolution weight (a + 2)|x|^3 - (a
    // + 3)|x|^2 + 1 for |x| up to 1, computed once here; a = -0.75 gives 1.25 and 2.25. They are
    // bound in the other modes too, so the argument list stays the same. The source extents go in
    // as last valid indices, width before height.
    unit->SetArgs(Views(src, dst), Step(0), Step(1), a, a + 2.0f, a + 3.0f,
                  static_cast<int32_t>(src[2] - 1), static_cast<int32_t>(src[1] - 1),
                  static_cast<int32_t>(dst[2]));
    SetPlanesGlobal(*unit, dst);
  }

  void CompileResize3D(std::shared_ptr<SessionImpl> session) {
    Shape src = input_option_.shape_;
    Shape dst = output_option_.shape_;
    src.Reshape_({-1, src[-3], src[-2], src[-1]});
    dst.Reshape_({-1, dst[-3], dst[-2], dst[-1]});
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddOption("-DRESIZE_3D")
        .AddOptionIf(dst[0] == 1, "-DBATCH_ONE");
    std::shared_ptr<KernelUnit> unit = MakeUnit(session, options, "resize3d");
    // Steps and source extents run width, height, depth. The output depth is passed because the
    // last range dimension below mixes depth and plane.
    unit->SetArgs(Views(src, dst), Step(0), Step(1), Step(2), static_cast<int32_t>(dst[1]),
                  static_cast<int32_t>(src[3]), static_cast<int32_t>(src[2]),
                  static_cast<int32_t>(src[1]), static_cast<int32_t>(dst[3]));
    // Four axes have to fit three range dimensions, so depth and planes share the last one: 2
    // planes of depth 5 make 10 indices there.
    unit->SetGuardedGlobal(static_cast<size_t>(dst[3]), static_cast<size_t>(dst[2]),
                           static_cast<size_t>(dst[1] * dst[0]));
  }

  ResizeOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

namespace {

// Initializing this constant registers the creator under the name "Resize".
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Resize",
                        WrapKernelCreator<KernelImpl, ResizeKernel>(&Resize::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
