// The model store (one GGUF file per model in the models directory: listing, downloading, removal) and the
// model hub client (search, file addresses). Thread-safe: a ModelManager holds only settings fixed at
// construction; pulls of the same file name are kept apart by a process-wide table, through which the
// shutdown also cancels them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace model {

// One model file of the store.
struct DownloadedModel {
  std::string Name;  // the file name without ".gguf"
  std::string Path;  // the models directory joined with the file name
  double SizeGB = 0;
  std::string Backend;  // always "llamacpp"
  double ParamsB = 0;   // never filled
};

// One file of a hub repository.
struct RemoteSibling {
  std::string Filename;
  std::int64_t Size = 0;
};

// One repository of the hub's search answer.
struct remoteModel {
  std::string ID;
  std::int64_t Downloads = 0;
  std::int64_t Likes = 0;
  std::vector<RemoteSibling> Sibling;
};

inline constexpr std::chrono::milliseconds kSearchTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::minutes(30);

class ModelManager {
 public:
  // `maxSizeGB` <= 0 means no size limit.
  ModelManager(std::string dir, double maxSizeGB);

  const std::string& dir() const { return dir_; }
  double maxSizeGB() const { return maxSizeGB_; }

  // The ".gguf" files of the directory, by name. A directory that cannot be read gives an empty list and
  // the error.
  util::Result<std::vector<DownloadedModel>> List() const;
  // Downloads `url` into the directory (through "<file>.tmp", renamed when complete); a file already
  // present is returned as it is, without any request.
  util::Result<DownloadedModel> Pull(const std::string& url) const;
  // Deletes "<name>.gguf". Names holding "/" or NUL are answered as not found, so nothing outside the
  // directory can be reached.
  util::Status Remove(const std::string& name) const;

  // The limit on one whole download; tests shorten it.
  std::chrono::milliseconds downloadTimeout = kDownloadTimeout;

 private:
  std::string dir_;
  double maxSizeGB_ = 0;
};

// Creates the directory (and its parents, mode 0755; a failure is ignored) and the store over it.
std::shared_ptr<ModelManager> NewModelManager(const std::string& dir, double maxSizeGB = 0);

// The process-wide store (sharedModelManager), made on first use from the configuration's models directory
// and size limit and kept for the life of the process.
ModelManager& modelManager();

// For the end of the shutdown: stops every download in flight, removes its ".tmp" file at once and refuses
// the temporary file of any pull that starts later, so the process leaves no partial download behind.
void cancelDownloads();

// The byte limit of a size limit in GB; nothing when there is no limit (0 or less, or too large for 64
// bits).
std::optional<std::int64_t> downloadLimitBytes(double maxSizeGB);

// The hub's search for GGUF repositories matching `query`, in the hub's order, at the configuration's
// "download_url" (read at each call).
util::Result<std::vector<remoteModel>> searchHuggingFaceModels(const std::string& query);
util::Result<std::vector<remoteModel>> searchHuggingFaceModels(const std::string& query,
                                                               std::chrono::milliseconds timeout);

// The search address for a trimmed query at a "download_url" (trailing "/" dropped; none left: the built-in
// hub address).
std::string searchURL(std::string_view downloadURL, std::string_view query);

// The download address of file `file` of repository `id` at the built-in hub address.
std::string ggufURL(std::string_view id, std::string_view file);
// The same at another hub address (tests point it at a stand-in hub).
std::string ggufURLAt(std::string_view base, std::string_view id, std::string_view file);

// The repository's GGUF file: the first file whose name ends in ".gguf" after lower-casing, or null.
const RemoteSibling* ggufFile(const remoteModel& model);

// Percent-encodings of the hub's addresses: a query component (blank as "+") and one path segment.
std::string queryEscape(std::string_view s);
std::string pathSegmentEscape(std::string_view s);

}  // namespace model
