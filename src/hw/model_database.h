// The table of well-known models and their memory needs. Thread-safe: the table is built once, on first use,
// and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hw {

struct ModelEntry {
  std::string Name;
  double ParamsB = 0;  // parameters, in billions
  std::string Precision;
  std::string Category;
  double MinVRAMGB = 0;  // memory need in GB, from CalculateVRAM
};

// Memory need in GB of a model with `paramsB` billion parameters stored at `precision` ("fp16", "int4", ...;
// any word it does not know counts as two bytes a parameter).
double CalculateVRAM(double paramsB, std::string_view precision);

// The 36 known models in table order, each with its memory need filled in.
const std::vector<ModelEntry>& modelDatabase();

}  // namespace hw
