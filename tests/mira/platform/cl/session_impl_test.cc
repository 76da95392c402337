/*
 * Checks how an OpenCL session is opened and what an open one reports and refuses. The first tests
 * set MIRA_DEVICE_TYPE and then call MakeSession or the Session constructor, so each ScopedEnv has
 * to stand before the calls that read the variable. The fixture tests read from a shared session,
 * and take one from NewSession() where they change its fields or count its queues. Refusals are
 * compared by exception type and message, so rewording a message in the library means changing it
 * here too.
 */
#include "mira/platform/cl/session_impl.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"
#include "common/scoped_env.h"
#include "mira/platform/backends.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/program.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/session.h"

namespace mira::cl {
namespace {

using mira::testing::ClSessionTest;
using mira::testing::ExpectThrowWith;
using mira::testing::ScopedEnv;

const char kNoGpu[] =
    "No OpenCL device of type gpu found (MIRA_DEVICE_TYPE is unset: gpu is the default; set "
    "MIRA_DEVICE_TYPE=cpu, accelerator or all to use another type).";
// The %s is filled in by BadTypeMessage, not by a printf call.
const char kBadType[] =
    "MIRA_DEVICE_TYPE=\"%s\" is not a device type; accepted values: gpu (the default), cpu, "
    "accelerator, all.";

// Puts the value into kBadType in place of the two characters "%s": "tpu" gives a message that
// starts MIRA_DEVICE_TYPE="tpu" is not a device type. The marker has to stay in kBadType, since
// replace throws when find returns npos.
std::string BadTypeMessage(const std::string& value) {
  std::string message = kBadType;
  return message.replace(message.find("%s"), 2, value);
}

// The machine's OpenCL platform is one CPU device (PoCL): only "cpu" and "all" find it. A type
// that finds no device is named in the refusal, with the variable that chooses it.
TEST(SessionDeviceType, SelectsTheDeviceTypeThatIndexSessionsOpen) {
  struct Case {
    // nullopt stands for a variable that is not set at all.
    std::optional<std::string> value;
    bool opens;
    // Expected from NoDeviceOfTypeMessage() in each case, also in those where a session opens.
    std::string no_device;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, kNoGpu},
      {"", false, kNoGpu},
      {"gpu", false,
       "No OpenCL device of type gpu found (MIRA_DEVICE_TYPE=gpu; set MIRA_DEVICE_TYPE=cpu, "
       "accelerator or all to use another type)."},
      {"accelerator", false,
       "No OpenCL device of type accelerator found (MIRA_DEVICE_TYPE=accelerator; set "
       "MIRA_DEVICE_TYPE=gpu, cpu or all to use another type)."},
      {"cpu", true,
       "No OpenCL device of type cpu found (MIRA_DEVICE_TYPE=cpu; set MIRA_DEVICE_TYPE=gpu, "
       "accelerator or all to use another type)."},
      {"all", true, "No OpenCL device found (MIRA_DEVICE_TYPE=all)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("MIRA_DEVICE_TYPE", c.value);
    // The message is asked for directly, so the wording for cpu and all is covered although
    // MakeSession(0) succeeds there.
    EXPECT_EQ(NoDeviceOfTypeMessage(), c.no_device);
    if (c.opens) {
      EXPECT_NE(MakeSession(0), nullptr);
    } else {
      // With no device of the chosen type, indices 0 and 1 get the same message about the type,
      // not the one about a device id outside the list.
      ExpectThrowWith<std::out_of_range>([] { MakeSession(0); }, c.no_device);
      ExpectThrowWith<std::out_of_range>([] { MakeSession(1); }, c.no_device);
    }
  }
}

TEST(SessionDeviceType, RefusesAnUnknownValueNamingTheVariable) {
  // The match is exact: "GPU" fails on its case and " all" on its leading space.
  for (const std::string value : {"GPU", "tpu", " all"}) {
    ScopedEnv env("MIRA_DEVICE_TYPE", value);
    ExpectThrowWith<std::invalid_argument>([] { GetDeviceTypeFromEnv(); }, BadTypeMessage(value));
    // Opening a session passes the same refusal on, instead of falling back to the default type.
    ExpectThrowWith<std::invalid_argument>([] { MakeSession(0); }, BadTypeMessage(value));
  }
}

TEST(SessionOpen, RefusesDeviceIndicesOutsideTheList) {
  // Has to agree with CL_DEVICE_TYPE_ALL below, so that both sides count the same devices.
  ScopedEnv env("MIRA_DEVICE_TYPE", "all");
  std::vector<::cl::Platform> platforms;
  ::cl::Platform::get(&platforms);
  std::vector<::cl::Device> devices;
  // Only the first platform is counted, as the default platform is the one opened by index. At
  // least one platform must be installed for front() to be valid.
  platforms.front().getDevices(CL_DEVICE_TYPE_ALL, &devices);
  const int count = static_cast<int>(devices.size());
  // count is the first index past the end: with one device, 0 is valid and 1 is refused. The
  // lowest int is written as a subtraction because 2147483648 does not fit an int, and the list
  // needs one element type.
  for (int index : {-1, -2147483647 - 1, count}) {
    ExpectThrowWith<std::out_of_range>([index] { MakeSession(index); },
                                       "Device id " + std::to_string(index) +
                                           " not found, valid device num is " +
                                           std::to_string(count) + ".");
  }
}

// A device index alone opens the default platform: the same device as "opencl" and that index,
// and the same refusals.
TEST(SessionOpen, DeviceIndexAloneOpensTheDefaultPlatform) {
  {
    // The inner block ends this setting before the variable is unset for the last check.
    ScopedEnv env("MIRA_DEVICE_TYPE", "all");
    Session by_index(0);
    auto impl = std::dynamic_pointer_cast<SessionImpl>(by_index.impl());
    // The cast yields null if the session has another implementation, so the test stops here
    // before impl is dereferenced.
    ASSERT_NE(impl, nullptr);
    Session by_name("opencl", 0);
    EXPECT_EQ(impl->device_(), std::static_pointer_cast<SessionImpl>(by_name.impl())->device_());
    const std::vector<int32_t> data = {7, -8, 9};
    // 12 bytes are the three int32 values. Reading them back through a queue shows that the
    // session opened by index alone can be worked with, not just made.
    Buffer buffer = by_index.MakeBuffer(kReadWrite, 12, const_cast<int32_t*>(data.data()));
    std::vector<int32_t> back(3);
    by_index.MakeQueue().CopyDeviceToHost(back.data(), buffer, 12);
    EXPECT_EQ(back, data);
    std::vector<::cl::Platform> platforms;
    ::cl::Platform::get(&platforms);
    std::vector<::cl::Device> devices;
    platforms.front().getDevices(CL_DEVICE_TYPE_ALL, &devices);
    const int count = static_cast<int>(devices.size());
    // The braces matter: Session(count); as a statement would declare a variable named count
    // instead of making a session.
    ExpectThrowWith<std::out_of_range>([count] { Session{count}; },
                                       "Device id " + std::to_string(count) +
                                           " not found, valid device num is " +
                                           std::to_string(count) + ".");
  }
  ScopedEnv env("MIRA_DEVICE_TYPE", std::nullopt);  // GPUs only: none here.
  ExpectThrowWith<std::out_of_range>([] { Session(0); }, kNoGpu);
}

TEST(SessionOpen, RefusesNullHandlesContextFirst) {
  // A borrowed handle: the shared session keeps owning the context, so it is not released here.
  cl_context context = mira::testing::ClSessionImpl()->context_();
  ExpectThrowWith<std::runtime_error>([] { MakeSession(nullptr, nullptr); },
                                      "Make CL session fail, ctx is NULL.");
  // With a valid context the check gets as far as the device. In the call before both are null,
  // and the context is the one reported.
  ExpectThrowWith<std::runtime_error>([context] { MakeSession(context, nullptr); },
                                      "Make CL session fail, device is NULL.");
}

using SessionImplTest = ClSessionTest;

TEST_F(SessionImplTest, ReadsTheDeviceFiguresAndStartsWithAZeroPhiloxState) {
  // The shared session and a new one must both match what the device itself answers.
  for (const std::shared_ptr<SessionImpl>& s : {session_impl(), NewSession()}) {
    cl_ulong local_mem = s->device_.getInfo<CL_DEVICE_LOCAL_MEM_SIZE>();
    EXPECT_EQ(s->platform_, "opencl");
    EXPECT_EQ(s->max_work_group_size_, s->device_.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>());
    EXPECT_EQ(s->max_compute_units_, s->device_.getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>());
    EXPECT_EQ(s->local_mem_size_, local_mem);
    EXPECT_EQ(s->usable_local_mem_size_, local_mem);
    EXPECT_GT(local_mem, 0u);
    EXPECT_EQ(s->bf16_supported_, s->dev_supports_extension("cl_kor_bhalf"));
    EXPECT_EQ(s->fp8_supported_, s->dev_supports_extension("cl_kor_fp8"));
    EXPECT_EQ(s->fp16_supported_, s->dev_supports_extension("cl_khr_fp16"));
    EXPECT_EQ(s->fp64_supported_, s->dev_supports_extension("cl_khr_fp64"));
  }
  // The zero start is checked on a new session only, since the shared one may have been seeded
  // already.
  std::shared_ptr<SessionImpl> fresh = NewSession();
  EXPECT_EQ(fresh->seed_, 0u);
  EXPECT_EQ(fresh->offset_, 0u);
  fresh->SetRandomSeed(42, 7);
  EXPECT_EQ(fresh->seed_, 42u);
  EXPECT_EQ(fresh->offset_, 7u);
}

// float64 is never narrowed: without cl_khr_fp64 a program on double is refused in words.
TEST_F(SessionImplTest, RefusesFloat64ProgramsWithoutTheExtension) {
  // A session of its own, because the flag overwritten next would otherwise stay changed for later
  // tests.
  std::shared_ptr<SessionImpl> s = NewSession();
  // Cleared by hand so that the refusal is also reached on devices that do have cl_khr_fp64.
  s->fp64_supported_ = false;
  BuildOption options;
  options.AddDefinition("DTYPE", "double");
  ExpectThrowWith<std::runtime_error>(
      [&] { ClSourceProgram(s, "probe", {"common.h"}, options); },
      "CL kernel probe works on float64 (double), which needs the device extension cl_khr_fp64; "
      "this device lacks it");
}

TEST_F(SessionImplTest, AnswersWhichDataTypesItSupports) {
  std::shared_ptr<SessionImpl> s = session_impl();
  struct Case {
    DataType type;
    bool supported;
  };
  // The integer types, half and float are expected on each device; double, bfloat and the two
  // float8 types follow the session's flags.
  const std::vector<Case> cases = {
      {DataType::kHalf, true},
      {DataType::kFloat, true},
      {DataType::kInt8, true},
      {DataType::kInt16, true},
      {DataType::kInt32, true},
      {DataType::kInt64, true},
      {DataType::kUInt8, true},
      {DataType::kUInt16, true},
      {DataType::kUInt32, true},
      {DataType::kUInt64, true},
      {DataType::kDouble, s->fp64_supported_},
      {DataType::kBool, false},
      {DataType::kUnknown, false},
      {static_cast<DataType>(15), false},
      {DataType::kBFloat, s->bf16_supported_},
      {DataType::kFloat8_e4m3fn, s->fp8_supported_},
      {DataType::kFloat8_e5m2, s->fp8_supported_},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session().SupportType(c.type), c.supported) << static_cast<int>(c.type);
  }
  EXPECT_FALSE(s->GetInfo(PlatformInfo::kNone, 0, nullptr, nullptr));
  DataType half = DataType::kHalf;
  // The size is checked against the value passed: 8 bytes is refused for a DataType.
  ExpectThrowWith<std::runtime_error>(
      [&] { s->GetInfo(PlatformInfo::kSupportDataType, 8, &half, nullptr); },
      "Get type info fail, value size error: 8");
  ExpectThrowWith<std::invalid_argument>(
      [&] { s->GetInfo(static_cast<PlatformInfo>(2), 4, &half, nullptr); },
      "GetInfo fail, unknonw platofrm info 2");
}

TEST_F(SessionImplTest, RefusesNullHandlesAndUnregisteredNames) {
  std::shared_ptr<SessionImpl> s = session_impl();
  ExpectThrowWith<std::runtime_error>([&] { s->WrapQueue(nullptr); },
                                      "WrapQueue fail, external queue is NULL.");
  ExpectThrowWith<std::runtime_error>([&] { s->WrapBuffer(nullptr); },
                                      "WrapBuffer fail, external buffer is NULL.");
  int weights = 0;
  ExpectThrowWith<std::runtime_error>([&] { s->EncodeCoef("EncodeNothing", weights); },
                                      "CL not support CoefEncoder: EncodeNothing");
  // The arguments are the same for both allocator names below. "MakeBuffers" fails and
  // "MakeBuffer" returns 16 bytes, so the name alone decides.
  std::shared_ptr<ISessionImpl> self = s;
  MemoryFlags flags = kReadWrite;
  long bytes = 16;
  void* host = nullptr;
  ExpectThrowWith<std::runtime_error>(
      [&] { s->MakeBuffer("MakeBuffers", self, flags, bytes, host); },
      "CL not support Allocator: MakeBuffers");
  EXPECT_EQ(s->MakeBuffer("MakeBuffer", self, flags, bytes, host).size(), 16);
}

TEST_F(SessionImplTest, KeepsTheQueuesItMakesAndRetainsWrappedOnes) {
  // A new session starts with no queues, which makes the exact counts below possible.
  std::shared_ptr<SessionImpl> s = NewSession();
  Queue first = s->MakeQueue();
  Queue second = s->MakeQueue();
  EXPECT_NE(first.impl(), second.impl());
  ASSERT_EQ(s->queues_.size(), 2u);
  EXPECT_EQ(s->queues_[0].impl(), first.impl());
  EXPECT_EQ(s->queues_[1].impl(), second.impl());

  cl_int status = CL_SUCCESS;
  // Made through the OpenCL API, so this test holds the first reference and has to release it.
  cl_command_queue outside =
      clCreateCommandQueueWithProperties(s->context_(), s->device_(), nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  {
    Queue a = s->WrapQueue(outside);
    Queue b = s->WrapQueue(outside);
    EXPECT_NE(a.impl(), b.impl());
    // Still the two from MakeQueue: wrapped queues are not added to the session's list.
    EXPECT_EQ(s->queues_.size(), 2u);
    cl_uint references = 0;
    clGetCommandQueueInfo(outside, CL_QUEUE_REFERENCE_COUNT, sizeof(references), &references,
                          nullptr);
    // Ours, one per wrapper, and one of the scratch pool that the wrappers share.
    EXPECT_EQ(references, 4u);
  }
  // Both wrappers are gone by now. The queue still answers, so they gave up only their own
  // references and left ours.
  EXPECT_EQ(clFinish(outside), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(outside), CL_SUCCESS);
}

}  // namespace
}  // namespace mira::cl
