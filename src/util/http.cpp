#include "util/http.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace util::http {

namespace {

// Reason phrases for status lines that carry none (HTTP/2 has no reason phrase).
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string_view withoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0')
    digits.remove_prefix(1);
  return digits;
}

// A Content-Length value: decimal digits only, within 64 bits.
bool isSize(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  value = withoutLeadingZeros(value);
  return value.size() < 19 || (value.size() == 19 && value <= "9223372036854775807");
}

// What an answer's Content-Length says when it is no one size: a value that is not a size, or values that
// disagree (given as one field would give them, "4, 2"); nothing when it is one.
std::optional<std::string> unreadableLength(const std::vector<std::string>& values) {
  const bool oneSize = std::all_of(values.begin(), values.end(), [&](const std::string& value) {
    return isSize(value) && withoutLeadingZeros(value) == withoutLeadingZeros(values.front());
  });
  if (oneSize) return std::nullopt;
  std::string joined;
  for (const auto& value : values)
    joined += (joined.empty() ? "" : ", ") + value;
  return joined;
}

// One exchange as libcurl runs it, whichever entry point asked for it.
struct Exchange {
  std::string_view method = "GET";
  const std::string* url = nullptr;
  const std::string* body = nullptr;
  const std::vector<std::string>* headers = nullptr;
  std::chrono::milliseconds timeout{0};
  bool followRedirects = false;
  long receiveBufferSize = 0;  // 0: libcurl's own (16 KiB)
  std::stop_token stop;
  std::function<bool(const StreamHead&)> onHead;
  std::function<bool(std::string_view)> onChunk;

  // Filled while the transfer runs.
  CURL* handle = nullptr;
  StreamHead head;
  bool locationGiven = false;               // the answer being read names a place to go next
  std::vector<std::string> contentLengths;  // of the answer being read, as given
  bool headGiven = false;
  bool stoppedByReceiver = false;

  // The final answer's head goes out as soon as it has arrived, before any of its body.
  bool giveHead() {
    if (headGiven) return true;
    headGiven = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      head.contentLength = length;
    }
    head.badContentLength = unreadableLength(contentLengths);
    if (head.badContentLength) head.contentLength = -1;
    if (onHead && !onHead(head)) {
      stoppedByReceiver = true;
      return false;
    }
    return true;
  }
};

