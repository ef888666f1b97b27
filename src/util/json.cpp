#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "util/text.h"

namespace util::json {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Room reserved for the members of a top-level object: a request line's few. Kept under 1 KiB, the largest
// block glibc's allocator hands out from its per-thread cache; a larger one takes the shared arena's path.
constexpr std::size_t kRootMembers = 1000 / sizeof(std::pair<std::string, Node>);

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes the code point at `i` and returns it with its length; an invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF yields (kInvalid, 1), so every bad byte is replaced on its own.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto at = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (left >= 2 && continuation(at(i + 1))) return {((c & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu), 2};
    return {kInvalid, 1};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return {kInvalid, 1};
    const unsigned char c1 = at(i + 1);
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !continuation(at(i + 2))) return {kInvalid, 1};
    return {((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return {kInvalid, 1};
    const unsigned char c1 = at(i + 1);
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !continuation(at(i + 2)) || !continuation(at(i + 3))) return {kInvalid, 1};
    return {((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) | (at(i + 3) & 0x3Fu), 4};
  }
  return {kInvalid, 1};
}

// ---- Writing ----

void appendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(number);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, number,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(result.ptr - buf);
  // The exponent keeps a sign but no leading zero: 1e-07 becomes 1e-7 (1e+21 stays).
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class J>
void appendScalar(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(value.template get<typename J::number_integer_t>());
      break;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(value.template get<typename J::number_unsigned_t>());
      break;
    case nlohmann::detail::value_t::number_float:
      appendNumber(out, value.template get<double>());
      break;
    case nlohmann::detail::value_t::string:
      appendQuoted(out, value.template get_ref<const typename J::string_t&>());
      break;
    default:  // null, and kinds JSON text cannot hold (binary, discarded)
      out += "null";
      break;
  }
}

// Writes with an explicit stack rather than recursion: a value read from a client may be kMaxDepth deep.
template <class J>
void writeTo(std::string& out, const J& root, bool indent) {
  if (!root.is_object() && !root.is_array()) {
    appendScalar(out, root);
    return;
  }
  struct Frame {
    const J* container;
    typename J::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  const auto newline = [&out](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  const auto open = [&](const J& value) {
    if (value.is_object() || value.is_array()) {
      if (value.empty()) {
        out += value.is_object() ? "{}" : "[]";
      } else {
        out += value.is_object() ? '{' : '[';
        stack.push_back(Frame{&value, value.cbegin(), true});
      }
    } else {
      appendScalar(out, value);
    }
  };

  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const bool object = frame.container->is_object();
    if (frame.next == frame.container->cend()) {
      stack.pop_back();
      if (indent) newline(stack.size());
      out += object ? '}' : ']';
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    if (indent) newline(stack.size());
    if (object) {
      appendQuoted(out, frame.next.key());
      out += indent ? ": " : ":";
    }
    const J& child = *frame.next;
    ++frame.next;
    open(child);  // may grow the stack: `frame` is not used after this
  }
}

template <class J>
std::string write(const J& root, bool indent) {
  std::string out;
  writeTo(out, root, indent);
  return out;
}

// ---- Reading ----

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a \uXXXX escape starting at `i`, or -1.
long escapeAt(std::string_view s, std::size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexDigit(s[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// True when `token` is one whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && digit(token[i]))
      ++i;
    return i - start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == token.size();
}

// True when the JSON number `token` is too large for a double. One too small reads as zero, as the parser
// reads it.
bool beyondDouble(std::string_view token) {
  double value = 0;
  if (std::from_chars(token.data(), token.data() + token.size(), value).ec !=
      std::errc::result_out_of_range) {
    return false;
  }
  // Out of range one way or the other: too large when the first significant digit stands at 10^0 or above.
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long place = 0;  // the power of ten of the first significant digit, before the exponent
  const std::size_t whole = i;
  while (i < token.size() && digit(token[i]))
    ++i;
  if (token[whole] != '0') {
    place = static_cast<long long>(i - whole) - 1;
  } else if (i < token.size() && token[i] == '.') {
    ++i;
    const std::size_t fraction = i;
    while (i < token.size() && token[i] == '0')
      ++i;
    place = -static_cast<long long>(i - fraction) - 1;
  }
  while (i < token.size() && token[i] != 'e' && token[i] != 'E')
    ++i;
  long long exponent = 0;
  if (i < token.size()) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size(); ++i)
      exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000'000LL);  // far past any double
    if (negative) exponent = -exponent;
  }
  return place + exponent >= 0;
}

// A number the parser would refuse as too large for a double, taken out of the text so that the rest can be
// read: `ordinal` counts the numbers of the text in document order.
struct OutOfRange {
  std::size_t ordinal;
  std::string token;
};

// Brings the text into the form the parser accepts while keeping its meaning for the wire: each byte that is
// not valid UTF-8 becomes U+FFFD, and a \u escape of a surrogate that is not part of a pair becomes \ufffd
// (other readers of this protocol take both as U+FFFD rather than rejecting the line). A number too large
// for a double becomes 0, padded with blanks to its length, and is listed in `outOfRange`: the parser would
// reject the whole text for it, even where it sits in a member nothing reads. Returns false when the text
// needs no change.
bool prepare(std::string_view in, std::string& out, std::vector<OutOfRange>& outOfRange) {
  std::size_t copied = 0;
  bool changed = false;
  const auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    if (!changed) out.reserve(in.size() + 16);
    out.append(in.substr(copied, at - copied));
    out.append(with);
    copied = at + length;
    changed = true;
  };
  bool inString = false;
  std::size_t numbers = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      const auto [rune, length] = decodeRune(in, i);
      if (rune == kInvalid) replace(i, 1, kReplacement);
      i += length;
      continue;
    }
    if (!inString && (c == '-' || digit(static_cast<char>(c)))) {
      // In valid JSON a number is the whole run of these characters.
      const std::size_t end = std::min(in.find_first_not_of("0123456789+-.eE", i), in.size());
      const std::string_view token = in.substr(i, end - i);
      const std::size_t ordinal = numbers++;
      // Only an exponent or some 309 digits reach beyond a double.
      const bool large = token.size() > 300 || token.find_first_of("eE") != std::string_view::npos;
      if (large && jsonNumber(token) && beyondDouble(token)) {
        outOfRange.push_back(OutOfRange{ordinal, std::string(token)});
        replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
      }
      i = end;
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (c == '\\' && inString) {
      const long unit = escapeAt(in, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escapeAt(in, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      // Skip the escaped character so that \" does not end the string; a bad escape is the parser's to
      // report.
      if (i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0x80) ++i;
    }
    ++i;
  }
  if (changed) out.append(in.substr(copied));
  return changed;
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string readerMessage(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return "json: " + std::string(text);
}

// Builds the Node tree from the parser's events. The parser itself is iterative; the open containers are kept
// on `open_`, each the last child of the one below it, so growing a container never moves an open one.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Builder(std::vector<OutOfRange> outOfRange) : outOfRange_(std::move(outOfRange)) {}

  Node root;
  std::string error;

  bool null() {
    add();
    return true;
  }
  bool boolean(bool value) {
    Node& node = add();
    node.kind = Node::Kind::Boolean;
    node.boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) {
    Node& node = addNumber();
    node.number = static_cast<double>(value);
    node.integral = true;
    node.integer = value;
    restoreOutOfRange(node);
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    Node& node = addNumber();
    node.number = static_cast<double>(value);
    if (value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      node.integral = true;
      node.integer = static_cast<std::int64_t>(value);
    }
    restoreOutOfRange(node);
    return true;
  }
  // Reached for a fraction, an exponent, or an integer beyond 64 bits: never integral.
  bool number_float(number_float_t value, const string_t& /*raw*/) {
    Node& node = addNumber();
    node.number = value;
    restoreOutOfRange(node);
    return true;
  }
  bool string(string_t& value) {
    Node& node = add();
    node.kind = Node::Kind::String;
    node.text = std::move(value);
    return true;
  }
  bool binary(binary_t& /*value*/) { return false; }  // JSON text holds no binary values
  bool start_object(std::size_t /*size*/) { return openContainer(Node::Kind::Object); }
  bool key(string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return openContainer(Node::Kind::Array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error = readerMessage(ex.what());
    return false;
  }

 private:
  Node& addNumber() {
    Node& node = add();
    node.kind = Node::Kind::Number;
    return node;
  }
  // The numbers arrive in document order, so the next one taken out by `prepare` is known by its count.
  void restoreOutOfRange(Node& node) {
    const std::size_t ordinal = numbers_++;
    if (next_ >= outOfRange_.size() || outOfRange_[next_].ordinal != ordinal) return;
    std::string& token = outOfRange_[next_++].token;
    node.number = token.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
    node.integral = false;
    node.integer = 0;
    node.text = std::move(token);
  }
  Node& add() {
    if (open_.empty()) return root;
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::Array) return parent.items.emplace_back();
    return parent.members.emplace_back(std::move(key_), Node{}).second;
  }
  bool openContainer(Node::Kind kind) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error = "json: exceeded max depth";
      return false;
    }
    Node& node = add();
    node.kind = kind;
    // A request line is one object of a few members: room for them at once rather than growing 1, 2, 4.
    if (open_.empty() && kind == Node::Kind::Object) node.members.reserve(kRootMembers);
    open_.push_back(&node);
    return true;
  }

  std::vector<Node*> open_;
  std::string key_;
  std::vector<OutOfRange> outOfRange_;
  std::size_t numbers_ = 0;
  std::size_t next_ = 0;
};

// Copies everything but the children.
void copyOwn(Node& to, const Node& from) {
  to.kind = from.kind;
  to.boolean = from.boolean;
  to.number = from.number;
  to.integral = from.integral;
  to.integer = from.integer;
  to.text = from.text;
}

bool hasChildren(const Node& node) {
  return !node.items.empty() || !node.members.empty();
}

std::string_view kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return "boolean";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// What the parser said of a number too large for a double before such a number could be read at all.
std::unexpected<Error> outOfRangeError(const Node& node) {
  return fail("json: number overflow parsing '" + node.text + "'");
}

// The first number too large for a double in `node` and everything in it, or null.
const Node* firstOutOfRange(const Node& node) {
  std::vector<const Node*> work{&node};
  while (!work.empty()) {
    const Node* next = work.back();
    work.pop_back();
    if (next->outOfRange()) return next;
    for (auto it = next->members.rbegin(); it != next->members.rend(); ++it)
      work.push_back(&it->second);
    for (auto it = next->items.rbegin(); it != next->items.rend(); ++it)
      work.push_back(&*it);
  }
  return nullptr;
}

std::unexpected<Error> typeError(const Node& node, const std::string& key, std::string_view type) {
  return fail("json: cannot decode " + std::string(kindName(node.kind)) + " into \"" + key + "\" of type " +
              std::string(type));
}

}  // namespace

