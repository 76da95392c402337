/*
 * Checks the front-end handles Session, Queue, Buffer, Tensor and EncodedCoef without a device. A
 * small in-process backend hands out fake buffers through a module's allocator, which shows what
 * the session passes down. The other tests use empty handles and null arguments, and expect a
 * refusal with a fixed text before any backend is reached. Where several things are wrong in one
 * call, the expected text also fixes which check comes first.
 */
#include "mira/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/expect_throw.h"
#include "mira/fake_buffer.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/module.h"
#include "mira/tensor.h"

namespace mira {
namespace {

using testing::ExpectThrowWith;

// A session backend whose allocator is looked up in a module, as the real backends do.
class ModuleSession : public ISessionImpl {
 public:
  // The wrapper's argument types must match what Session passes, here non-const lvalue references,
  // because the packed parameters are matched by type when Call runs. The lambda captures this;
  // that stays valid because module_, which owns the allocator, is a member and dies with the
  // session.
  ModuleSession() : module_("TEST") {
    using Alloc =
        std::function<Buffer(std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&)>;
    module_.AddAllocatorImpl(
        "MakeBuffer",
        std::make_unique<FunctionWrapper<Buffer, std::shared_ptr<ISessionImpl>&, MemoryFlags&,
                                         long&, void*&>>(
            "MakeBuffer", Alloc([this](std::shared_ptr<ISessionImpl>& s, MemoryFlags&, long& size,
                                       void*&) {
              // Notes who asked, then returns a fake buffer of the requested size. Flags and host
              // pointer are ignored, so tests cannot rely on initial contents.
              last_session = s.get();
              return testing::MakeFakeBuffer(size);
            })));
  }
  Queue MakeQueue() override { return Queue(); }
  Queue WrapQueue(void*) override { return Queue(); }
  Buffer WrapBuffer(void*) override { return Buffer(); }
  Buffer MakeBufferImpl(const std::string& name, FunctionParameters& params) override {
    // at() throws std::out_of_range for a name that was not registered, where the CPU backend has
    // a text of its own.
    return module_.allocators().at(name)->Call(params);
  }
  std::shared_ptr<EncodedCoef> EncodeCoefImpl(const std::string&, FunctionParameters&) override {
    return nullptr;
  }
  void SetRandomSeed(uint64_t, uint64_t) override {}
  bool GetInfo(PlatformInfo info, size_t, void* value, size_t*) const override {
    // The value pointer carries the type in question into the call. It is read only for
    // kSupportDataType, as the && stops first for other kinds of query, whose value may not be a
    // DataType.
    return info == PlatformInfo::kSupportDataType &&
           *static_cast<DataType*>(value) != DataType::kBool;
  }

  // A plain observer for comparing addresses; it owns nothing.
  ISessionImpl* last_session = nullptr;

