// Error values shared by every module. Thread-safe: plain values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// An error carries its message, already worded for the user ("tool \"x\" not found"). A wrapped error
// keeps its cause's text after a colon ("llamacpp: start llama-server: <cause>").
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sys = 0) : message_(std::move(message)), sys_(sys) {}

  // The one way to read what went wrong.
  const std::string& text() const { return message_; }
  // The errno when the failure came from the system, else 0.
  int sys() const { return sys_; }

 private:
  std::string message_;
  int sys_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int sys = 0) {
  return std::unexpected(Error{std::move(message), sys});
}

// "<context>: <cause>", keeping the cause's errno.
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  return std::unexpected(Error{std::string(context) + ": " + cause.text(), cause.sys()});
}

// The system's text for an errno value, starting in lower case ("no such file or directory").
std::string errnoText(int err);

// "<op> <path>: <errno text>", the form of every file-system failure ("open /x: permission denied").
std::unexpected<Error> sysFail(std::string_view op, std::string_view path, int err);

}  // namespace util
