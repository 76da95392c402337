#pragma once

// Defines a Create overload from one line that lists its operands in order, so that the operand
// order written there is the order passed on. Only for the front-end's own .cc files.
//
//   MIRA_DEFINE_CREATE(Binary, "Binary", Opt(BinaryOption), In(input), In(other), Out(output))
//
// Opt(T): const T& option.  In(x): const TensorOption& x_option, const Buffer& x.
// Out(x): const TensorOption& x_option, Buffer& x.  List(x): const vectors x_options and xs.
// View(x): const Tensor& x.  OutList(x), OutView(x): the written forms of List and View.
// InApart(x): an input read across elements, which no output may be (see RequestOperands).
// InFor(x, w): an input that only the output w may be written over. ListApart(x): a list of
// inputs read across elements. OutHandle(x): an output taken as a const handle, as In(x).
// InApartRef(x): an input read across elements but taken as a writable handle, as Out(x).
// MIRA_DEFINE_CREATE_CHECKED adds a check called with every argument before the request.
// Every Create first refuses an empty queue, then every operand that the queue's backend cannot
// use or whose shape has a negative size, naming the operand. Once the kernel is made (and has
// refused what is wrong in its operands' shapes), an output that overlaps an input in a way the
// operator does not allow is refused (RequestOperands); nothing has run by then.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/kernel.h"
#include "mira/kernel/operand_check.h"
#include "mira/queue.h"
#include "mira/tensor_option.h"

namespace mira::detail {

// Asks the backend for the kernel; the arguments are passed on as the references they are.
template <typename... Args>
Kernel RequestKernel(const std::shared_ptr<IQueueImpl>& queue, const char* name, Args&... args) {
  return CheckedQueue(queue, name).CreateKernel(name, args...);
}

// The check of a Create that adds none of its own.
struct NoCheck {
  template <typename... Args>
  void operator()(const Args&...) const {}
};

}  // namespace mira::detail

// clang-format off
#define MIRA_CREATE_PARAM_Opt(T) const T& option
#define MIRA_CREATE_PARAM_In(x) const ::mira::TensorOption& x##_option, const ::mira::Buffer& x
#define MIRA_CREATE_PARAM_Out(x) const ::mira::TensorOption& x##_option, ::mira::Buffer& x
#define MIRA_CREATE_PARAM_List(x) \
  const std::vector<::mira::TensorOption>& x##_options, const std::vector<::mira::Buffer>& x##s
#define MIRA_CREATE_PARAM_View(x) const ::mira::Tensor& x
#define MIRA_CREATE_PARAM_InApart(x) MIRA_CREATE_PARAM_In(x)
#define MIRA_CREATE_PARAM_InFor(x, w) MIRA_CREATE_PARAM_In(x)
#define MIRA_CREATE_PARAM_ListApart(x) MIRA_CREATE_PARAM_List(x)
#define MIRA_CREATE_PARAM_OutHandle(x) MIRA_CREATE_PARAM_In(x)
#define MIRA_CREATE_PARAM_InApartRef(x) MIRA_CREATE_PARAM_Out(x)
#define MIRA_CREATE_PARAM_OutList(x) MIRA_CREATE_PARAM_List(x)
#define MIRA_CREATE_PARAM_OutView(x) MIRA_CREATE_PARAM_View(x)
// clang-format on

#define MIRA_CREATE_ARG_Opt(T) option
#define MIRA_CREATE_ARG_In(x) x##_option, x
#define MIRA_CREATE_ARG_Out(x) x##_option, x
#define MIRA_CREATE_ARG_List(x) x##_options, x##s
#define MIRA_CREATE_ARG_View(x) x
#define MIRA_CREATE_ARG_InApart(x) MIRA_CREATE_ARG_In(x)
#define MIRA_CREATE_ARG_InFor(x, w) MIRA_CREATE_ARG_In(x)
#define MIRA_CREATE_ARG_ListApart(x) MIRA_CREATE_ARG_List(x)
#define MIRA_CREATE_ARG_OutHandle(x) MIRA_CREATE_ARG_In(x)
#define MIRA_CREATE_ARG_InApartRef(x) MIRA_CREATE_ARG_Out(x)
#define MIRA_CREATE_ARG_OutList(x) MIRA_CREATE_ARG_List(x)
#define MIRA_CREATE_ARG_OutView(x) MIRA_CREATE_ARG_View(x)

#define MIRA_CREATE_CHECK_Opt(T) (void)0
#define MIRA_CREATE_CHECK_In(x) operands.In(#x, x##_option, x)
#define MIRA_CREATE_CHECK_InApart(x) operands.In(#x, x##_option, x, /*apart=*/true)
#define MIRA_CREATE_CHECK_InFor(x, w) operands.InFor(#x, #w, x##_option, x)
#define MIRA_CREATE_CHECK_ListApart(x) operands.In(#x, x##_options, x##s, /*apart=*/true)
#define MIRA_CREATE_CHECK_OutHandle(x) operands.Out(#x, x##_option, x)
#define MIRA_CREATE_CHECK_InApartRef(x) MIRA_CREATE_CHECK_InApart(x)
#define MIRA_CREATE_CHECK_Out(x) operands.Out(#x, x##_option, x)
#define MIRA_CREATE_CHECK_List(x) operands.In(#x, x##_options, x##s)
#define MIRA_CREATE_CHECK_OutList(x) operands.Out(#x, x##_options, x##s)
#define MIRA_CREATE_CHECK_View(x) operands.In(#x, x)
#define MIRA_CREATE_CHECK_OutView(x) operands.Out(#x, x)

