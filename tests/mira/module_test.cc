/*
 * Checks how a Module stores kernel creators and allocators by name and how a stored function is
 * called with a packed argument list. Register adds a creator for ProbeKernel, and Request packs
 * its arguments into FunctionParameters, looks the name up and calls it. The call succeeds only if
 * the packed types equal the registered ones, reference and const included. The signature texts
 * serve the error messages, and the last test pins their spelling.
 */
#include "mira/module.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/expect_throw.h"
#include "mira/fake_buffer.h"
#include "mira/session.h"
#include "mira/tensor.h"

namespace mira {
namespace testing {
// Outside the anonymous namespace so that its run-time name is predictable.
struct ProbeOption {
  int value_ = 0;
};
}  // namespace testing

namespace {

using testing::ExpectThrowWith;
using testing::ProbeOption;

class ProbeKernelBase : public IKernelImpl {
 public:
  const std::string& name() const override { return name_; }
  bool Verify() const override { return true; }
  std::string name_ = "probe";
};

// Writes through the non-const buffer reference it receives, to show the caller's object is used.
class ProbeKernel : public ProbeKernelBase {
 public:
  // Copies the option's value so that a test can see which option arrived, and empties the buffer
  // through the reference. Had the call passed a copy, the caller's buffer would stay as it was.
  ProbeKernel(const ProbeOption& option, const TensorOption&, Buffer& out) : value(option.value_) {
    out = Buffer();
  }
  int value;
};

using ProbeModule = Module<ProbeKernelBase>;
using Creator = std::function<std::shared_ptr<ProbeKernelBase>(const ProbeOption&,
                                                               const TensorOption&, Buffer&)>;

// Spells out the parameter types because these exact types become the signature that requests are
// compared with.
void Register(ProbeModule& m, const std::string& name) {
  RegisterKernelCreator<ProbeKernelBase>(
      m, name,
      Creator(MakeKernelCreator<ProbeKernelBase, ProbeKernel, const ProbeOption&,
                                const TensorOption&, Buffer&>()));
}

// Forwarding keeps the const and reference parts of each argument: a const Buffer lvalue is packed
// as const Buffer&, a plain one as Buffer&.
template <typename... Args>
std::shared_ptr<ProbeKernelBase> Request(ProbeModule& m, const std::string& name, Args&&... args) {
  FunctionParameters params(std::forward<Args>(args)...);
  // An unknown name throws std::out_of_range from at() before any signature is compared.
  return m.kernels().at(name)->Call(params);
}

TEST(Module, RegistersOnceAndChecksTheArgumentListExactly) {
  ProbeModule m("CL");
  Register(m, "Probe");
  // The refused second registration must not replace or add anything, which the size check below
  // confirms.
  ExpectThrowWith<std::runtime_error>([&] { Register(m, "Probe"); },
                                      "Duplicate registration of kernel \"Probe\" on platform CL");
  EXPECT_EQ(m.kernels().size(), 1u);
  // The same name is free in another module, so names are kept per module and not globally.
  ProbeModule cpu("CPU");
  EXPECT_NO_THROW(Register(cpu, "Probe"));

  const ProbeOption option{7};
  const TensorOption desc;
  // Starts out non-empty, so finding it empty later proves that the constructor wrote to this
  // object.
  Buffer out = testing::MakeFakeBuffer(4);
  auto kernel = Request(m, "Probe", option, desc, out);
  // The static cast relies on Register having bound the name to ProbeKernel.
  EXPECT_EQ(std::static_pointer_cast<ProbeKernel>(kernel)->value, 7);
  EXPECT_TRUE(out.IsEmpty());  // the creator received the caller's own buffer

  // The same object seen through a const reference, so constness is the only difference from the
  // call that succeeded.
  const Buffer& const_out = out;
  // ProbeOption shows up under its mangled run-time name, with each part preceded by its length,
  // as in 4mira.
  ExpectThrowWith<std::runtime_error>(
      [&] { Request(m, "Probe", option, desc, const_out); },
      "Kernel \"Probe\" Function signature mismatch: (const N4mira7testing11ProbeOptionE&, "
      "const TensorOption&, Buffer&) vs (const N4mira7testing11ProbeOptionE&, const TensorOption&, "
      "const Buffer&).");
  TensorOption extra;
  // One argument too many is refused as well, even though the first three match.
  EXPECT_THROW(Request(m, "Probe", option, desc, out, extra), std::runtime_error);
}

TEST(Module, ListAgainstSinglePairMismatchShowsEqualTexts) {
  ProbeModule m("CL");
  using ListCreator = std::function<std::shared_ptr<ProbeKernelBase>(const Buffer&)>;
  RegisterKernelCreator<ProbeKernelBase>(
      m, "One", ListCreator([](const Buffer&) { return std::make_shared<ProbeKernelBase>(); }));
  // The text of a vector of buffers is that of a single buffer, so the message shows two equal
  // lists. The call still fails because the types themselves are compared.
  const std::vector<Buffer> list;
  ExpectThrowWith<std::runtime_error>(
      [&] { Request(m, "One", list); },
      "Kernel \"One\" Function signature mismatch: (const Buffer&) vs (const Buffer&).");
}

TEST(Module, AllocatorsAreASeparateNameSpace) {
  ProbeModule m("CPU");
  // Takes the name MakeBuffer as a kernel first; adding an allocator of that name must not clash
  // with it.
  Register(m, "MakeBuffer");
  using Alloc = std::function<Buffer(std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&)>;
  auto alloc = std::make_unique<FunctionWrapper<Buffer, std::shared_ptr<ISessionImpl>&,
                                                MemoryFlags&, long&, void*&>>(
      "MakeBuffer",
      Alloc([](std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&) { return Buffer(); }));
  m.AddAllocatorImpl("MakeBuffer", std::move(alloc));
  // Has a different signature from the first allocator and is still a duplicate, because the name
  // alone is the key.
  auto again = std::make_unique<FunctionWrapper<Buffer, int&>>(
      "MakeBuffer", std::function<Buffer(int&)>([](int&) { return Buffer(); }));
  ExpectThrowWith<std::runtime_error>(
      [&] { m.AddAllocatorImpl("MakeBuffer", std::move(again)); },
      "Duplicate registration of allocator \"MakeBuffer\" on platform CPU");
  int wrong = 0;
  FunctionParameters params(wrong);
  // Allocators go through the same call check, so the message says Kernel here too.
  ExpectThrowWith<std::runtime_error>(
      [&] { m.allocators().at("MakeBuffer")->Call(params); },
      "Kernel \"MakeBuffer\" Function signature mismatch: (std::shared_ptr<ISessionImpl>&, "
      "MemoryFlags&, long&, void*&) vs (int&).");
}

TEST(TypeSignature, Texts) {
  // Named variables rather than temporaries, so that they are packed as non-const lvalue
  // references.
  std::shared_ptr<ISessionImpl> session;
  MemoryFlags flags = kDefault;
  long size = 4;
  void* host = nullptr;
  EXPECT_EQ(FunctionParameters(session, flags, size, host).pretty_signature(),
            "std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&");
  const std::vector<TensorOption> options;
  const TensorOption option;
  EXPECT_EQ(FunctionParameters(options).pretty_signature(),
            FunctionParameters(option).pretty_signature());
  EXPECT_EQ(TypeSignatureHelper::Str<const void*&>(), "const void*&");
  EXPECT_EQ(TypeSignatureHelper::Str<int&>(), "int&");
  EXPECT_EQ(TypeSignatureHelper::Str<EncodeCoefMode&>(), "EncodeCoefMode&");
  EXPECT_EQ(TypeSignatureHelper::Str<const Tensor&>(), "const Tensor&");
  EXPECT_EQ((TypeSignatureHelper::GetSignatures<const TensorOption&, Buffer&>(", ")),
            "const TensorOption&, Buffer&");
  // A single type gets no separator.
  EXPECT_EQ(TypeSignatureHelper::GetSignatures<Buffer&>(", "), "Buffer&");
}

}  // namespace
}  // namespace mira
