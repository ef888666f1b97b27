#include "util/value_text.h"

#include <cstddef>
#include <vector>

#include "util/text.h"

namespace util::text {

namespace {

// Everything but a list: an object keeps its compact JSON.
std::string itemText(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return numberDefaultText(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "<nil>";
  return json::encode(value);
}

}  // namespace

std::string defaultText(const json::Value& value) {
  if (!value.is_array()) return itemText(value);
  // A client may nest lists as deep as the reader allows, so the open ones are kept on a stack of our own
  // rather than on the connection thread's.
  struct Open {
    const json::Value* list;
    std::size_t next;
  };
  std::vector<Open> open;
  std::string out;
  const json::Value* at = &value;
  while (at != nullptr) {
    if (at->is_array()) {
      out += '[';
      open.push_back({at, 0});
    } else {
      out += itemText(*at);
    }
    // On to the next item of the innermost list that has one, closing those that are done.
    at = nullptr;
    while (at == nullptr && !open.empty()) {
      Open& top = open.back();
      if (top.next < top.list->size()) {
        if (top.next > 0) out += ' ';
        at = &(*top.list)[top.next++];
      } else {
        out += ']';
        open.pop_back();
      }
    }
  }
  return out;
}

}  // namespace util::text