#define MIRA_CREATE_PARAM(e) MIRA_CREATE_PARAM_##e
#define MIRA_CREATE_ARG(e) MIRA_CREATE_ARG_##e
#define MIRA_CREATE_CHECK(e) MIRA_CREATE_CHECK_##e

// Applies m to each of up to 32 elements, joined by commas.
#define MIRA_CREATE_CAT(a, b) MIRA_CREATE_CAT_I(a, b)
#define MIRA_CREATE_CAT_I(a, b) a##b
#define MIRA_CREATE_COUNT(...)                                                                     \
  MIRA_CREATE_COUNT_I(__VA_ARGS__, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, \
                      16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, )
#define MIRA_CREATE_COUNT_I(e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, \
                            e17, e18, e19, e20, e21, e22, e23, e24, e25, e26, e27, e28, e29, e30,  \
                            e31, e32, n, ...)                                                      \
  n
#define MIRA_CREATE_MAP(m, ...) \
  MIRA_CREATE_CAT(MIRA_CREATE_MAP_, MIRA_CREATE_COUNT(__VA_ARGS__))(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_1(m, e) m(e)
#define MIRA_CREATE_MAP_2(m, e, ...) m(e), MIRA_CREATE_MAP_1(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_3(m, e, ...) m(e), MIRA_CREATE_MAP_2(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_4(m, e, ...) m(e), MIRA_CREATE_MAP_3(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_5(m, e, ...) m(e), MIRA_CREATE_MAP_4(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_6(m, e, ...) m(e), MIRA_CREATE_MAP_5(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_7(m, e, ...) m(e), MIRA_CREATE_MAP_6(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_8(m, e, ...) m(e), MIRA_CREATE_MAP_7(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_9(m, e, ...) m(e), MIRA_CREATE_MAP_8(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_10(m, e, ...) m(e), MIRA_CREATE_MAP_9(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_11(m, e, ...) m(e), MIRA_CREATE_MAP_10(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_12(m, e, ...) m(e), MIRA_CREATE_MAP_11(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_13(m, e, ...) m(e), MIRA_CREATE_MAP_12(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_14(m, e, ...) m(e), MIRA_CREATE_MAP_13(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_15(m, e, ...) m(e), MIRA_CREATE_MAP_14(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_16(m, e, ...) m(e), MIRA_CREATE_MAP_15(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_17(m, e, ...) m(e), MIRA_CREATE_MAP_16(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_18(m, e, ...) m(e), MIRA_CREATE_MAP_17(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_19(m, e, ...) m(e), MIRA_CREATE_MAP_18(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_20(m, e, ...) m(e), MIRA_CREATE_MAP_19(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_21(m, e, ...) m(e), MIRA_CREATE_MAP_20(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_22(m, e, ...) m(e), MIRA_CREATE_MAP_21(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_23(m, e, ...) m(e), MIRA_CREATE_MAP_22(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_24(m, e, ...) m(e), MIRA_CREATE_MAP_23(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_25(m, e, ...) m(e), MIRA_CREATE_MAP_24(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_26(m, e, ...) m(e), MIRA_CREATE_MAP_25(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_27(m, e, ...) m(e), MIRA_CREATE_MAP_26(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_28(m, e, ...) m(e), MIRA_CREATE_MAP_27(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_29(m, e, ...) m(e), MIRA_CREATE_MAP_28(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_30(m, e, ...) m(e), MIRA_CREATE_MAP_29(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_31(m, e, ...) m(e), MIRA_CREATE_MAP_30(m, __VA_ARGS__)
#define MIRA_CREATE_MAP_32(m, e, ...) m(e), MIRA_CREATE_MAP_31(m, __VA_ARGS__)

#define MIRA_DEFINE_CREATE_CHECKED(Op, name, check, ...)                                           \
  ::mira::Kernel Op::Create(std::shared_ptr<::mira::IQueueImpl> queue,                             \
                            MIRA_CREATE_MAP(MIRA_CREATE_PARAM, __VA_ARGS__)) {                     \
    const char* const op_name = name;                                                              \
    ::mira::detail::RequestOperands operands(::mira::detail::CheckedQueue(queue, op_name),         \
                                             op_name);                                             \
    (MIRA_CREATE_MAP(MIRA_CREATE_CHECK, __VA_ARGS__));                                             \
    check(MIRA_CREATE_MAP(MIRA_CREATE_ARG, __VA_ARGS__));                                          \
    ::mira::Kernel kernel =                                                                        \
        ::mira::detail::RequestKernel(queue, name, MIRA_CREATE_MAP(MIRA_CREATE_ARG, __VA_ARGS__)); \
    operands.CheckOverlaps();                                                                      \
    return kernel;                                                                                 \
  }

#define MIRA_DEFINE_CREATE(Op, name, ...) \
  MIRA_DEFINE_CREATE_CHECKED(Op, name, ::mira::detail::NoCheck{}, __VA_ARGS__)