std::string_view trimBlanks(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  return value;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Every status line starts a new answer (a redirect or an interim 100 Continue came before).
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    long code = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
      code = code * 10 + (rest[digits] - '0');
      ++digits;
    }
    exchange->head.status = code;
    exchange->head.statusText = std::string(rest);
    exchange->locationGiven = false;
    exchange->contentLengths.clear();
    if (digits == rest.size()) {
      auto reason = reasonPhrase(code);
      if (!reason.empty()) exchange->head.statusText.append(" ").append(reason);
    }
  } else if (line.size() > 9 && strncasecmp(line.data(), "Location:", 9) == 0) {
    std::string_view value = line.substr(9);
    if (!trimBlanks(value).empty()) exchange->locationGiven = true;
  } else if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
    exchange->contentLengths.emplace_back(trimBlanks(line.substr(15)));
  } else if (line == "\r\n" || line == "\n") {
    // The end of an answer's head. An interim answer, or a redirect about to be followed, is not the
    // final one; any other is, and its receiver may judge it before waiting for the body.
    long code = exchange->head.status;
    bool interim = code >= 100 && code < 200;
    bool followed = exchange->followRedirects && code >= 300 && code < 400 && exchange->locationGiven;
    if (!interim && !followed && !exchange->giveHead()) return 0;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (!exchange->giveHead()) return CURL_WRITEFUNC_ERROR;
  std::string_view chunk(data, size * count);
  if (exchange->onChunk && !exchange->onChunk(chunk)) {
    exchange->stoppedByReceiver = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return chunk.size();
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

bool isLoopbackHost(std::string host) {
  for (auto& c : host)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]" ||
         host == "::1";
}

std::string urlHost(const std::string& url) {
  std::string host;
  CURLU* handle = curl_url();
  if (!handle) return host;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(handle);
  return host;
}

// The hosts that never go through a proxy: what the environment names, plus the loopback names, since our
// own children listen there and a proxy could neither reach them nor be trusted with their traffic.
std::string noProxyList(const std::string& url) {
  if (isLoopbackHost(urlHost(url))) return "*";
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  std::string trimmed = list;
  while (!trimmed.empty() && trimmed.back() == ' ')
    trimmed.pop_back();
  while (!trimmed.empty() && trimmed.front() == ' ')
    trimmed.erase(0, 1);
  if (trimmed == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "127.0.0.1,localhost,::1";
}

// "POST" -> "Post", as the failure is reported.
std::string methodWord(std::string method) {
  for (std::size_t i = 0; i < method.size(); ++i) {
    method[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                         : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return method;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's own set-up, which also sets up its TLS library: some milliseconds. Runs once; later calls return
// at once.
void setUpCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

void globalInit() {
  // A libcurl that sets itself up safely beside other threads is set up by the first transfer, so that a
  // daemon that never downloads does not pay for it at start-up.
  if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) == 0) setUpCurl();
}

namespace {

Status run(Exchange& exchange) {
  setUpCurl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  const std::string failure = methodWord(std::string(exchange.method)) + " \"" + *exchange.url + "\": ";
  if (!curl) return fail(failure + "cannot create HTTP handle");
  CURL* h = curl.get();
  exchange.handle = h;
  char errorText[CURL_ERROR_SIZE] = {};

  // Set-up failures would only mean an option unknown to this libcurl; the transfer then reports it.
  curl_easy_setopt(h, CURLOPT_URL, exchange.url->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string noProxy = noProxyList(*exchange.url);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  if (exchange.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (exchange.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  }
  // A proxy tunnel's own answer is not the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  if (exchange.receiveBufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, exchange.receiveBufferSize);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  if (exchange.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  }

  const std::string& body = *exchange.body;
  if (exchange.method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (exchange.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (exchange.method == "POST" || !body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    if (exchange.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(exchange.method).c_str());
    }
  }

  curl_slist* raw = nullptr;
  bool expectGiven = false;
  for (const auto& header : *exchange.headers) {
    raw = curl_slist_append(raw, header.c_str());
    if (header.size() >= 7 && strncasecmp(header.c_str(), "Expect:", 7) == 0) expectGiven = true;
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!expectGiven) raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (exchange.stop.stop_requested()) return fail(failure + "context canceled");
  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
      exchange.head.status = status;
    }
    // An empty body still has a head.
    if (exchange.giveHead()) return {};
  }
  if (exchange.stoppedByReceiver) return fail(failure + "transfer stopped by the receiver");
  if (code == CURLE_ABORTED_BY_CALLBACK && exchange.stop.stop_requested()) {
    return fail(failure + "context canceled");
  }
  std::string detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
  return fail(failure + detail);
}

}  // namespace

Result<Response> perform(const Request& request) {
  Response response;
  Exchange exchange;
  exchange.method = request.method;
  exchange.url = &request.url;
  exchange.body = &request.body;
  exchange.headers = &request.headers;
  exchange.timeout = request.timeout;
  exchange.followRedirects = request.followRedirects;
  exchange.stop = request.stop;
  exchange.onChunk = [&response](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  if (auto status = run(exchange); !status) return std::unexpected(status.error());
  response.status = exchange.head.status;
  response.statusText = std::move(exchange.head.statusText);
  return response;
}

Status stream(const StreamRequest& request) {
  static const std::string noBody;
  Exchange exchange;
  exchange.url = &request.url;
  exchange.body = &noBody;
  exchange.headers = &request.headers;
  exchange.timeout = request.timeout;
  exchange.followRedirects = request.followRedirects;
  exchange.stop = request.stop;
  exchange.onHead = request.onHead;
  exchange.onChunk = request.onChunk;
  // Large bodies: libcurl's 16 KiB default costs a receive, a poll and a callback for every 16 KiB, about a
  // fifth more time than a transfer in larger pieces; 256 KiB still fits a core's cache on its way to disk.
  exchange.receiveBufferSize = 256 * 1024;
  return run(exchange);
}

}  // namespace util::http
