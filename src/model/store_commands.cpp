#include "model/store_commands.h"

#include "config/config.h"
#include "hw/channel.h"
#include "util/reply.h"
#include "util/text.h"

namespace model {

namespace {

std::string errorReply(const util::Error& error) {
  return util::reply::error(error.text());
}

std::string pullReply(const ModelManager& store, const hw::ChannelManager* channels, const std::string& url,
                      std::string (*shown)(std::string_view));

}  // namespace

std::string modelListCommand() {
  return modelListCommand(modelManager());
}

std::string modelListCommand(const ModelManager& store) {
  // A directory that cannot be read lists as empty.
  auto models = store.List().value_or(std::vector<DownloadedModel>{});
  if (models.empty()) return util::reply::ok("No models downloaded. Use 'model pull <url>' to download one.");
  std::string reply = util::reply::ok("Downloaded Models:");
  for (const auto& m : models) {
    // A control character in a name could end the reply early; a pull refuses such names, but a file may
    // have come by other means.
    reply += "  " + util::text::padRight(util::text::blankControls(m.Name), 30) + " " +
             util::text::fixed(m.SizeGB, 1, 5) + " GB  [" + m.Backend + "]\n";
  }
  return reply;
}

std::string modelSearchCommand(const std::string& text) {
  auto results = searchHuggingFaceModels(text);
  if (!results) return errorReply(results.error());
  if (results->empty()) {
    return util::reply::ok("No GGUF models found for " + util::text::goQuote(util::text::trim(text)));
  }
  std::string reply = util::reply::ok("Hugging Face GGUF models:");
  for (std::size_t i = 0; i < results->size(); ++i) {
    const remoteModel& m = (*results)[i];
    // Results without a GGUF file are left out but keep their number.
    const RemoteSibling* file = ggufFile(m);
    if (!file) continue;
    // The hub's text, not the user's: its control characters could end the reply early or forge the next.
    reply += "  " + std::to_string(i + 1) + ". " + util::text::blankControls(m.ID) + " / " +
             util::text::blankControls(file->Filename) + "  (" + std::to_string(m.Downloads) +
             " downloads)\n";
  }
  reply += "Use 'model download <name>' to download the first matching model.\n";
  return reply;
}

std::string modelDownloadCommand(const std::string& text) {
  return modelDownloadCommand(modelManager(), hw::channelManager().get(), config::kDefaultDownloadURL, text);
}

std::string modelDownloadCommand(const ModelManager& store, const hw::ChannelManager* channels,
                                 std::string_view hubBase, const std::string& text) {
  auto results = searchHuggingFaceModels(text);
  if (!results) return errorReply(results.error());
  for (const auto& m : *results) {
    if (const RemoteSibling* file = ggufFile(m)) {
      // The hub chose this address (its id goes in as sent), so the reply shows what it echoes of it with
      // the control characters blanked, as a search does.
      return pullReply(store, channels, ggufURLAt(hubBase, m.ID, file->Filename), util::text::blankControls);
    }
  }
  return util::reply::error("No downloadable GGUF file found for " +
                            util::text::goQuote(util::text::trim(text)));
}

std::string modelPullCommand(const std::string& url) {
  auto channels = hw::channelManager();
  return modelPullCommand(modelManager(), channels.get(), url);
}

std::string modelPullCommand(const ModelManager& store, const hw::ChannelManager* channels,
                             const std::string& url) {
  return pullReply(store, channels, url, [](std::string_view text) { return std::string(text); });
}

namespace {

std::string pullReply(const ModelManager& store, const hw::ChannelManager* channels, const std::string& url,
                      std::string (*shown)(std::string_view)) {
  if (channels) {
    auto disk = channels->Get("DISK");
    if (disk && disk->Available && disk->Remaining() < 1.0) {
      return util::reply::error("Insufficient disk space: only " + util::text::fixed(disk->Remaining(), 1) +
                                " GB remaining");
    }
  }
  auto pulled = store.Pull(url);
  if (!pulled) return util::reply::error(shown(pulled.error().text()));
  return util::reply::ok("Downloaded: " + shown(pulled->Name) + " (" + util::text::fixed(pulled->SizeGB, 1) +
                         " GB)");
}

}  // namespace

std::string modelRemoveCommand(const std::string& name) {
  return modelRemoveCommand(modelManager(), name);
}

std::string modelRemoveCommand(const ModelManager& store, const std::string& name) {
  // The name is a stored file's: its control characters show as blanks, as in "model list", so that it can
  // neither end the reply early nor forge another.
  if (auto removed = store.Remove(name); !removed) {
    return util::reply::error(util::text::blankControls(removed.error().text()));
  }
  return util::reply::ok("Removed model: " + util::text::blankControls(name));
}

}  // namespace model
