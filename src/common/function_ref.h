// A non-owning reference to something callable: a function pointer and the object it is called on.
// Lighter than std::function (no allocation) and free of virtual calls.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kestrelle {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // The callable must outlive the reference.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F& callable)  // NOLINT(google-explicit-constructor): converts as a pointer does
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... arguments) -> R {
          return (*static_cast<F*>(object))(std::forward<Args>(arguments)...);
        }) {}

  R operator()(Args... arguments) const { return call_(object_, std::forward<Args>(arguments)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace kestrelle
