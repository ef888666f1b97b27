// HTTP client over libcurl. Thread-safe: each call uses its own handle. Speaks only http and https. Proxies
// named in the environment (http_proxy, https_proxy, no_proxy) are used, but never for 127.0.0.1 / localhost;
// redirects are followed only where asked, and only to http and https.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util::http {

// Call once in main, before any thread starts. Sets up libcurl now where its set-up is not thread-safe;
// elsewhere the first transfer does it.
void globalInit();

struct Response {
  long status = 0;
  std::string statusText;  // "500 Internal Server Error" (the code and the reason phrase)
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string body;                      // sent when not empty or method is POST
  std::vector<std::string> headers;      // "Name: value"
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 = none
  bool followRedirects = false;          // at most 10, http and https only
  // A stop requested here ends the exchange; perform then fails with "context canceled".
  std::stop_token stop;
};

// Performs the exchange and collects the body. Fails only when no response arrived (connection refused,
// time-out, ...), with curl's description of the failure.
Result<Response> perform(const Request& request);

// ---- Streaming a large GET (downloads) ----

// The final answer's status line and length, before its body.
struct StreamHead {
  long status = 0;
  std::string statusText;
  std::int64_t contentLength = -1;  // -1 when the answer does not say, or says no size
  // The value of a Content-Length that is not a size (not a number, or beyond 64 bits), or the values, joined
  // by ", ", of several that disagree. libcurl takes one too large as no length at all and of several the
  // last, so the body then ends wherever the connection closes or where the last says; only the receiver can
  // refuse such an answer.
  std::optional<std::string> badContentLength;
};

struct StreamRequest {
  std::string url;
  std::vector<std::string> headers;
  std::chrono::milliseconds timeout{0};  // the whole transfer; 0 = none
  bool followRedirects = false;
  // Called once for the final answer as soon as its head has arrived, before any of its body (also when the
  // body is empty).
  std::function<bool(const StreamHead& head)> onHead;
  // Called with each piece of the body as it arrives: up to 256 KiB, often less (over TLS, a record).
  std::function<bool(std::string_view chunk)> onChunk;
  std::stop_token stop;
};

// GETs `url`, handing the body over piece by piece. A callback returning false stops the transfer, which
// then fails ("transfer stopped by the receiver"); so does any transport failure, also after the head.
Status stream(const StreamRequest& request);

}  // namespace util::http
