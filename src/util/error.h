// Error values shared by every module. Thread-safe: plain values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// An error carries its message, already worded for the user ("tool \"x\" not found"). A wrapped error
// keeps its cause's text after a colon ("llamacpp: start llama-server: <cause>").
struct Error {
  std::string message;
  int sys = 0;  // errno when the failure came from the system, else 0

  const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int sys = 0) {
  return std::unexpected(Error{std::move(message), sys});
}

// "<context>: <cause>", keeping the cause's errno.
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  return std::unexpected(Error{std::string(context) + ": " + cause.message, cause.sys});
}

// The system's text for an errno value, starting in lower case ("no such file or directory").
std::string errnoText(int err);

// "<op> <path>: <errno text>", the form of every file-system failure ("open /x: permission denied").
std::unexpected<Error> sysFail(std::string_view op, std::string_view path, int err);

}  // namespace util
