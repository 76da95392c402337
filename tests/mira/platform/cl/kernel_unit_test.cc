/*
 * Checks how a KernelUnit binds host values to OpenCL kernel arguments, works out its global range
 * and shares kernel objects with other units. The kernels live in one source string that is
 * registered under a name, and TestKernel builds units from it by function name. A typical test
 * makes a unit, binds values, sets a range, enqueues the owning kernel and downloads the buffers
 * to compare them. Others stop before launch and read the unit's argument index, ranges or error
 * text directly. Units stay attached to the fixture's kernel, so Run must come after their
 * arguments and range are set.
 */
#include "mira/platform/cl/kernel_unit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"
#include "mira/buffer.h"
#include "mira/kernel.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/source_manager.h"

namespace mira::cl {
namespace {

using mira::testing::ExpectThrowWith;

// The kernel receives one value of every kind in a single binding call and writes back, as
// ulong, everything it got: the view fields, a value read through each view's handle, the
// numbers, a value passed through the local memory, and the Philox state.
constexpr char kEchoSource[] = R"CLC(
__kernel void echo(DECL_TENSOR3D(t), __global ulong* out, int i, float f, __local uint* scratch,
                   DECL_PHILOX_STATE(p), uint u, long l, DECL_TENSOR1D(v)) {
  out[0] = t_stride_x; out[1] = t_step_x; out[2] = t_stride_y; out[3] = t_step_y;
  out[4] = t_stride_z; out[5] = t_step_z; out[6] = t_first_element_offset;
  out[7] = *(__global uint*)(t_ptr + t_first_element_offset);
  out[8] = (ulong)(long)i;
  out[9] = as_uint(f);
  scratch[0] = 0xC0FFEEu;
  barrier(CLK_LOCAL_MEM_FENCE);
  out[10] = scratch[0];
  out[11] = p_seed; out[12] = p_offset;
  out[13] = u;
  out[14] = (ulong)l;
  out[15] = v_stride_x; out[16] = v_step_x; out[17] = v_first_element_offset;
  out[18] = *(__global uint*)(v_ptr + v_first_element_offset + v_stride_x);
}

// Leading local memory and a single buffer bound in calls of their own, then one more call.
__kernel void split(__local float* a, __local float* b, __global int* flag, DECL_TENSOR1D(x),
                    int n) {
  a[0] = 1.0f; b[0] = 2.0f;
  barrier(CLK_LOCAL_MEM_FENCE);
  __global int* data = (__global int*)(x_ptr + x_first_element_offset);
  data[0] = n + (int)(a[0] + b[0]);
  flag[0] = 1;
}

__kernel void add_to(__global const int* in, __global int* out, int add) {
  out[get_global_id(0)] = in[get_global_id(0)] + add;
}

__kernel void one_uint(uint a) {}
__kernel void int_then_pointer(int a, __global float* b) {}
)CLC";

// Makes units from the test program through the session's program path, and runs them.
class TestKernel : public KernelImpl {
 public:
  TestKernel() : KernelImpl("KernelUnitTest") {}
  bool Verify() const override { return true; }
  // Does nothing because Unit makes the units directly, before the kernel is enqueued.
  void Compile(std::shared_ptr<SessionImpl>) override {}

  // The two headers stand ahead of the test source, which uses DECL_ macros that it does not
  // define itself.
  std::shared_ptr<KernelUnit> Unit(const std::string& function) {
    return MakeSubKernel(mira::testing::ClSessionImpl(), "KernelUnitTest::test",
                         {"common.h", "random.h", kSourceName}, BuildOption(), function);
  }

  // Registration and Unit must use this same name, or the program's source would not be found.
  static constexpr char kSourceName[] = "kernel_unit_test.cl";
};

class KernelUnitTest : public mira::testing::ClSessionTest {
 protected:
  static void SetUpTestSuite() {
    // A function-local static is initialized once per process, so the source is not added again if
    // the suite is set up a second time, as under a repeated run.
    static bool registered = [] {
      SourceManager::singleton().AddClSource(TestKernel::kSourceName, kEchoSource);
      return true;
    }();
    (void)registered;
  }

  std::shared_ptr<KernelUnit> Unit(const std::string& function) { return kernel_->Unit(function); }

  // Enqueues every unit made so far, in order.
  void Run() { queue().Enqueue(Kernel(kernel_)); }

