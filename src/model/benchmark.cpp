/*
 * Implements the benchmark and validate commands. The benchmark command finds a downloaded model
 * by exact name and loads it in a fresh child through the "llamacpp" backend. It wraps the model
 * in OwnModel so the child is closed on every return, then hands it to BenchmarkModel.
 * BenchmarkModel runs an untimed warm-up and then timed completions against an injectable clock.
 * The validate command finds a table entry by case-insensitive name and builds a verdict from the
 * channel manager's fit check, listing GPU, memory and AVX2 shortfalls when the model does not
 * fit.
 */
#include "model/benchmark.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "util/reply.h"
#include "util/text.h"

namespace model {
namespace {

constexpr int kTimedRuns = 3;
// The same sampling as completionOptions(0): 512 tokens, temperature 0.7, top-p 0.9.
const language_model::Options kBenchmarkOptions{512, 0.7, 0.9};

// Holds a benchmark's model for the benchmark's whole run and closes it (killing and reaping the child) on
// every way out. (A shutdown in the middle closes it through language_model::closeAllServers.)
class OwnModel {
 public:
  explicit OwnModel(std::shared_ptr<language_model::Model> model) : model_(std::move(model)) {}
  // Copying is deleted below so that Close runs exactly once, from the single owner.
  ~OwnModel() { model_->Close(); }
  OwnModel(const OwnModel&) = delete;
  OwnModel& operator=(const OwnModel&) = delete;

  language_model::Model& operator*() const { return *model_; }

 private:
  std::shared_ptr<language_model::Model> model_;
};

std::string secondsText(std::int64_t nanoseconds) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  // Whole seconds and the remainder are converted separately so that large counts keep their
  // nanosecond precision. For example, 2'345'678'901 ns becomes 2 + 0.345678901 before it is
  // formatted to two decimals.
  const double seconds =
      static_cast<double>(nanoseconds / kPerSecond) + static_cast<double>(nanoseconds % kPerSecond) / 1e9;
  return util::text::fixed(seconds, 2);
}

}  // namespace

std::string modelBenchmarkCommand(const std::string& name) {
  return modelBenchmarkCommand(modelManager(), name);
}

std::string modelBenchmarkCommand(const ModelManager& store, const std::string& name) {
  // A directory that cannot be read lists as empty.
  const auto models = store.List().value_or(std::vector<DownloadedModel>{});
  const auto target =
      std::find_if(models.begin(), models.end(), [&](const DownloadedModel& m) { return m.Name == name; });
  if (target == models.end()) {
    return util::reply::error("Model " + util::text::goQuote(name) +
                              " not found. Use 'model list' to see available models.");
  }
  auto backend = language_model::Get("llamacpp");
  // An unregistered backend reports the registry's own error text.
  if (!backend) return util::reply::error(backend.error().text());

  // A child of its own even when the same file is loaded already: the benchmark shares nothing with the
  // loaded models, so it needs no modelsMu and holds up no other connection.
  auto loaded = (*backend)->Load(target->Path);
  if (!loaded) return util::reply::error("Cannot load model for benchmarking: " + loaded.error().text());
  // Constructed only after a successful load, so the destructor never sees a failed or empty
  // result.
  const OwnModel model(std::move(*loaded));

  auto result = BenchmarkModel(*model, kBenchmarkPrompt);
  if (!result) return util::reply::error("Benchmark failed: " + result.error().text());
  return util::reply::ok("Benchmark " + target->Name + ":\n" + *result);
}

util::Result<std::string> BenchmarkModel(language_model::Model& model, std::string_view prompt) {
  return BenchmarkModel(model, prompt, [] { return std::chrono::steady_clock::now(); });
}

util::Result<std::string> BenchmarkModel(language_model::Model& model, std::string_view prompt,
                                         const MonotonicNow& now) {
  // The first completion pays for warming the engine up; it is not timed.
  if (auto warmup = model.Generate(std::stop_token{}, "hello", kBenchmarkOptions); !warmup) {
    return util::wrap("warmup failed", warmup.error());
  }
  std::chrono::nanoseconds total{0};
  for (int run = 0; run < kTimedRuns; ++run) {
    const auto started = now();
    auto completion = model.Generate(std::stop_token{}, prompt, kBenchmarkOptions);
    if (!completion)
      return util::wrap("benchmark iteration " + std::to_string(run) + " failed", completion.error());
    // Each run's clock readings bracket the Generate call alone, so the string building between
    // runs is not counted.
    total += now() - started;
  }
  // Example: runs of 1.2 s, 1.5 s and 1.8 s total 4.5e9 ns, and the average is 1.5e9 ns, which
  // shows as "1.50".
  const std::int64_t average = total.count() / kTimedRuns;  // whole nanoseconds, truncated
  return "Benchmark: " + std::to_string(kTimedRuns) + " iterations, avg " + secondsText(average) +
         "s per inference";
}

std::string modelValidateCommand(const std::string& name) {
  return modelValidateCommand(*hw::ensureChannelManager(), name);
}

std::string modelValidateCommand(const hw::ChannelManager& channels, const std::string& name) {
  const auto& table = hw::modelDatabase();
  const auto entry = std::find_if(table.begin(), table.end(), [&](const hw::ModelEntry& row) {
    // The first row in table order whose name matches ignoring case is used.
    return util::text::equalFold(row.Name, name);
  });
  if (entry == table.end()) {
    return util::reply::error("Model " + util::text::goQuote(name) +
                              " not found in database. Use 'hw' to see compatible models.");
  }
  // The line break is added here because the verdict has none of its own.
  return ValidateModelForHardware(channels, *entry) + "\n";
}

std::string ValidateModelForHardware(const hw::ModelEntry& entry) {
  return ValidateModelForHardware(*hw::ensureChannelManager(), entry);
}

std::string ValidateModelForHardware(const hw::ChannelManager& channels, const hw::ModelEntry& entry) {
  const hw::ModelFit fit = channels.ValidateModel(entry);
  if (fit.fits) return "[OK] " + entry.Name + " fits on " + fit.message;

  const double need = entry.MinVRAMGB;
  const auto shortOf = [&](std::string_view what, const std::shared_ptr<const hw::Channel>& channel) {
    return "Insufficient " + std::string(what) + ": need " + util::text::fixed(need, 1) + " GB, have " +
           util::text::fixed(channel->Capacity, 1) + " GB";
  };
  std::vector<std::string> issues;
  // Only a channel that exists and is available is compared. The same MinVRAMGB figure is tested
  // against both GPU and MEM capacity.
  if (const auto gpu = channels.Get("GPU"); gpu && gpu->Available && need > gpu->Capacity) {
    issues.push_back(shortOf("VRAM", gpu));
  }
  if (const auto mem = channels.Get("MEM"); mem && mem->Available && need > mem->Capacity) {
    issues.push_back(shortOf("RAM", mem));
  }
  // Checked whatever the memory result, so a lack of AVX2 is listed alongside any shortfall.
  if (!channels.GetHardwareInfo().CPUFeatures.HasAVX2) {
    issues.push_back("CPU lacks AVX2 (required for quantized models)");
  }
  // When none of the specific checks fires, the fit check's own message is the one issue, so the
  // list is never empty.
  if (issues.empty()) issues.push_back(fit.message);

  std::string verdict = std::string(util::reply::kFail) + entry.Name + "\n  Issues:";
  for (const std::string& issue : issues)
    verdict += "\n    - " + issue;
  return verdict;
}

}  // namespace model
