/*
 * Builds the text forms of `Error` and adds context by inserting messages at the front of its
 * chain.
 */
#include "korvex_common/error.hpp"

#include <cstring>

namespace korvex_common::error {

std::string Error::alternate() const {
  std::string out;
  // A chain {"read /x", "No such file or directory (os error 2)"} joins to "read /x: No such file
  // or directory (os error 2)".
  for (const auto& part : chain) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  // Copies first, so the error this is called on keeps its chain.
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  // Inserting at the front keeps the outermost context first; the kind is left as it was.
  chain.insert(chain.begin(), std::move(outer));
  return std::move(*this);
}

std::string os_message(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

Error os_error(std::string context, int errno_value) {
  return Error(os_message(errno_value)).context(std::move(context));
}

}  // namespace korvex_common::error