  // GoogleTest builds a new fixture for each test, so one test's units are never launched by
  // another test's Run.
  std::shared_ptr<TestKernel> kernel_ = std::make_shared<TestKernel>();
};

uint32_t Bits(float value) {
  uint32_t bits;
  // Copies the representation rather than converting the value, without breaking aliasing rules:
  // 1.0f gives 0x3F800000, not 1.
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

TEST_F(KernelUnitTest, EveryKindReachesTheKernelInOneCall) {
  std::vector<float> data(24);
  for (size_t k = 0; k < data.size(); ++k) data[k] = 0.5f + k;
  Buffer input = Upload(data);
  Buffer out = Upload(std::vector<uint64_t>(19, 0));
  // The 4-byte floats give strides 4, 16 and 48. The {4} applies to x alone, so the x step is 4 *
  // 4 = 16 while y and z step by their own strides. Byte offset 8 makes the kernel's first read
  // land on data[2].
  ClTensor t(Shape{2, 3, 4}, DataType::kFloat, input, {4}, 8, true);
  // A stride of 8 bytes skips every second float. With a step of 2 elements the x step is 16, and
  // reading one stride past offset 12 reaches byte 20, which is data[5].
  std::vector<long> every_other = {8};
  ClTensor v(Shape{5}, DataType::kFloat, input, {2}, 12, false, ArrayRef<long>(every_other));
  const int i = -7;
  const float f = 1e-12f;
  // The top bit is set, so widening to ulong in the kernel must add zeros. The negative int above
  // must be sign-extended instead, and the long below needs more than 32 bits.
  const unsigned int u = 0xFFFFFFF0u;
  const long l = -(long{1} << 40);
  const PhiloxState p{0x0123456789abcdefull, 0xfedcba9876543210ull};

  auto unit = Unit("echo");
  // One work-item is enough, and its barrier then has no other item to wait for.
  unit->SetArgs(t, out, i, f, LocalMemory{64}, p, u, l, v).SetGlobal({1}, {});
  // Nine host values, twenty OpenCL arguments.
  EXPECT_EQ(unit->arg_index_, 9u);
  Run();

  std::vector<uint64_t> got = Download<uint64_t>(out, 19);
  // Listed in the order of the kernel's out[0] to out[18], so a mismatch position names the value
  // that went wrong.
  std::vector<uint64_t> expected = {4,
                                    16,
                                    16,
                                    16,
                                    48,
                                    48,
                                    8,
                                    Bits(data[2]),
                                    static_cast<uint64_t>(int64_t{i}),
                                    Bits(f),
                                    0xC0FFEEu,
                                    p.seed,
                                    p.offset,
                                    u,
                                    static_cast<uint64_t>(l),
                                    8,
                                    16,
                                    12,
                                    Bits(data[5])};
  EXPECT_EQ(got, expected);
}

TEST_F(KernelUnitTest, RunningIndexCountsHostValuesAcrossCalls) {
  Buffer flag = Upload(std::vector<int32_t>{0});
  Buffer data = Upload(std::vector<int32_t>{0, 0, 0, 0});
  ClTensor x(Shape{2}, DataType::kInt32, data, {1}, 4, true);

  auto unit = Unit("split");
  unit->SetArgs(LocalMemory{16});
  unit->SetArgs(LocalMemory{16});
  unit->SetArg(flag);
  // The two local memories and the buffer each fill one OpenCL argument, so 3 is also the position
  // where the arguments of x begin.
  EXPECT_EQ(unit->arg_index_, 3u);
  // The view x spreads over four OpenCL arguments but adds one to the index, and 40 adds another,
  // giving 5.
  unit->SetArgs(x, 40).SetGlobal({1}, {1});
  EXPECT_EQ(unit->arg_index_, 5u);
  Run();
  EXPECT_EQ(Download<int32_t>(flag, 1), std::vector<int32_t>{1});
  // Byte offset 4 selects element 1, which receives 40 + 1 + 2 = 43. The zeros around it show that
  // the offset was respected.
  EXPECT_EQ(Download<int32_t>(data, 4), (std::vector<int32_t>{0, 43, 0, 0}));
}

// The program itself builds; the lookup of the function name fails, so the error appears while the
// unit is made and before anything is bound.
TEST_F(KernelUnitTest, MissingKernelFunctionIsNamed) {
  ExpectThrowWith<std::runtime_error>(
      [&] { Unit("nope"); }, "Create CL kernel nope program fail, reason: CL_INVALID_KERNEL_NAME");
}

// A failing value stops the call, leaves the running index where it was, and is reported with
// its own status.
TEST_F(KernelUnitTest, FailedBindingKeepsTheIndexAndNamesTheError) {
  Buffer buffer = Upload(std::vector<float>{0});
  auto unit = Unit("int_then_pointer");
  // The 5 fits the int parameter, but a 4-byte float is not the size of the memory object handle
  // that a __global pointer takes.
  ExpectThrowWith<std::runtime_error>([&] { unit->SetArgs(5, 3.0f); },
                                      "Set int_then_pointer kernel arguments fail, reason: "
                                      "CL_INVALID_ARG_SIZE");
  EXPECT_EQ(unit->arg_index_, 0u);
  // Since the index is still 0, the retry binds both parameters from the start.
  unit->SetArgs(5, buffer);
  EXPECT_EQ(unit->arg_index_, 2u);

  // A single buffer moves the index on even when it fails.
  auto single = Unit("one_uint");
  // A memory object handle is pointer-sized, 8 bytes on a 64-bit host, while the uint parameter
  // takes 4.
  EXPECT_THROW(single->SetArg(buffer), std::runtime_error);
  EXPECT_EQ(single->arg_index_, 1u);
}

// In a list of views the first view fails for its size (-51) and the second for its index
// (-49): a bitwise OR of the two would read as the index error alone.
TEST_F(KernelUnitTest, ListOfViewsReportsTheFirstFailingCode) {
  Buffer buffer = Upload(std::vector<float>(4));
  ClTensor view(Shape{4}, DataType::kFloat, buffer, {1}, 0, true);
  auto unit = Unit("one_uint");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // The low bytes of -51 and -49 are 11001101 and 11001111, so OR-ing them gives -49 and
        // hides the first failure.
        unit->SetArgs(std::vector<ClTensor>{view, view});
      },
      "Set one_uint kernel arguments fail, reason: CL_INVALID_ARG_SIZE");
  EXPECT_EQ(unit->arg_index_, 0u);

