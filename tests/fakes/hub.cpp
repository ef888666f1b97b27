// fake-hub: a stand-in for the public model hub, for tests only. It listens on 127.0.0.1 and never reaches
// anywhere else.
//
// Usage: fake-hub [--port N] [--log FILE]
//   Prints the port it listens on (N, or a free one when N is 0 or absent) alone on the first line of its
//   standard output. With --log, appends one line per request to FILE: the method, a blank and the request
//   target exactly as received (path and query still encoded). Ends on SIGTERM or SIGINT, and by itself
//   when the process that started it goes away.
//
// Routes (GET):
//   /api/models?search=TEXT   the search answer chosen by TEXT:
//       "none"         []
//       "nogguf"       two repositories, neither with a GGUF file
//       "firstnogguf"  "A/first" without a GGUF file, then "B/second" with "second.gguf" (3 downloads)
//       "error"        status 500
//       "badtype"      "downloads" given as a text
//       "fraction"     "downloads" with a fraction
//       "trailing"     a valid answer ("T/one", "one.gguf", 1 download) followed by bytes that are not JSON
//       "nulltrail"    null with letters right after it
//       "numbertrail"  a number with letters right after it
//       "stall"        no answer for 20 s
//       "control"      one repository whose id and GGUF file name hold line feeds, "[DONE]" lines and other
//                      control characters (2 downloads)
//       "controlfile"  one repository whose GGUF file name holds a line feed and a "[DONE]" line
//       "overflow"     "Big/one" with "one.gguf" (3 downloads), and numbers too large for a double in members
//                      that are no part of the answer's record
//       anything else  "TheOrg/Alpha-GGUF" (files "README.md", "quant/alpha Q4.GGUF"; 1234 downloads),
//                      "Other/NoWeights" (only "config.json"; 99 downloads),
//                      "Third/beta" ("beta.gguf", "beta-2.gguf"; 7 downloads)
//   /files/N/NAME             N bytes, with their length announced
//   /chunked/N/NAME           N bytes, chunked (no length announced)
//   /short/N/NAME             announces N bytes, sends half of them, then closes the connection
//   /stall/N/NAME             announces N+1 bytes, sends N, then sends nothing more for 20 s
//   /hold/N/NAME              announces N bytes and sends none of them for 20 s
//   /release/N/NAME?file=PATH announces N bytes and sends none of them until the file PATH exists (at most
//                             60 s), then closes the connection
//   /hang/N/NAME              announces N+1 bytes, sends N, then sends nothing more for as long as the client
//                             stays connected (at most 120 s): it outlasts the daemon's shutdown grace period
//   /status/CODE/NAME         status CODE with a short text body
//   /redirect/REST            302 to /REST (query kept)
//   /redirect-ftp/NAME        302 to ftp://127.0.0.1/NAME
//   /ORG/REPO/resolve/main/FILE   1024 bytes: the hub's file address
// Byte i of every generated body is 'a' + i % 26.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex logMu;
std::FILE* logFile = nullptr;

void logRequest(const httplib::Request& req) {
  if (!logFile) return;
  std::lock_guard lock(logMu);
  std::string line = req.method + " " + req.target + "\n";
  std::fwrite(line.data(), 1, line.size(), logFile);
  std::fflush(logFile);
}