// ---- Writing ----

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.substr(start, i - start)); };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and the HTML-sensitive < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
      }
      start = ++i;
      continue;
    }
    const auto [rune, length] = decodeRune(text, i);
    if (rune == kInvalid) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript, so they are never written raw.
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      out += "\\u202";
      out += kHex[rune & 0xF];
      i += length;
      start = i;
      continue;
    }
    i += length;
  }
  flush();
  out += '"';
}

std::string numberText(double number) {
  std::string out;
  appendNumber(out, number);
  return out;
}

std::string encode(const Value& value) {
  return write(value, false);
}
std::string encode(const Record& value) {
  return write(value, false);
}
void appendEncoded(std::string& out, const Value& value) {
  writeTo(out, value, false);
}
void appendEncoded(std::string& out, const Record& value) {
  writeTo(out, value, false);
}
std::string encodeIndent(const Value& value) {
  return write(value, true);
}
std::string encodeIndent(const Record& value) {
  return write(value, true);
}

// ---- Node ----

Node::Node(const Node& other) {
  copyOwn(*this, other);
  // Children are copied level by level from a work list, never by recursion.
  std::vector<std::pair<Node*, const Node*>> work;
  if (hasChildren(other)) work.emplace_back(this, &other);
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    // Sized once, so the addresses taken below stay valid.
    to->items.resize(from->items.size());
    for (std::size_t k = 0; k < from->items.size(); ++k) {
      copyOwn(to->items[k], from->items[k]);
      if (hasChildren(from->items[k])) work.emplace_back(&to->items[k], &from->items[k]);
    }
    to->members.resize(from->members.size());
    for (std::size_t k = 0; k < from->members.size(); ++k) {
      to->members[k].first = from->members[k].first;
      copyOwn(to->members[k].second, from->members[k].second);
      if (hasChildren(from->members[k].second))
        work.emplace_back(&to->members[k].second, &from->members[k].second);
    }
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    Node copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Node::~Node() {
  if (!hasChildren(*this)) return;
  // Every descendant that has children of its own is moved to a flat list before it is destroyed, so no
  // destructor runs more than two levels deep.
  std::vector<Node> pending;
  const auto detach = [&pending](Node& node) {
    for (Node& item : node.items)
      if (hasChildren(item)) pending.push_back(std::move(item));
    for (auto& member : node.members)
      if (hasChildren(member.second)) pending.push_back(std::move(member.second));
    node.items.clear();
    node.members.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    Node node = std::move(pending.back());
    pending.pop_back();
    detach(node);
  }
}

Value Node::toValue() const {
  Value result;
  std::vector<std::pair<Value*, const Node*>> work{{&result, this}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    switch (from->kind) {
      case Kind::Null:
        *to = nullptr;
        break;
      case Kind::Boolean:
        *to = from->boolean;
        break;
      case Kind::Number:
        *to = from->number;
        break;
      case Kind::String:
        *to = from->text;
        break;
      case Kind::Array: {
        *to = Value::array();
        auto& array = to->get_ref<Value::array_t&>();
        array.resize(from->items.size());  // sized once: the addresses taken below stay valid
        for (std::size_t k = 0; k < from->items.size(); ++k)
          work.emplace_back(&array[k], &from->items[k]);
        break;
      }
      case Kind::Object: {
        *to = Value::object();
        auto& object = to->get_ref<Value::object_t&>();
        // Walking backwards, the first occurrence of a name kept is the last one written: later duplicates
        // win.
        for (auto it = from->members.rbegin(); it != from->members.rend(); ++it) {
          auto [slot, inserted] = object.try_emplace(it->first);
          if (inserted) work.emplace_back(&slot->second, &it->second);
        }
        break;
      }
    }
  }
  return result;
}

// ---- Reading ----

namespace {

// The quick reader covers what request lines and stored files nearly always hold: objects, arrays, true,
// false, null, integers of up to 18 digits and strings of printable ASCII without escapes, in at most
// kQuickDepth levels. It feeds the same Builder as the general reader and gives up on anything else, valid
// or not; the general reader then reads the text from the start. So every value it returns is the one the
// general reader builds, and every error is the general reader's.
constexpr int kQuickDepth = 32;
constexpr std::size_t kQuickDigits = 18;  // always within int64

bool quickRead(std::string_view text, Builder& builder) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto skipSpace = [&] {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
  };
  std::string scratch;
  // A string starting at p (its opening quote) into `scratch`.
  const auto readString = [&] {
    const char* start = ++p;
    while (p != end && *p != '"') {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p;
    }
    if (p == end) return false;
    scratch.assign(start, p);
    ++p;
    return true;
  };
  // An object's key and its colon; p is past the '{' or the ','.
  const auto readKey = [&] {
    skipSpace();
    if (p == end || *p != '"' || !readString()) return false;
    builder.key(scratch);
    skipSpace();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  const auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  };

  char open[kQuickDepth];  // '}' or ']': what closes each container being read
  int depth = 0;
  for (;;) {
    // One value.
    skipSpace();
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[': {
        if (depth == kQuickDepth) return false;
        const bool object = *p++ == '{';
        if (!(object ? builder.start_object(std::size_t(-1)) : builder.start_array(std::size_t(-1))))
          return false;
        open[depth++] = object ? '}' : ']';
        skipSpace();
        if (p != end && *p == open[depth - 1]) break;  // empty: closed below
        if (object && !readKey()) return false;
        continue;  // its first member or item
      }
      case '"':
        if (!readString()) return false;
        builder.string(scratch);
        break;
      case 't':
        if (!literal("true")) return false;
        builder.boolean(true);
        break;
      case 'f':
        if (!literal("false")) return false;
        builder.boolean(false);
        break;
      case 'n':
        if (!literal("null")) return false;
        builder.null();
        break;
      default: {
        const bool negative = *p == '-';
        if (negative) ++p;
        const char* digits = p;
        std::int64_t value = 0;
        for (; p != end && *p >= '0' && *p <= '9'; ++p) {
          if (static_cast<std::size_t>(p - digits) == kQuickDigits) return false;
          value = value * 10 + (*p - '0');
        }
        const auto count = static_cast<std::size_t>(p - digits);
        if (count == 0 || (count > 1 && *digits == '0')) return false;
        if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        if (negative) {
          builder.number_integer(-value);
        } else {
          builder.number_unsigned(static_cast<Builder::number_unsigned_t>(value));
        }
      }
    }
    // After a value: close what ends here, then go on to the next member or item.
    for (;;) {
      skipSpace();
      if (depth == 0) return p == end;
      if (p == end) return false;
      if (*p == open[depth - 1]) {
        ++p;
        if (open[--depth] == '}') {
          builder.end_object();
        } else {
          builder.end_array();
        }
        continue;
      }
      if (*p != ',') return false;
      ++p;
      if (open[depth - 1] == '}' && !readKey()) return false;
      break;
    }
  }
}

}  // namespace