  // Calls the binding function directly, because the unit's own index does not show how far a
  // failed list advanced.
  unsigned int index = 0;
  EXPECT_EQ(SetKernelArg(unit->kernel_(), index, std::vector<ClTensor>{view, view}),
            CL_INVALID_ARG_SIZE);
  // The second view started one past the failed handle of the first.
  EXPECT_EQ(index, 2u);
  // The failed call moved the index, so it is reset before checking that an empty list succeeds
  // and leaves it alone.
  index = 0;
  EXPECT_EQ(SetKernelArg(unit->kernel_(), index, std::vector<ClTensor>{}), CL_SUCCESS);
  EXPECT_EQ(index, 0u);
}

TEST_F(KernelUnitTest, UnitWithoutKernelObjectBindsNothing) {
  auto unit = Unit("one_uint");
  unit->kernel_ = ::cl::Kernel();
  // With a real kernel object these values would overrun the single parameter of one_uint. No
  // exception and an index of 0 show that both binding calls return early on a null handle.
  unit->SetArgs(1, 2.0f, LocalMemory{0}).SetArg(Buffer());
  EXPECT_EQ(unit->arg_index_, 0u);
}

// Kernel objects pass from unit to unit: two live units never share one, a gone unit's object
// serves the next unit, and a launch keeps the values it was queued with when the object is
// bound again before the launch has run.
TEST_F(KernelUnitTest, KernelObjectsPassFromUnitToUnitAndLaunchesKeepTheirValues) {
  const Buffer in = Upload(std::vector<int32_t>{1, 2, 3, 4});
  std::vector<Buffer> outs;
  for (int i = 0; i < 3; ++i) outs.push_back(Upload(std::vector<int32_t>(4)));
  // The kernel and its unit are released when this lambda returns, which frees the kernel object
  // for the next launch.
  auto launch = [&](int out, int add) {
    auto kernel = std::make_shared<TestKernel>();
    std::shared_ptr<KernelUnit> unit = kernel->Unit("add_to");
    unit->SetArgs(in, outs[out], add).SetGlobal({4}, {});
    // A plain handle that owns nothing; it is taken while the unit is alive and later used just
    // for comparison.
    const cl_kernel object = unit->kernel_();
    queue().Enqueue(Kernel(kernel));
    return object;
  };
  auto held = std::make_shared<TestKernel>();
  // Stays alive through the whole test, so its kernel object must not be given to any of the
  // launches.
  std::shared_ptr<KernelUnit> held_unit = held->Unit("add_to");
  const cl_kernel first = launch(0, 10);
  EXPECT_NE(first, held_unit->kernel_());
  EXPECT_EQ(launch(1, 20), first);
  EXPECT_EQ(launch(2, 30), first);
  // Results are read after the third launch, so a rebinding that leaked into an earlier queued
  // launch would show the wrong addend or leave its buffer unwritten.
  EXPECT_EQ(Download<int32_t>(outs[0], 4), (std::vector<int32_t>{11, 12, 13, 14}));
  EXPECT_EQ(Download<int32_t>(outs[1], 4), (std::vector<int32_t>{21, 22, 23, 24}));
  EXPECT_EQ(Download<int32_t>(outs[2], 4), (std::vector<int32_t>{31, 32, 33, 34}));
}

