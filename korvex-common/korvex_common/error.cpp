#include "korvex_common/error.hpp"

#include <cstring>

namespace korvex_common::error {

std::string Error::alternate() const {
  std::string out;
  for (const auto& part : chain) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain.insert(chain.begin(), std::move(outer));
  return std::move(*this);
}

std::string os_message(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_message(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_message(ec.value());
  }
  return ec.message();
}

Error os_error(std::string context, const std::error_code& ec) {
  return Error(os_message(ec)).context(std::move(context));
}

Error os_error(std::string context, int errno_value) {
  return Error(os_message(errno_value)).context(std::move(context));
}

}  // namespace korvex_common::error
