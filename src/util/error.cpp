#include "util/error.h"

#include <cctype>
#include <cstring>

namespace util {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unexpected<Error> sysFail(std::string_view op, std::string_view path, int err) {
  const std::string cause = errnoText(err);
  std::string message;
  message.reserve(op.size() + path.size() + cause.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(cause);
  return std::unexpected(Error{std::move(message), err});
}

}  // namespace util
