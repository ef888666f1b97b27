// JSON reading and writing with the daemon's wire rules. Thread-safe: pure functions over values.
//
// Two value types are used:
//   Value  - a generic JSON value (tool parameters, reply objects). Objects are maps: written with their keys
//            sorted byte by byte. Numbers coming out of `parse` are always doubles.
//   Record - a record being written (the configuration file, request bodies): members come out in the order
//            they were inserted, which is the record's declared order.
// Decoding JSON into a record goes through `Node` (the document as written, duplicate members included) and
// `ObjectDecoder` (member matching, type checks and null rules).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace util::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxDepth = 10000;

// ---- Writing ----

// Compact JSON: no blanks or line breaks. Text is escaped as the wire demands: \" \\ \b \f \n \r \t, other
// control characters as \u00xx (lower-case hex), "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028/\u2029, each byte that is not valid UTF-8 as U+FFFD (written \ufffd). Numbers take the shortest form
// that reads back to the same double (0.7, 512, 1e+21, 1e-7); NaN and infinities, which JSON cannot hold, as
// null. Deep values are written without recursion.
std::string encode(const Value& value);
std::string encode(const Record& value);

// Indented with two blanks per level, "key": value, "{}" and "[]" for empty containers, no final newline.
std::string encodeIndent(const Value& value);
std::string encodeIndent(const Record& value);

// encode(value) appended to `out`.
void appendEncoded(std::string& out, const Value& value);
void appendEncoded(std::string& out, const Record& value);

// Appends `text` as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view text);

// The JSON text of a number (shortest round-trip form; integral values without a fraction; "-0" for negative
// zero; "null" for NaN and infinities).
std::string numberText(double number);

// ---- Reading ----

// The document as written: objects keep every member in document order, duplicates included. Copying and
// destroying a Node never recurse, so a document nested kMaxDepth deep is safe on any thread's stack.
struct Node {
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;         // plus or minus infinity for a number too large for a double
  bool integral = false;     // a number written without fraction or exponent that fits in int64
  std::int64_t integer = 0;  // its value when `integral`
  std::string text;          // the string's value (invalid UTF-8 already replaced by U+FFFD); for a number
                             // too large for a double, the number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  Node() = default;
  Node(const Node& other);
  Node(Node&&) noexcept = default;
  Node& operator=(const Node& other);
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  bool isNull() const { return kind == Kind::Null; }
  // A number too large for a double. It may stand in a member that nothing reads; whatever does read it (a
  // decoded field, a list item, a generic value) fails with "json: number overflow parsing '<number>'".
  bool outOfRange() const { return kind == Kind::Number && std::isinf(number); }
  // The generic value: numbers as doubles, a later duplicate member replacing an earlier one.
  Value toValue() const;
};

// Reads exactly one JSON value with optional white space around it. Bytes that are not valid UTF-8 are read
// as U+FFFD, and so is a \u escape of a lone surrogate; a leading byte order mark is an error; nesting deeper
// than kMaxDepth fails. A number too large for a double is kept as `outOfRange` inside the value (where it
// may go unread) and fails only as the whole value. Errors start with "json: ".
Result<Node> parseNode(std::string_view text);

// Reads the first JSON value of `text` as parseNode does; whatever follows it is not read.
Result<Node> parseFirstNode(std::string_view text);

// parseNode(text) turned into a generic value; it fails when the value holds a number too large for a
// double.
Result<Value> parse(std::string_view text);

// True when parse(text) succeeds.
bool valid(std::string_view text);

// Decodes one JSON object into a record's fields. Each member is matched to a key exactly or, failing that,
// without regard to case (Unicode simple folding); members matching no key are ignored, whatever they hold;
// a later member wins. A member of the wrong type, or one that is read and holds a number too large for a
// double, fails the whole decoding. Null leaves a field as it was, except that it empties a list or a map.
// Decoding a null node succeeds and changes nothing; any other non-object fails.
// A repeated nested record or map member is decoded over what the earlier one set (its members merge); a
// repeated list member replaces the list.
class ObjectDecoder {
 public:
  using Decode = std::function<Status(const Node&)>;