// Waits up to 20 s (or `steps` × 50 ms) in small steps, so that a stalled answer never outlives a test for
// long.
void stall(const std::function<bool()>& stillWanted, int steps = 400) {
  for (int i = 0; i < steps && stillWanted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void fill(std::string& buf, std::size_t offset, std::size_t length) {
  buf.resize(length);
  for (std::size_t i = 0; i < length; ++i)
    buf[i] = static_cast<char>('a' + (offset + i) % 26);
}

// Serves `announced` bytes, of which only the first `sent` actually go out.
void serveBody(httplib::Response& res, std::size_t announced, std::size_t sent, bool stallAfter,
               int stallSteps = 400) {
  res.set_content_provider(
      announced, "application/octet-stream",
      [sent, stallAfter, stallSteps](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= sent) {
          if (stallAfter) stall([&] { return sink.is_writable(); }, stallSteps);
          return false;  // closes the connection with the body unfinished
        }
        std::size_t n = std::min<std::size_t>({length, sent - offset, 1 << 20});
        std::string buf;
        fill(buf, offset, n);
        return sink.write(buf.data(), buf.size());
      });
}

std::size_t number(const std::string& text) {
  return static_cast<std::size_t>(std::stoull(text));
}

std::string searchAnswer(const std::string& text, int& status) {
  status = 200;
  if (text == "none") return "[]";
  if (text == "nogguf") {
    return R"([{"id":"N/one","downloads":5,"siblings":[{"rfilename":"README.md"}]},)"
           R"({"id":"N/two","downloads":4,"siblings":[{"rfilename":"model.bin"},{"rfilename":"gguf"}]}])";
  }
  if (text == "firstnogguf") {
    return R"([{"id":"A/first","downloads":10,"siblings":[{"rfilename":"weights.safetensors"}]},)"
           R"({"id":"B/second","downloads":3,"siblings":[{"rfilename":"second.gguf","size":1024}]}])";
  }
  if (text == "error") {
    status = 500;
    return "internal error";
  }
  if (text == "badtype") return R"([{"id":"X/bad","downloads":"12","siblings":[]}])";
  if (text == "fraction") return R"([{"id":"X/bad","downloads":1.5,"siblings":[]}])";
  if (text == "control") {
    return R"([{"id":"Evil/\u00e7a\n[DONE]\n\u0085b\u007f\t","downloads":2,)"
           R"("siblings":[{"rfilename":"x\r\n[DONE]\n\u0000\u001b.gguf"}]}])";
  }
  if (text == "controlfile")
    return R"([{"id":"Evil/file","downloads":1,"siblings":[{"rfilename":"x\n[DONE]\ny.gguf"}]}])";
  if (text == "overflow") {
    return R"([{"id":"Big/one","downloads":3,"score":1e400,)"
           R"("siblings":[{"rfilename":"one.gguf","lfs":{"size":-1e999,"parts":[1E400]}}]}])";
  }
  if (text == "nulltrail") return "nullx";
  if (text == "numbertrail") return "12e3x";
  if (text == "trailing")
    return R"([{"id":"T/one","downloads":1,"siblings":[{"rfilename":"one.gguf"}]}] not json)";
  return R"([{"id":"TheOrg/Alpha-GGUF","downloads":1234,"likes":5,"siblings":[{"rfilename":"README.md"},)"
         R"({"rfilename":"quant/alpha Q4.GGUF","size":2048}]},)"
         R"({"id":"Other/NoWeights","downloads":99,"siblings":[{"rfilename":"config.json"}]},)"
         R"({"ID":"Third/beta","Downloads":7,"siblings":[{"rfilename":"beta.gguf"},{"rfilename":"beta-2.gguf"}]}])";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--log" && i + 1 < argc) {
      logFile = std::fopen(argv[++i], "ae");
      if (!logFile) {
        std::perror("fake-hub: --log");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: fake-hub [--port N] [--log FILE]\n");
      return 2;
    }
  }

  httplib::Server server;
  server.set_logger([](const httplib::Request&, const httplib::Response&) {});
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    logRequest(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/api/models", [](const httplib::Request& req, httplib::Response& res) {
    std::string text = req.get_param_value("search");
    if (text == "stall") {
      stall([] { return true; });
      return;
    }
    int status = 200;
    std::string body = searchAnswer(text, status);
    res.status = status;
    res.set_content(body, status == 200 ? "application/json" : "text/plain");
  });
  server.Get(R"(/files/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = number(req.matches[1]);
    serveBody(res, n, n, false);
  });
  server.Get(R"(/chunked/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = number(req.matches[1]);
    res.set_chunked_content_provider("application/octet-stream",
                                     [n](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= n) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string buf;
                                       fill(buf, offset, std::min<std::size_t>(n - offset, 64 * 1024));
                                       return sink.write(buf.data(), buf.size());
                                     });
  });
  server.Get(R"(/short/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = number(req.matches[1]);
    serveBody(res, n, n / 2, false);
  });
  server.Get(R"(/stall/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = number(req.matches[1]);
    serveBody(res, n + 1, n, true);
  });
  server.Get(R"(/hang/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = number(req.matches[1]);
    serveBody(res, n + 1, n, true, 2400);
  });
  server.Get(R"(/hold/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    serveBody(res, number(req.matches[1]), 0, true);
  });
  server.Get(R"(/release/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string file = req.get_param_value("file");
    res.set_content_provider(number(req.matches[1]), "application/octet-stream",
                             [file](std::size_t, std::size_t, httplib::DataSink&) {
                               for (int i = 0; i < 1200 && ::access(file.c_str(), F_OK) != 0; ++i)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               return false;  // closes the connection with the body unfinished
                             });
  });
  server.Get(R"(/status/(\d+)/.+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::atoi(req.matches[1].str().c_str());
    res.set_content("status " + req.matches[1].str() + "\n", "text/plain");
  });
  server.Get(R"(/redirect-ftp/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/" + req.matches[1].str());
  });
  server.Get(R"(/redirect/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    // The target as received, so that escapes and the query survive the hop.
    std::string target = req.target.substr(std::string("/redirect").size());
    res.set_redirect(target);
  });
  server.Get(R"(/.+/resolve/main/[\s\S]+)",
             [](const httplib::Request&, httplib::Response& res) { serveBody(res, 1024, 1024, false); });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "fake-hub: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  // A test that dies must not leave the hub behind.
  pid_t parent = getppid();
  std::thread([parent] {
    while (getppid() == parent)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::_Exit(0);
  }).detach();

  server.listen_after_bind();
  return 0;
}
