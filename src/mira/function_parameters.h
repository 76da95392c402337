#pragma once

#include <any>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "mira/type_signature.h"

namespace mira {

// A request's arguments: a tuple of references to the caller's own objects (never copies) and
// the readable text of their types. Valid only while the caller's arguments live.
class FunctionParameters {
  template <typename... Args>
  struct IsSelf : std::false_type {};
  template <typename Arg>
  struct IsSelf<Arg> : std::is_same<std::decay_t<Arg>, FunctionParameters> {};

 public:
  template <typename... Args,
            typename = std::enable_if_t<!IsSelf<Args...>::value>>
  explicit FunctionParameters(Args&&... args)
      : args_(std::tuple<Args&&...>(std::forward<Args>(args)...)),
        signature_(SignatureOf<Args&&...>()) {}

  std::string pretty_signature() const { return signature_; }

  std::any args_;
  std::string signature_;

 private:
  template <typename... Ts>
  static std::string SignatureOf() {
    if constexpr (sizeof...(Ts) == 0) {
      return "";
    } else {
      return TypeSignatureHelper::GetSignatures<Ts...>(", ");
    }
  }
};

}  // namespace mira
