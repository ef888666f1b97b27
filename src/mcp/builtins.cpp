#include "mcp/builtins.h"

#include <memory>

#include "mcp/agent.h"
#include "mcp/code.h"
#include "mcp/date.h"
#include "mcp/file.h"
#include "mcp/math.h"
#include "mcp/plugin.h"

namespace mcp {

void registerBuiltins() {
  resetRegistry();
  Register(std::make_unique<agentPlugin>());
  Register(std::make_unique<codePlugin>());
  Register(std::make_unique<datePlugin>());
  // The sandbox's home root is taken once, before the file plugin exists.
  recordHomeDir();
  Register(std::make_unique<filePlugin>());
  Register(std::make_unique<mathPlugin>());
}

}  // namespace mcp
