#include "util/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/raw_http.h"

using util::http::Request;

namespace {

// A local port that was free a moment ago and has no listener.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A local server on 127.0.0.1 with a few routes that show what the client sent and did.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::http::globalInit();
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello body", "text/plain");
    });
    server_.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          req.get_header_value("Content-Type") + "|" + req.get_header_value("Expect") + "|" + req.body,
          "text/plain");
    });
    // Answers only once the test lets it (or after a minute, so that a client that never gives up fails
    // the test rather than hanging it).
    server_.Get("/held-answer", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++heldArrived_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return answersReleased_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/redirect",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server_.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    // The head goes out, the body never comes.
    server_.Get("/held", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(5, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 for (int i = 0; i < 100 && sink.is_writable(); ++i)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return false;
                               });
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      lastTarget_ = req.target;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    releaseAnswers();
    server_.stop();
    thread_.join();
    unsetenv("http_proxy");
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string lastTarget() {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }
  // Waits until a request to /held-answer has arrived (at most a minute).
  void waitForHeldRequest() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return heldArrived_ > 0; });
  }
  void releaseAnswers() {
    std::lock_guard lock(mu_);
    answersReleased_ = true;
    changed_.notify_all();
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string lastTarget_;
  int heldArrived_ = 0;
  bool answersReleased_ = false;
};

}  // namespace

TEST_F(HttpTest, StatusLineAndBody) {
  struct Case {
    std::string path;
    long status;
    std::string statusText;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/hello", 200, "200 OK", "hello body"},
      {"/status/500", 500, "500 Internal Server Error", "status body"},
      {"/status/503", 503, "503 Service Unavailable", "status body"},
      {"/missing", 404, "404 Not Found", ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.url = url(c.path);
    auto response = util::http::perform(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->statusText, c.statusText) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
  }
}

TEST_F(HttpTest, PostSendsBodyAndHeadersExactly) {
  Request request;
  request.method = "POST";
  request.url = url("/echo");
  request.headers = {"Content-Type: application/json"};
  request.body = "{\"prompt\":\"a\\u003cb\"}" + std::string(4000, ' ');  // large enough to tempt 100-continue
  auto response = util::http::perform(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "application/json||" + request.body);

  request.body.clear();  // an empty POST is still a POST
  response = util::http::perform(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "application/json||");
}

TEST_F(HttpTest, FailuresWhenNoAnswerArrives) {
  Request slow;
  slow.url = url("/held-answer");
  slow.timeout = std::chrono::milliseconds(200);
  auto response = util::http::perform(slow);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text().starts_with("Get \"" + slow.url + "\": ")) << response.error().text();

  // A port where nothing listens.
  int port = closedPort();
  Request refused;
  refused.method = "POST";
  refused.url = "http://127.0.0.1:" + std::to_string(port) + "/completion";
  response = util::http::perform(refused);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text().starts_with("Post \"" + refused.url + "\": "))
      << response.error().text();

  Request file;
  file.url = "file:///etc/passwd";
  EXPECT_FALSE(util::http::perform(file));
}

TEST_F(HttpTest, RedirectsOnlyWhenAskedAndOnlyToHttp) {
  Request request;
  request.url = url("/redirect");
  auto response = util::http::perform(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 302);

  request.followRedirects = true;
  response = util::http::perform(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->statusText, "200 OK");
  EXPECT_EQ(response->body, "hello body");

  request.url = url("/redirect-ftp");
  EXPECT_FALSE(util::http::perform(request));
}

TEST_F(HttpTest, ProxyFromEnvironmentButNeverForLoopback) {
  // Our server plays the proxy: a proxied request arrives with the full URL as its target.
  setenv("http_proxy", url("").c_str(), 1);
  Request local;
  local.url = url("/hello");
  auto response = util::http::perform(local);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(lastTarget(), "/hello");

  for (const std::string host : {"localhost", "LOCALHOST"}) {
    local.url = "http://" + host + ":" + std::to_string(port_) + "/hello";
    response = util::http::perform(local);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(lastTarget(), "/hello") << host;
  }

  Request remote;
  remote.url = "http://models.example.invalid/api/models";
  response = util::http::perform(remote);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(lastTarget(), remote.url);
}

