// Runs a clean-up step however a scope is left (return or exception).
#pragma once

#include <utility>

template <typename Function>
class scope_exit {
 public:
  explicit scope_exit(Function function) : function_(std::move(function)) {}
  ~scope_exit() { function_(); }
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;

 private:
  Function function_;
};