TEST_F(KernelUnitTest, GlobalRangeFromSizesAndSteps) {
  // For the largest size, adding step - 1 before dividing would wrap: kMax + 3 becomes 2, and 2 /
  // 4 is 0 instead of 2^62.
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // Each range entry is size / step rounded up, as 10 / 4 gives 3. A missing step counts as 1 and
  // an unused dimension reads 1, except that no sizes at all give three zeros.
  struct Case {
    std::vector<size_t> sizes;
    std::vector<size_t> steps;
    std::vector<size_t> range;
    size_t dims;
  } cases[] = {
      {{10}, {4}, {3, 1, 1}, 1},
      {{7, 5, 2}, {4, 1, 1}, {2, 5, 2}, 3},
      {{8, 3}, {}, {8, 3, 1}, 2},
      {{8, 3}, {4}, {2, 3, 1}, 2},
      {{3}, {4}, {1, 1, 1}, 1},
      {{}, {}, {0, 0, 0}, 0},
      // Zero-element work: no division, whatever the step.
      {{0}, {4}, {0, 1, 1}, 1},
      {{0, 3}, {0}, {0, 3, 1}, 2},
      // The rounding up must not overflow.
      {{kMax}, {4}, {kMax / 4 + 1, 1, 1}, 1},
  };
  auto unit = Unit("one_uint");
  // Set beforehand to show that SetGlobal leaves the local range alone.
  unit->local_ = ::cl::NDRange(16);
  for (const Case& c : cases) {
    // One unit serves all the cases, so each call must fully replace the previous range, also when
    // it has fewer dimensions.
    unit->SetGlobal(c.sizes, c.steps);
    const size_t* got = unit->global_;
    EXPECT_EQ(std::vector<size_t>(got, got + 3), c.range) << ::testing::PrintToString(c.sizes);
    EXPECT_EQ(unit->global_.dimensions(), c.dims);
  }
  EXPECT_EQ(unit->local_.dimensions(), 1u);
  EXPECT_EQ(unit->local_[0], 16u);
}

TEST_F(KernelUnitTest, GlobalRangeErrorsLeaveTheRange) {
  auto unit = Unit("one_uint");
  // Gives a range of 6 / 2 = 3, which has to survive the four refused calls below.
  unit->SetGlobal({6}, {2});
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        unit->SetGlobal({5}, {1, 1});
      },
      "Invalid step size 2 > global size 1");
  // The step count is checked before the dimension count.
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        unit->SetGlobal({1, 1, 1, 1}, {1, 1, 1, 1, 1});
      },
      "Invalid step size 5 > global size 4");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // One step for four sizes passes the step count check, so the dimension limit is what
        // refuses this call.
        unit->SetGlobal({1, 1, 1, 1}, {1});
      },
      "CL don't support ndrange size greater than 3.");
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        // A zero step is refused here because the size is 8; the same step is accepted for a size
        // of 0.
        unit->SetGlobal({8, 2}, {0});
      },
      "Invalid step 0 for global size 8 at dimension 0");
  EXPECT_EQ(unit->global_.dimensions(), 1u);
  EXPECT_EQ(unit->global_[0], 3u);
}

TEST(VectorToNDRangeTest, UpToThreeSizes) {
  ::cl::NDRange empty = KernelUnit::VectorToNDRange({});
  EXPECT_EQ(empty.dimensions(), 0u);
  // An empty list leaves zeros, unlike the 1 that fills unused dimensions once a size is given.
  EXPECT_EQ(empty[0] + empty[1] + empty[2], 0u);
  ::cl::NDRange one = KernelUnit::VectorToNDRange({64});
  EXPECT_EQ(one.dimensions(), 1u);
  EXPECT_EQ(std::vector<size_t>(one.get(), one.get() + 3), (std::vector<size_t>{64, 1, 1}));
  ::cl::NDRange three = KernelUnit::VectorToNDRange({4, 5, 6});
  EXPECT_EQ(three.dimensions(), 3u);
  EXPECT_EQ(std::vector<size_t>(three.get(), three.get() + 3), (std::vector<size_t>{4, 5, 6}));
  ExpectThrowWith<std::runtime_error>(
      [] {
        KernelUnit::VectorToNDRange({1, 2, 3, 4});
      },
      "CL don't support ndrange size greater than 3.");
}

}  // namespace
}  // namespace mira::cl
