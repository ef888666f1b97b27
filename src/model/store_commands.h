// The model store commands: list, search, download, pull and remove, each answering a reply text.
// Thread-safe: they keep no state of their own and run on the calling connection's thread, without modelsMu.
#pragma once

#include <string>
#include <string_view>

#include "model/store.h"

namespace hw {
class ChannelManager;
}

namespace model {

// "model list"
std::string modelListCommand();
// "model search <text>" and the JSON "model.search"; the text as received (it is trimmed here).
std::string modelSearchCommand(const std::string& text);
// The approved "model.download": fetches the GGUF file of the first suitable search result.
std::string modelDownloadCommand(const std::string& text);
// The approved "model.pull".
std::string modelPullCommand(const std::string& url);
// The approved "model.remove".
std::string modelRemoveCommand(const std::string& name);

// The same commands over a given store, channel manager (null: no disk check) and hub address for the
// download; the ones above pass the shared store, the process-wide channel manager and the built-in hub.
std::string modelListCommand(const ModelManager& store);
std::string modelPullCommand(const ModelManager& store, const hw::ChannelManager* channels,
                             const std::string& url);
std::string modelDownloadCommand(const ModelManager& store, const hw::ChannelManager* channels,
                                 std::string_view hubBase, const std::string& text);
std::string modelRemoveCommand(const ModelManager& store, const std::string& name);

}  // namespace model