Result<Node> parseNode(std::string_view text) {
  Builder quick({});
  if (quickRead(text, quick)) return std::move(quick.root);
  return detail::readGeneral(text, true);
}

Result<Node> parseFirstNode(std::string_view text) {
  return detail::readGeneral(text, false);
}

namespace detail {

Result<Node> readGeneral(std::string_view text, bool whole) {
  // The parser would skip a byte order mark; the wire's other readers reject it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(
        "json: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
        "last read: '\xEF\xBB\xBF'");
  }
  // The parser takes a NUL byte for the end of its input, so "{...}\0junk" would pass as one value. No
  // JSON text may hold a raw NUL (inside a string it must be escaped). After a first value it is not read.
  if (auto nul = text.find('\0'); whole && nul != std::string_view::npos) {
    return fail("json: invalid character '\\x00' at offset " + std::to_string(nul));
  }
  std::string prepared;
  std::vector<OutOfRange> outOfRange;
  if (prepare(text, prepared, outOfRange)) text = prepared;
  Builder builder(std::move(outOfRange));
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, whole);
  } catch (const nlohmann::json::exception& ex) {
    return fail(readerMessage(ex.what()));
  }
  if (!ok) return fail(builder.error.empty() ? std::string("json: invalid input") : builder.error);
  // Standing alone it is no member that could be passed over.
  if (builder.root.outOfRange()) return outOfRangeError(builder.root);
  return std::move(builder.root);
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  auto node = parseNode(text);
  if (!node) return std::unexpected(node.error());
  // The generic value keeps every member, so nothing in it may be out of range.
  if (const Node* bad = firstOutOfRange(*node)) return outOfRangeError(*bad);
  return node->toValue();
}