TEST_F(HttpTest, StreamedBodyAndStops) {
  util::http::StreamRequest request;
  request.url = url("/big");
  std::vector<util::http::StreamHead> heads;
  std::size_t received = 0;
  request.onHead = [&](const util::http::StreamHead& head) {
    heads.push_back(head);
    return true;
  };
  request.onChunk = [&](std::string_view chunk) {
    EXPECT_EQ(heads.size(), 1u);  // the head comes first
    received += chunk.size();
    return true;
  };
  auto status = util::http::stream(request);
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].status, 200);
  EXPECT_EQ(heads[0].contentLength, 1 << 20);
  EXPECT_EQ(received, std::size_t{1} << 20);

  // The final answer of a redirect, and a head without a body.
  heads.clear();
  received = 0;
  request.url = url("/redirect");
  request.followRedirects = true;
  ASSERT_TRUE(util::http::stream(request));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].statusText, "200 OK");
  EXPECT_EQ(received, 10u);
  heads.clear();
  request.url = url("/missing");
  ASSERT_TRUE(util::http::stream(request));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].status, 404);

  // Either callback can stop the transfer.
  request.url = url("/big");
  request.onHead = [](const util::http::StreamHead&) { return false; };
  status = util::http::stream(request);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Get \"" + request.url + "\": transfer stopped by the receiver");
  request.onHead = nullptr;
  received = 0;
  request.onChunk = [&](std::string_view chunk) {
    received += chunk.size();
    return false;
  };
  EXPECT_FALSE(util::http::stream(request));
  EXPECT_LT(received, std::size_t{1} << 20);

  std::stop_source stop;
  Request slow;
  slow.url = url("/held-answer");
  slow.stop = stop.get_token();
  // The answer is held until the end of the test: only the stop can end the exchange.
  std::thread canceller([this, &stop] {
    waitForHeldRequest();
    stop.request_stop();
  });
  auto response = util::http::perform(slow);
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"" + slow.url + "\": context canceled");
}

// The head is known as soon as it has arrived, not only with the first byte of the body.
TEST_F(HttpTest, StreamHeadComesBeforeTheBody) {
  util::http::StreamRequest request;
  request.url = url("/held");
  request.timeout = std::chrono::milliseconds(1000);
  std::vector<util::http::StreamHead> heads;
  request.onHead = [&](const util::http::StreamHead& head) {
    heads.push_back(head);
    return true;
  };
  auto status = util::http::stream(request);
  ASSERT_FALSE(status);
  ASSERT_EQ(heads.size(), 1u) << status.error().text();
  EXPECT_EQ(heads[0].status, 200);
  EXPECT_EQ(heads[0].contentLength, 5);

  // Refusing the head ends the transfer there.
  request.onHead = [](const util::http::StreamHead&) { return false; };
  status = util::http::stream(request);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Get \"" + request.url + "\": transfer stopped by the receiver");
}

// A Content-Length that is no size (too large for 64 bits, not a number) must not pass for an absent one:
// the body would then run until the connection closes and look complete.
TEST(HttpStream, HeadTellsAnUnreadableContentLengthFromNone) {
  struct Case {
    std::string header;  // the Content-Length lines, or empty for none
    std::int64_t contentLength;
    std::optional<std::string> badContentLength;
  };
  const std::vector<Case> cases = {
      {"", -1, std::nullopt},
      {"Content-Length: 4\r\n", 4, std::nullopt},
      {"content-length:\t4 \r\n", 4, std::nullopt},
      {"Content-Length: 99999999999999999999999\r\n", -1, "99999999999999999999999"},
      {"Content-Length: 9223372036854775808\r\n", -1, "9223372036854775808"},
      {"Content-Length: 4abc\r\n", -1, "4abc"},
      // Given twice: the same size may be repeated; two that disagree leave the body's end unknown.
      {"Content-Length: 4\r\nContent-Length: 04\r\n", 4, std::nullopt},
      {"Content-Length: 4\r\nContent-Length: 2\r\n", -1, "4, 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    testsupport::RawHttpServer server("HTTP/1.1 200 OK\r\n" + c.header + "Connection: close\r\n\r\nabcd");
    util::http::StreamRequest request;
    request.url = server.url("/m.gguf");
    std::optional<util::http::StreamHead> head;
    request.onHead = [&](const util::http::StreamHead& h) {
      head = h;
      return false;
    };
    (void)util::http::stream(request);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->badContentLength, c.badContentLength);
    if (!c.badContentLength) {
      EXPECT_EQ(head->contentLength, c.contentLength);
    }
  }
}
