// The file plugin and its path sandbox: file tools confined to the home directory recorded at start-up, the
// working directory and the temporary directory. Thread-safety: the recorded home directory is written once
// by recordHomeDir before other threads start and only read afterwards; the tools keep no other state and
// run on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/plugin.h"

namespace mcp {

class filePlugin : public Plugin {
 public:
  std::string Description() const override;
  util::Result<std::string> Execute(const std::string& name, const Params& params) const override;
  std::string Name() const override;
  std::vector<Tool> Tools() const override;
};

// Records $HOME (empty when unset or empty) as the sandbox's home root. Called once at start-up, before the
// file plugin is registered; later changes of HOME have no effect until it is called again.
void recordHomeDir();
const std::string& recordedHomeDir();

// Cleans `path`, makes it absolute against the working directory and admits it when its resolved form lies
// in the recorded home, the working directory or the temporary directory ($TMPDIR, else /tmp). Returns the
// cleaned absolute path, or "access denied: %s (only home, cwd and tmp directories are allowed)". A path
// holding a NUL byte is refused outright. The file tools do not act on the text this returns: they act on
// the descriptors of the very look-up that was judged.
util::Result<std::string> sanitizePath(std::string_view path);

// Where `path` really leads: every symbolic link resolved, also a dangling one (its target judged as if it
// existed); the part below the first missing element is appended as written, and so is the part below a link
// loop. Empty when the path cannot be judged (an unreadable link, no descriptors left, a link under /proc
// whose text leads elsewhere than the kernel goes through it, a ".." that does not lead back to the directory
// the walk came through, or one above where a relative path starts).
std::optional<std::string> resolveForCheck(std::string_view path);

// Whether `path` lies in `root` (or is it), element by element after lexical cleaning; /home/ann holds
// /home/ann/x but not /home/anna. An absolute path never lies in a relative root and the reverse.
bool isWithin(std::string_view path, std::string_view root);

}  // namespace mcp