bool valid(std::string_view text) {
  return parse(text).has_value();
}

// ---- Decoding into records ----

namespace detail {

Status read(const Node& node, const std::string& key, std::string& out) {
  if (node.kind != Node::Kind::String) return typeError(node, key, "string");
  out = node.text;
  return {};
}

Status read(const Node& node, const std::string& key, std::int64_t& out) {
  if (node.kind != Node::Kind::Number) return typeError(node, key, "integer");
  if (!node.integral) {
    return fail("json: cannot decode number " + numberText(node.number) + " into \"" + key +
                "\" of type integer");
  }
  out = node.integer;
  return {};
}

Status read(const Node& node, const std::string& key, double& out) {
  if (node.kind != Node::Kind::Number) return typeError(node, key, "number");
  out = node.number;
  return {};
}

Status read(const Node& node, const std::string& key, bool& out) {
  if (node.kind != Node::Kind::Boolean) return typeError(node, key, "boolean");
  out = node.boolean;
  return {};
}

Status read(const Node& node, const std::string& key, Value& out) {
  if (node.kind != Node::Kind::Object) return typeError(node, key, "object");
  if (const Node* bad = firstOutOfRange(node)) return outOfRangeError(*bad);
  Value value = node.toValue();
  if (!out.is_object()) {
    out = std::move(value);
    return {};
  }
  for (auto& [name, member] : value.get_ref<Value::object_t&>())
    out[name] = std::move(member);
  return {};
}

void clearMap(Value& out) {
  if (out.is_object()) {
    out.clear();
  } else {
    out = nullptr;
  }
}

Status checkDecodable(const Node& node) {
  if (node.kind == Node::Kind::Null) return {};
  if (node.outOfRange()) return outOfRangeError(node);
  if (node.kind != Node::Kind::Object) {
    return fail("json: cannot decode " + std::string(kindName(node.kind)) + " into object");
  }
  return {};
}

// Only where a field reads it does a number too large for a double fail the decoding.
Status checkMember(const Node& member) {
  if (member.outOfRange()) return outOfRangeError(member);
  return {};
}

bool sameKeyFolded(std::string_view key, std::string_view name) {
  return util::text::equalFold(key, name);
}

}  // namespace detail

