#include "util/value_text.h"

#include "util/text.h"

namespace util::text {

std::string defaultText(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return numberDefaultText(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "<nil>";
  return json::encode(value);
}

}  // namespace util::text
