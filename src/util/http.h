// HTTP client over libcurl. Thread-safe: each call uses its own handle. Never goes through a proxy for
// 127.0.0.1 / localhost; follows redirects only where asked, and only to http and https.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util::http {

// Call once in main, before any thread starts.
void globalInit();

struct Request {
  std::string method = "GET";
  std::string url;
  std::string body;                  // sent when not empty or method is POST
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 = none
  bool followRedirects = false;          // at most 10, http and https only
};

struct Response {
  long status = 0;
  std::string statusText;  // "500 Internal Server Error" (the code and the reason phrase)
  std::string body;
};

// Performs the exchange and collects the body. Fails only when no response arrived (connection refused,
// time-out, ...), with curl's description of the failure.
Result<Response> perform(const Request& request);

}  // namespace util::http