// ---- ObjectDecoder ----

ObjectDecoder& ObjectDecoder::text(std::string key, std::string& out) {
  fields_.push_back(
      Field{key, [key, &out](const Node& node) { return detail::read(node, key, out); }, nullptr});
  return *this;
}

ObjectDecoder& ObjectDecoder::integer(std::string key, std::int64_t& out) {
  fields_.push_back(
      Field{key, [key, &out](const Node& node) { return detail::read(node, key, out); }, nullptr});
  return *this;
}

ObjectDecoder& ObjectDecoder::number(std::string key, double& out) {
  fields_.push_back(
      Field{key, [key, &out](const Node& node) { return detail::read(node, key, out); }, nullptr});
  return *this;
}

ObjectDecoder& ObjectDecoder::boolean(std::string key, bool& out) {
  fields_.push_back(
      Field{key, [key, &out](const Node& node) { return detail::read(node, key, out); }, nullptr});
  return *this;
}

ObjectDecoder& ObjectDecoder::object(std::string key, Decode decode) {
  fields_.push_back(Field{key,
                          [key, decode = std::move(decode)](const Node& node) -> Status {
                            if (node.kind != Node::Kind::Object) return typeError(node, key, "object");
                            return decode(node);
                          },
                          nullptr});
  return *this;
}

