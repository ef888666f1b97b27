/*
 * Parses numeric tool arguments strictly and runs the math plugin's four arithmetic tools. Execute
 * turns each of a and b into a double through toFloat, which takes JSON numbers as they are and
 * passes strings to parseFloat. parseFloat strips a sign and accepts infinity and NaN spellings.
 * It then has checkedDigits check decimal or hexadecimal syntax with underscore separators and
 * return the bare digits, which strtodC converts without regard to the process locale.
 * formatResult renders every result with two decimals.
 */
#include "mcp/math.h"

#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/text.h"
#include "util/value_text.h"

namespace mcp {

namespace {

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  if (!hex) return false;
  // Setting bit 0x20 folds ASCII 'A'..'F' onto 'a'..'f', so hex digits match in either case.
  char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'f';
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Underscores may stand only between two digits, or between the base prefix and a digit.
bool underscoresOk(std::string_view body, bool hex) {
  char saw = '^';  // ^ start, 0 digit or base prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (hex) {
    // Hex scanning starts past "0x" as if a digit had been seen, so "0x_1p0" passes while a
    // leading "_1" fails.
    i = 2;
    saw = '0';
  }
  // For example, "1_000.5" passes, "1_.5" fails at the dot and "1__0" fails at the second
  // underscore.
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (isDigit(c, hex)) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore, as in "10_", is refused here.
  return saw != '_';
}

// Checks the syntax of an unsigned number and returns it without underscores, or "" when it is malformed.
std::string checkedDigits(std::string_view body) {
  // The size test makes a bare "0x" a decimal body, which then fails at the 'x'.
  bool hex = body.size() > 2 && body[0] == '0' && lowerAscii(body[1]) == 'x';
  std::size_t i = hex ? 2 : 0;
  bool underscores = false;
  bool sawDigits = false;
  bool sawDot = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot stops the scan, and the leftover text fails the full-length check below.
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c, hex)) {
      sawDigits = true;
    } else {
      break;
    }
  }
  // Text without a single mantissa digit, such as "." or "_", is malformed.
  if (!sawDigits) return "";
  char expChar = hex ? 'p' : 'e';
  if (i < body.size() && lowerAscii(body[i]) == expChar) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (c == '_') {
        underscores = true;
      } else if (c >= '0' && c <= '9') {
        expDigits = true;
      } else {
        break;
      }
    }
    if (!expDigits) return "";
  } else if (hex) {
    return "";  // a hexadecimal mantissa needs its binary exponent
  }
  // Anything after the number, such as "1.5kg", makes the whole text malformed.
  if (i != body.size()) return "";
  // The exact underscore placement is checked in a second pass, only when an underscore was seen.
  if (underscores && !underscoresOk(body, hex)) return "";
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c != '_') out += c;
  }
  return out;
}

// The conversion must not depend on the process's locale (a decimal comma would break "1.5").
double strtodC(const std::string& text, int& err) {
  // The C locale is created once, on the first call; if that fails, the locale-dependent strtod is
  // used instead.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // errno is cleared first so that a stale value is not read as ERANGE.
  errno = 0;
  double value = cLocale != static_cast<locale_t>(0) ? strtod_l(text.c_str(), nullptr, cLocale)
                                                     : std::strtod(text.c_str(), nullptr);
  err = errno;
  return value;
}

// "%.2f"; infinities and NaN come out as "+Inf", "-Inf" and "NaN".
std::string formatResult(double value) {
  return util::text::fixed(value, 2);
}

ParamSchema numberParam(std::string description) {
  return ParamSchema{"number", std::move(description), true, std::nullopt};
}

Tool binaryTool(std::string name, std::string description, std::string first, std::string second) {
  return Tool{std::move(name),
              std::move(description),
              {{"a", numberParam(std::move(first))}, {"b", numberParam(std::move(second))}}};
}

}  // namespace

util::Result<double> parseFloat(std::string_view text) {
  auto syntaxError = [&] { return util::fail("parsing " + util::text::goQuote(text) + ": invalid syntax"); };
  std::string_view body = text;
  bool negative = false;
  bool signed_ = false;
  // The sign is removed here and applied at the end, so strtod only ever sees unsigned text.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  if (util::text::equalFold(body, "inf") || util::text::equalFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed "-nan" skips this and then fails in checkedDigits, while "-inf" is accepted above.
  if (!signed_ && util::text::equalFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::string digits = checkedDigits(body);
  if (digits.empty()) return syntaxError();
  int err = 0;
  double value = strtodC(digits, err);
  // Only overflow is an error: "1e400" gives ERANGE with infinity, while "1e-400" underflows and
  // is returned.
  if (err == ERANGE && std::isinf(value)) {
    return util::fail("parsing " + util::text::goQuote(text) + ": value out of range");
  }
  // An underflow reads as 0 or the nearest subnormal, which strtod has already produced.
  return negative ? -value : value;
}

util::Result<double> toFloat(const util::json::Value& value) {
  // JSON numbers skip the string syntax checks entirely.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parseFloat(value.get_ref<const std::string&>());
  return util::fail("invalid numeric value: " + util::text::defaultText(value));
}

std::string mathPlugin::Description() const {
  return "Mathematical operations (addition, subtraction, multiplication, division)";
}

std::string mathPlugin::Name() const {
  return "math";
}

std::vector<Tool> mathPlugin::Tools() const {
  return {
      binaryTool("math.add", "Adds two numbers", "First number", "Second number"),
      binaryTool("math.subtract", "Subtracts the second number from the first", "First number",
                 "Second number"),
      binaryTool("math.multiply", "Multiplies two numbers", "First number", "Second number"),
      binaryTool("math.divide", "Divides the first number by the second", "Dividend", "Divisor"),
  };
}

util::Result<std::string> mathPlugin::Execute(const std::string& name, const Params& params) const {
  // Both arguments are checked before the tool name, a before b.
  auto a = toFloat(param(params, "a"));
  if (!a) return util::wrap("invalid parameter 'a'", a.error());
  auto b = toFloat(param(params, "b"));
  if (!b) return util::wrap("invalid parameter 'b'", b.error());

  // Each result has two decimals: dividing 1 by 3 gives "0.33".
  if (name == "math.add") return formatResult(*a + *b);
  if (name == "math.subtract") return formatResult(*a - *b);
  if (name == "math.multiply") return formatResult(*a * *b);
  if (name == "math.divide") {
    if (*b == 0) return util::fail("division by zero");  // -0 too
    return formatResult(*a / *b);
  }
  return util::fail("unknown tool: " + name);
}

}  // namespace mcp
