// "model benchmark" and "model validate". Thread-safe: a benchmark runs a model of its own without modelsMu;
// validation only reads the channel manager and the known-model table.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "hw/channel.h"
#include "hw/model_database.h"
#include "language_model/backend.h"
#include "model/store.h"
#include "util/error.h"

namespace model {

// The prompt of the timed runs.
inline constexpr std::string_view kBenchmarkPrompt = "What is 2+2?";

// Times completions of the downloaded model `name` (exact name) in a llama-server child of its own, which is
// killed and reaped before the reply goes back. The store is the process-wide one unless given.
std::string modelBenchmarkCommand(const std::string& name);
std::string modelBenchmarkCommand(const ModelManager& store, const std::string& name);

// The monotonic time source of the timed runs; tests hand in a scripted one.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// One untimed warm-up ("hello"), then three timed completions of `prompt`; the result text gives their
// average.
util::Result<std::string> BenchmarkModel(language_model::Model& model, std::string_view prompt);
util::Result<std::string> BenchmarkModel(language_model::Model& model, std::string_view prompt,
                                         const MonotonicNow& now);

// Whether the known model `name` (any case) fits this machine. The channel manager is the process-wide one
// (probed first when there is none yet) unless given.
std::string modelValidateCommand(const std::string& name);
std::string modelValidateCommand(const hw::ChannelManager& channels, const std::string& name);

// The verdict for one known model, without a final line break.
std::string ValidateModelForHardware(const hw::ModelEntry& entry);
std::string ValidateModelForHardware(const hw::ChannelManager& channels, const hw::ModelEntry& entry);

}  // namespace model
