#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace mira {

// Readable base name of a type in registry signature texts. Types without a specialisation are
// written by their run-time type name (the mangled form, e.g. "N4mira12BinaryOptionE").
template <typename T>
struct TypeSignature {};

template <>
struct TypeSignature<int> {
  static constexpr const char* kStr = "int";
};
template <>
struct TypeSignature<long> {
  static constexpr const char* kStr = "long";
};
template <>
struct TypeSignature<void> {
  static constexpr const char* kStr = "void";
};

namespace detail {
template <typename T, typename = void>
struct HasTypeSignature : std::false_type {};
template <typename T>
struct HasTypeSignature<T, std::void_t<decltype(TypeSignature<T>::kStr)>> : std::true_type {};

template <typename T>
struct BaseName {
  static std::string Get() {
    if constexpr (HasTypeSignature<T>::value) {
      return TypeSignature<T>::kStr;
    } else {
      return typeid(T).name();
    }
  }
};
// A list reads like its element: the container does not show.
template <typename T, typename A>
struct BaseName<std::vector<T, A>> {
  static std::string Get() { return BaseName<std::remove_cv_t<T>>::Get(); }
};
}  // namespace detail

struct TypeSignatureHelper {
  // Text of one argument type: strip the reference, then the pointer; "const " for a const
  // remainder, then "*" and "&" for what was stripped.
  template <typename T>
  static std::string Str() {
    using NoRef = std::remove_reference_t<T>;
    using NoPtr = std::remove_pointer_t<NoRef>;
    std::string text;
    if (std::is_const_v<NoPtr>) text += "const ";
    text += detail::BaseName<std::remove_cv_t<NoPtr>>::Get();
    if (std::is_pointer_v<NoRef>) text += "*";
    if (std::is_reference_v<T>) text += "&";
    return text;
  }

  template <typename T, typename... Rest>
  static std::string GetSignatures(const std::string& separator) {
    if constexpr (sizeof...(Rest) == 0) {
      return Str<T>();
    } else {
      return Str<T>() + separator + GetSignatures<Rest...>(separator);
    }
  }
};

}  // namespace mira
