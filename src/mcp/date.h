// The date plugin: current local time, calendar offsets and day differences. Thread-safe: stateless; it reads
// the clock and the process's time zone (set through TZ and tzset before threads start).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "mcp/plugin.h"

namespace mcp {

class datePlugin : public Plugin {
 public:
  std::string Description() const override;
  util::Result<std::string> Execute(const std::string& name, const Params& params) const override;
  std::string Name() const override;
  std::vector<Tool> Tools() const override;
};

// The tools' work at a given instant, so that tests can stand on either side of a daylight-saving change.
std::string dateNow(std::time_t now);
util::Result<std::string> dateCalculate(const util::json::Value& days, std::time_t now);
util::Result<std::string> dateDiff(const util::json::Value& date1, const util::json::Value& date2);

}  // namespace mcp
