/*
 * Estimates whether a model file fits in the memory available now. availableRAMGB reads the
 * MemAvailable line of a meminfo-style file. modelFitError sizes the file, adds a
 * context-dependent KV term and a fixed overhead, and compares the total with that figure. When
 * the file gives 0, it falls back to the MEM channel's remaining capacity.
 */
#include "model/fit.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "hw/channel.h"
#include "util/io.h"
#include "util/text.h"

namespace model {

double availableRAMGB(const std::string& meminfoPath) {
  const auto info = util::io::readFile(meminfoPath);
  if (!info) return 0;
  for (std::string_view line : util::text::lines(*info)) {
    if (!line.starts_with("MemAvailable:")) continue;
    auto fields = util::text::fields(line);
    // A label with no number after it counts as undetermined.
    if (fields.size() < 2) return 0;
    const std::string number(fields[1]);
    char* end = nullptr;
    errno = 0;
    const double kB = std::strtod(number.c_str(), &end);
    // The whole field must parse: trailing characters or an out-of-range value give 0.
    if (end != number.c_str() + number.size() || errno == ERANGE) return 0;
    // The value is in kB, so it is divided by 1024 twice. For example, 16'384'000 kB becomes
    // 15.625 GB.
    return kB * (1.0 / 1024) * (1.0 / 1024);
  }
  return 0;
}

util::Status modelFitError(const config::ModelConfig& model, const std::string& meminfoPath) {
  struct stat st {};
  if (::stat(model.Path.c_str(), &st) != 0) return util::fail("model file not found: " + model.Path);

  const double modelGB = static_cast<double>(st.st_size) * (1.0 / (1u << 30));
  // Example: an 8 GiB file with context 8192 gives kvGB 0.5 and an estimate of 1.15·8 + 0.5 + 0.5
  // = 10.2 GB.
  const double kvGB = (static_cast<double>(model.LlamaCpp.ContextSize) * (1.0 / 4096)) * 0.25;
  const double estimate = (1.15 * modelGB + kvGB) + 0.5;

  const auto channels = hw::ensureChannelManager();
  double available = availableRAMGB(meminfoPath);
  if (available == 0) {
    auto mem = channels ? channels->Get("MEM") : nullptr;
    if (mem && mem->Available) available = mem->Remaining();
  }
  // An undetermined figure is no reason to refuse.
  if (!(available > 0)) return {};
  if (estimate > available) {
    using util::text::fixed;
    return util::fail("model " + util::text::goQuote(model.Name) + " is unlikely to fit in RAM: estimated " +
                      fixed(estimate, 1) + " GB (" + fixed(modelGB, 1) + " GB model + " +
                      fixed(estimate - modelGB, 1) + " GB runtime/KV cache), available " +
                      fixed(available, 1) +
                      " GB. Choose a smaller/stronger-quantized GGUF, lower context_size, or free memory");
  }
  return {};
}

}  // namespace model
