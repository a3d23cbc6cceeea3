/*
 * Carries a failed register access as a bad_expected_access<int> with the register's address and
 * an optional message, which what() returns in place of its fixed fallback.
 */
#include "zeda/register_error.hpp"

namespace zeda {

register_error::register_error(std::uint32_t address, int code)
    : std::bad_expected_access<int>(code), address_(address) {}

register_error::register_error(std::uint32_t address, int code, const std::string& text)
    : std::bad_expected_access<int>(code),
      address_(address),
      text_(std::make_shared<const std::string>(text)) {}

// Copies share one immutable string through the shared_ptr, so copying allocates nothing and can
// be noexcept.
register_error::register_error(const register_error& other) noexcept = default;
register_error& register_error::operator=(const register_error& other) noexcept = default;
register_error::~register_error() = default;

const char* register_error::what() const noexcept {
  return text_ ? text_->c_str() : "bad access to std::expected";
}

std::uint32_t register_error::address() const noexcept { return address_; }

}  // namespace zeda
