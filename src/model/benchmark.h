// "model benchmark" and "model validate". Thread-safe: a benchmark runs a model of its own without modelsMu;
// validation only reads the channel manager and the known-model table.
#pragma once

#include <string>

namespace model {

std::string modelBenchmarkCommand(const std::string& name);
std::string modelValidateCommand(const std::string& name);

}  // namespace model
