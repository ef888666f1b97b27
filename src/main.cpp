// kelv-ai-server: a local AI daemon serving this machine's programs over a Unix socket.
#include "core/server.h"
#include "mcp/builtins.h"

int main(int argc, char** argv) {
  // Registries are filled before anything else runs and only read afterwards.
  mcp::registerBuiltins();
  return core::runServer(argc, argv);
}
