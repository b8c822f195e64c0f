#pragma once
// Every fallible operation returns a result whose error carries a message.
#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
  std::string message;
  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace platform
