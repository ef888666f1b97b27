// kelv-ai-server: a local AI daemon serving this machine's programs over a Unix socket.
#include "core/server.h"

int main(int argc, char** argv) {
  return core::runServer(argc, argv);
}
