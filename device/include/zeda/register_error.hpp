// The exception of a register read that the platform refused, as every library may keep it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zeda {

// A std::bad_expected_access<int> that carries the platform's code and the register, with a text
// of its own or "bad access to std::expected". Its code (vtable, type information,
// what()) lives in libzeda_errors, which is never unloaded, and none of it in a plug-in: a host
// may keep it, or an exception_ptr to it, after the plug-in that threw it is gone. A plug-in
// throws this type itself and derives none of its own from it, since such a type would live in
// the plug-in.
class __attribute__((visibility("default"))) register_error : public std::bad_expected_access<int> {
 public:
  register_error(std::uint32_t address, int code);
  register_error(std::uint32_t address, int code, const std::string& text);
  register_error(const register_error& other) noexcept;
  register_error& operator=(const register_error& other) noexcept;
  ~register_error() override;

  const char* what() const noexcept override;
  std::uint32_t address() const noexcept;

 private:
  std::uint32_t address_;
  std::shared_ptr<const std::string> text_;  // null: the standard text
};

}  // namespace zeda
