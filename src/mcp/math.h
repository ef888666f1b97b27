// The math plugin and the number conversion shared by the tools. Thread-safe: stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/plugin.h"

namespace mcp {

// Reads a whole text as a double: an optional sign and decimal digits with an optional fraction and exponent,
// a hexadecimal mantissa after "0x" with a "p" exponent, single underscores between digits, or "inf",
// "infinity" and "nan" in any case. No blanks are allowed around it. A value beyond the double range fails
// ("parsing %q: value out of range"); one too small for it reads as 0 or the nearest subnormal.
util::Result<double> parseFloat(std::string_view text);

// A tool's numeric argument: a JSON number as it is, or a text read by parseFloat. Anything else (absent,
// null, true, false, a list, an object) fails with "invalid numeric value: %v".
util::Result<double> toFloat(const util::json::Value& value);

class mathPlugin : public Plugin {
 public:
  std::string Description() const override;
  util::Result<std::string> Execute(const std::string& name, const Params& params) const override;
  std::string Name() const override;
  std::vector<Tool> Tools() const override;
};

}  // namespace mcp