ObjectDecoder& ObjectDecoder::list(std::string key, std::function<void()> clear, Decode item) {
  fields_.push_back(Field{key,
                          [key, clear, item = std::move(item)](const Node& node) -> Status {
                            if (node.kind != Node::Kind::Array) return typeError(node, key, "array");
                            clear();
                            for (const Node& element : node.items) {
                              if (element.outOfRange()) return outOfRangeError(element);
                              if (auto status = item(element); !status) return status;
                            }
                            return {};
                          },
                          clear});
  return *this;
}

ObjectDecoder& ObjectDecoder::map(std::string key, Value& out) {
  fields_.push_back(Field{key, [key, &out](const Node& node) { return detail::read(node, key, out); },
                          [&out] { detail::clearMap(out); }});
  return *this;
}

Status ObjectDecoder::decode(const Node& node) const {
  if (node.kind == Node::Kind::Null) return {};
  if (auto status = detail::checkDecodable(node); !status) return status;
  for (const auto& [name, value] : node.members) {
    const Field* field = detail::findField(fields_, name);
    if (field == nullptr) continue;
    if (value.isNull()) {
      if (field->onNull) field->onNull();
      continue;
    }
    if (auto status = detail::checkMember(value); !status) return status;
    if (auto status = field->set(value); !status) return status;
  }
  return {};
}

}  // namespace util::json
