// The RAM fit estimate made before every model load. Thread-safe: reads /proc afresh at every call.
#pragma once

#include <string>

#include "config/config.h"
#include "util/error.h"

namespace model {

// Refuses a model whose estimated memory need exceeds the memory available now. Reads the record's Path,
// Name and context size only. `meminfoPath` is a seam for tests.
util::Status modelFitError(const config::ModelConfig& model, const std::string& meminfoPath = "/proc/meminfo");

// MemAvailable of /proc/meminfo in GB, or 0 when it cannot be determined.
double availableRAMGB(const std::string& meminfoPath = "/proc/meminfo");

}  // namespace model
