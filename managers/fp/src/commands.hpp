// Commands for a device's worker: one FrontPanel member call with its arguments and the promise of
// its result. A pipe command owns its byte memory and hands it back with the result, so a command
// that its operation stopped waiting for never touches the operation's memory.
#pragma once

#include <cstdint>
#include <future>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform.hpp"

using Panel = OpalKellyLegacy::okCFrontPanel;

// The write copy or the read destination of a pipe command.
using owned_bytes = std::vector<std::uint8_t>;

// Result of a pipe command: the library's count and the command's bytes.
template <typename R>
struct transfer {
  R count;
  owned_bytes bytes;
};

namespace command_detail {

template <typename T>
struct stored {
  using type = T;
};
template <>
struct stored<unsigned char*> {
  using type = owned_bytes;
};
template <>
struct stored<const unsigned char*> {
  using type = owned_bytes;
};

template <typename T>
decltype(auto) pass(T& argument) {
  if constexpr (std::is_same_v<T, owned_bytes>) {
    return argument.data();
  } else {
    return (argument);
  }
}

}  // namespace command_detail

template <typename F>
class FuncType;

template <typename R, typename... Args>
class FuncType<R (Panel::*)(Args...)> {
 public:
  static constexpr bool owns_bytes = (std::is_pointer_v<Args> || ...);
  using return_t = std::conditional_t<owns_bytes, transfer<R>, R>;

  FuncType() = default;
  explicit FuncType(typename command_detail::stored<Args>::type... args) requires(sizeof...(Args) >
                                                                                  0)
      : arguments_(std::move(args)...) {}

  std::future<return_t> get_future() { return promise_.get_future(); }

  // Calls F on the panel with the stored arguments and fulfils the promise; an exception goes to
  // the waiting operation instead of the worker.
  template <R (Panel::*F)(Args...)>
  void resolve(Panel& panel) noexcept {
    try {
      R result = std::apply(
          [&](auto&... args) { return (panel.*F)(command_detail::pass(args)...); }, arguments_);
      if constexpr (owns_bytes) {
        promise_.set_value(return_t{result, std::move(std::get<owned_bytes>(arguments_))});
      } else {
        promise_.set_value(result);
      }
    } catch (...) {
      try {
        promise_.set_exception(std::current_exception());
      } catch (...) {
        // The promise was fulfilled already: nothing is waiting for this failure.
      }
    }
  }

 private:
  std::tuple<typename command_detail::stored<Args>::type...> arguments_;
  std::promise<return_t> promise_;
};

template <auto F>
class Cmd : public FuncType<decltype(F)> {
 public:
  using FuncType<decltype(F)>::FuncType;
  void resolve(Panel& panel) noexcept { FuncType<decltype(F)>::template resolve<F>(panel); }
};

using CmdVariant = std::variant<
    Cmd<&Panel::SetWireInValue>, Cmd<&Panel::UpdateWireIns>, Cmd<&Panel::GetWireOutValue>,
    Cmd<&Panel::UpdateWireOuts>, Cmd<&Panel::ActivateTriggerIn>, Cmd<&Panel::WriteToBlockPipeIn>,
    Cmd<&Panel::WriteToPipeIn>, Cmd<&Panel::ReadFromBlockPipeOut>, Cmd<&Panel::ReadFromPipeOut>>;
