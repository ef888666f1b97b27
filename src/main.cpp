// kelv-ai-server: a local AI daemon serving this machine's programs over a Unix socket.
#include "core/server.h"
#include "language_model/backend.h"
#include "mcp/builtins.h"
#include "util/http.h"

int main(int argc, char** argv) {
  // Before any thread exists: libcurl's global set-up may not be thread-safe.
  util::http::globalInit();
  // Registries are filled before anything else runs and only read afterwards.
  mcp::registerBuiltins();
  language_model::registerBuiltinBackends();
  return core::runServer(argc, argv);
}
