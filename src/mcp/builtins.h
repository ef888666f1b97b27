// Start-up registration of the built-in tool plugins. Not thread-safe: called once from main before any other
// thread starts.
#pragma once

namespace mcp {

// Creates the empty plugin registry and registers the built-in plugins in their fixed order, recording the
// home directory for the file sandbox on the way.
void registerBuiltins();

}  // namespace mcp