  ObjectDecoder& text(std::string key, std::string& out);
  ObjectDecoder& integer(std::string key, std::int64_t& out);  // no fraction, no exponent, int64 range
  ObjectDecoder& number(std::string key, double& out);
  ObjectDecoder& boolean(std::string key, bool& out);
  // A nested record: `decode` gets the member's node when it is not null.
  ObjectDecoder& object(std::string key, Decode decode);
  // A list: `clear` runs for null and before the items are decoded; `item` decodes each element in order.
  ObjectDecoder& list(std::string key, std::function<void()> clear, Decode item);
  // A generic object (map of values): null empties it (an object becomes {}, anything else null); anything
  // but an object fails. An object is merged into `out` when `out` already is one.
  ObjectDecoder& map(std::string key, Value& out);

  Status decode(const Node& node) const;

 private:
  struct Field {
    std::string key;
    std::function<Status(const Node&)> set;  // called for every non-null member
    std::function<void()> onNull;            // may be empty
  };
  std::vector<Field> fields_;
};

namespace detail {
// The general reader alone: parseNode (`whole`) and parseFirstNode without the quick pass that parseNode
// tries first on common texts. The two must agree on every text.
Result<Node> readGeneral(std::string_view text, bool whole);
// The rules ObjectDecoder and RecordDecoder share. read: a non-null member's node into a field of the
// type of `out` (`key` names it in errors).
Status read(const Node& node, const std::string& key, std::string& out);
Status read(const Node& node, const std::string& key, std::int64_t& out);
Status read(const Node& node, const std::string& key, double& out);
Status read(const Node& node, const std::string& key, bool& out);
Status read(const Node& node, const std::string& key, Value& out);
// A null member's effect on a map field.
void clearMap(Value& out);
// Fails for a node that is neither null nor an object, and for a member read that is out of range.
Status checkDecodable(const Node& node);
Status checkMember(const Node& member);
bool sameKeyFolded(std::string_view key, std::string_view name);
// The field a member named `name` decodes into: an exact match of its key first, then one without regard to
// case; null when none.
template <class Field>
const Field* findField(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& field : fields) {
    if (field.key == name) return &field;
  }
  for (const Field& field : fields) {
    if (sameKeyFolded(field.key, name)) return &field;
  }
  return nullptr;
}
}  // namespace detail

// ObjectDecoder's rules for a record type T, with the field table built once (e.g. a static) and used for
// any number of decodings, on any thread: fields are members of T rather than bound variables.
template <class T>
class RecordDecoder {
 public:
  RecordDecoder& text(std::string key, std::string T::*member) { return add(std::move(key), member); }
  RecordDecoder& integer(std::string key, std::int64_t T::*member) { return add(std::move(key), member); }
  RecordDecoder& number(std::string key, double T::*member) { return add(std::move(key), member); }
  RecordDecoder& boolean(std::string key, bool T::*member) { return add(std::move(key), member); }
  RecordDecoder& map(std::string key, Value T::*member) { return add(std::move(key), member); }

  Status decode(const Node& node, T& out) const {
    if (node.isNull()) return {};
    if (auto status = detail::checkDecodable(node); !status) return status;
    for (const auto& [name, value] : node.members) {
      const Field* field = detail::findField(fields_, name);
      if (field == nullptr) continue;
      if (value.isNull()) {
        if (auto* member = std::get_if<Value T::*>(&field->member)) detail::clearMap(out.**member);
        continue;
      }
      if (auto status = detail::checkMember(value); !status) return status;
      auto status = std::visit([&](auto member) { return detail::read(value, field->key, out.*member); },
                               field->member);
      if (!status) return status;
    }
    return {};
  }

 private:
  struct Field {
    std::string key;
    std::variant<std::string T::*, std::int64_t T::*, double T::*, bool T::*, Value T::*> member;
  };
  template <class M>
  RecordDecoder& add(std::string key, M T::*member) {
    fields_.push_back(Field{std::move(key), member});
    return *this;
  }
  std::vector<Field> fields_;
};

// Convenience for lists of records: decodes each element with `decodeItem` into a fresh T appended to `out`.
template <class T, class F>
ObjectDecoder& listOf(ObjectDecoder& decoder, std::string key, std::vector<T>& out, F decodeItem) {
  return decoder.list(
      std::move(key), [&out] { out.clear(); },
      [&out, decodeItem](const Node& node) -> Status {
        T item{};
        if (auto status = decodeItem(node, item); !status) return status;
        out.push_back(std::move(item));
        return {};
      });
}

}  // namespace util::json