 private:
  Module<IKernelImpl> module_;
};

// Names are matched by case, so "OpenCL" is unknown although "opencl" is a platform. In the second
// call both pointers are null as well, yet the text is about the platform, so that check comes
// first.
TEST(Session, ChoosesTheBackendByExactPlatformName) {
  ExpectThrowWith<std::invalid_argument>([] { Session("OpenCL", 0); },
                                         "Unsupport platform \"OpenCL\"");
  ExpectThrowWith<std::invalid_argument>(
      [] { Session("cpu", nullptr, nullptr); },
      "Only support create session from ctx and device for opencl platform, got cpu");
}

TEST(Session, MakeBufferAndMakeTensorGoThroughTheAllocator) {
  // Kept under its concrete type so that last_session can be read while the Session shares
  // ownership of the same object.
  auto impl = std::make_shared<ModuleSession>();
  Session session(impl);
  Buffer b = session.MakeBuffer(kReadWrite, 64, nullptr);
  EXPECT_EQ(b.size(), 64);
  // The session hands its own implementation to the allocator as the first argument.
  EXPECT_EQ(impl->last_session, impl.get());
  // 2 * 3 floats of 4 bytes make the 24 bytes of storage.
  Tensor t = session.MakeTensor({2, 3}, DataType::kFloat, kDefault, nullptr);
  EXPECT_EQ(t.storage().size(), 24);
  EXPECT_EQ(t.storage_offset(), 0);
  EXPECT_TRUE(t.is_contiguous());
  ExpectThrowWith<std::runtime_error>(
      [&] { session.MakeTensor({2, 0}, DataType::kFloat, kDefault, nullptr); },
      "Make tensor fail with size [2, 0] and dtype DataType::kFloat");
  // A shape without dimensions counts zero elements, so it fails in the same way as [2, 0] and is
  // not taken for a scalar.
  EXPECT_THROW(session.MakeTensor({}, DataType::kFloat, kDefault, nullptr), std::runtime_error);
  ExpectThrowWith<std::invalid_argument>(
      [&] { session.MakeTensor({4}, DataType::kUnknown, kDefault, nullptr); },
      "Str unsupport data type: -1");
  // Both answers come from GetInfo above, which says yes to every type but kBool.
  EXPECT_TRUE(session.SupportType(DataType::kFloat));
  EXPECT_FALSE(session.SupportType(DataType::kBool));
}

TEST(Buffer, ViewsAndEmptyHandles) {
  Buffer b = testing::MakeFakeBuffer(64);
  Buffer v = b.View(16, 32, kReadWrite);
  EXPECT_EQ(v.size(), 16);
  // View takes size before offset, so this is 16 bytes starting 32 bytes in.
  EXPECT_EQ(static_cast<char*>(v.UnsafeGetPtr()) - static_cast<char*>(b.UnsafeGetPtr()), 32);
  EXPECT_TRUE(Buffer().IsEmpty());
  // Equality is about the object behind the handle: a copy of the handle is equal, while a view
  // into the same memory is not.
  EXPECT_EQ(b, Buffer(b));
  EXPECT_NE(b, v);
  EXPECT_THROW(Buffer().size(), std::invalid_argument);
}

// With both arguments null the destination is the one reported. The queue is empty too, so the
// null checks also come before the one for an empty queue; the next test passes valid arguments to
// get past them.
TEST(Queue, CopiesCheckDestinationBeforeSource) {
  Queue q;  // the checks come before the backend is touched
  char host[4];
  ExpectThrowWith<std::invalid_argument>(
      [&] { q.CopyDeviceToDevice(Buffer(), Buffer(), 4); },
      "Copy device to device fail, unexpected null dest buffer!");
  ExpectThrowWith<std::invalid_argument>(
      [&] { q.CopyDeviceToDevice(testing::MakeFakeBuffer(4), Buffer(), 4); },
      "Copy device to device fail, unexpected null src buffer!");
  ExpectThrowWith<std::invalid_argument>([&] { q.CopyDeviceToHost(nullptr, Buffer(), 4); },
                                         "Copy device to host fail, unexpected null dest buffer!");
  ExpectThrowWith<std::invalid_argument>([&] { q.CopyDeviceToHost(host, Buffer(), 4); },
                                         "Copy device to host fail, unexpected null src buffer!");
  ExpectThrowWith<std::invalid_argument>([&] { q.CopyHostToDevice(Buffer(), nullptr, 4); },
                                         "Copy host to device fail, unexpected null dest buffer!");
  ExpectThrowWith<std::invalid_argument>(
      [&] { q.CopyHostToDevice(testing::MakeFakeBuffer(4), nullptr, 4); },
      "Copy host to device fail, unexpected null src buffer!");
}

// Every call on an empty handle is refused in words, before anything is dereferenced.
TEST(EmptyHandles, RefuseEveryCall) {
  Queue q;
  // A real buffer and host array, so that the empty queue is the one thing left to refuse.
  Buffer b = testing::MakeFakeBuffer(4);
  char host[4] = {};
  // Enqueue also gets an empty kernel here, and the text still names the queue, so the queue is
  // checked first. Submit has a text of its own because it fails while creating the kernel, before
  // anything is enqueued.
  const std::vector<std::pair<std::function<void()>, std::string>> queue_calls = {
      {[&] { q.Wait(); }, "Wait fail, the queue is empty!"},
      {[&] { q.WaitFor({}); }, "WaitFor fail, the queue is empty!"},
      {[&] { q.GetPlatform(); }, "GetPlatform fail, the queue is empty!"},
      {[&] { q.Enqueue(Kernel()); }, "Enqueue fail, the queue is empty!"},
      {[&] { q.Enqueue(Kernel(), {}); }, "Enqueue fail, the queue is empty!"},
      {[&] { q.CopyDeviceToHost(host, b, 4); }, "Copy device to host fail, the queue is empty!"},
      {[&] { q.CopyHostToDevice(b, host, 4); }, "Copy host to device fail, the queue is empty!"},
      {[&] { q.CopyDeviceToDevice(b, b, 4); }, "Copy device to device fail, the queue is empty!"},
      {[&] { q.FillBuffer(b, host, 1, 0, 4); }, "Fill buffer fail, the queue is empty!"},
      {[&] {
         const TensorOption f1(Shape({1}), DataType::kFloat);
         q.Submit<Unary>(UnaryOption(UnaryOption::kExp), f1, b, f1, b);
       },
       "Create kernel Unary fail, queue is empty."},
  };
  // The expected text also serves as the trace, which tells the rows apart in a failure.
  for (const auto& [call, message] : queue_calls) {
    SCOPED_TRACE(message);
    ExpectThrowWith<std::invalid_argument>(call, message);
  }

  Session s{std::shared_ptr<ISessionImpl>()};
  // The MakeTensor row expects the MakeBuffer text, since a tensor gets its storage through that
  // call.
  const std::vector<std::pair<std::function<void()>, std::string>> session_calls = {
      {[&] { s.MakeQueue(); }, "MakeQueue fail, the session is empty!"},
      {[&] { s.MakeBuffer(kDefault, 4, nullptr); }, "MakeBuffer fail, the session is empty!"},
      {[&] { s.MakeTensor({1}, DataType::kFloat, kDefault, nullptr); },
       "MakeBuffer fail, the session is empty!"},
      {[&] { s.WrapBuffer(nullptr); }, "WrapBuffer fail, the session is empty!"},
      {[&] { s.WrapQueue(nullptr); }, "WrapQueue fail, the session is empty!"},
      {[&] { s.SetRandomSeed(1, 0); }, "SetRandomSeed fail, the session is empty!"},
      {[&] { s.SupportType(DataType::kFloat); }, "SupportType fail, the session is empty!"},
  };
  for (const auto& [call, message] : session_calls) {
    SCOPED_TRACE(message);
    ExpectThrowWith<std::invalid_argument>(call, message);
  }

  Tensor t;
  // defined() is the query that has to answer on an empty tensor instead of throwing.
  EXPECT_FALSE(t.defined());
  // All rows share one text, so emptiness must be checked before the arguments are judged.
  const std::vector<std::function<void()>> tensor_calls = {
      [&] { t.option(); },         [&] { t.storage(); },        [&] { t.storage_offset(); },
      [&] { t.is_contiguous(); },  [&] { t.size(0); },          [&] { t.strides_in_bytes(); },
      [&] { t.Reshape({1}); },     [&] { t.Transpose({0}); },   [&] { t.Split({1}, 0); },
      [&] { t.BroadcastTo({1}); }, [&] { t.Slice({0}, {1}); },
  };
  for (size_t i = 0; i < tensor_calls.size(); ++i) {
    // The rows have no names, so the trace is the index, counted from 0 along each line of the
    // table: 3 is is_contiguous().
    SCOPED_TRACE(i);
    ExpectThrowWith<std::invalid_argument>(tensor_calls[i],
                                           "Tensor access fail, the tensor is empty!");
  }
}

TEST(EncodedCoef, RefusesZeroBytes) {
  // The size is checked before the null source pointer could be read.
  ExpectThrowWith<std::invalid_argument>([] { EncodedCoef("x", nullptr, 0, 0); },
                                         "Create encoded coef fail, size is 0.");
  const char src[3] = {1, 2, 3};
  EncodedCoef c("x", src, 3, 9);
  // data_ is a vector holding exactly the three source bytes; the last argument, 9, does not
  // affect it.
  EXPECT_EQ(c.data_, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace mira
