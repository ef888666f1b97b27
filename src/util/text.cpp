/*
 * Implements the text helpers over UTF-8 held in string views. One strict decoder, validLength,
 * sits under decoding, validation, trimming, splitting and quoting. Where it rejects a byte, each
 * caller steps over that one byte and treats it as U+FFFD, as a non-space, or, when quoting, as a
 * \xNN escape. Case mapping and character categories come from utf8proc, and number text comes
 * from to_chars and snprintf. No function keeps state between calls.
 */
#include "util/text.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace util::text {

namespace {

// U+FFFD, produced once for each byte validLength rejects, and by appendRune for a surrogate or a
// value above U+10FFFF.
constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

// The length of a valid sequence starting at `pos`, or 0. Rejects overlong forms, surrogates and code
// points above U+10FFFF, as every strict UTF-8 reader does.
std::size_t validLength(std::string_view s, std::size_t pos, char32_t& rune) {
  // Bytes are read unsigned so the range tests below hold where char is signed; `pos` must be
  // below s.size().
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong two-byte forms and 0xF5..0xFF only values above
  // U+10FFFF, so they fall to the rejecting branch along with the continuation bytes 0x80..0xBF.
  // Example: C3 A9 gives len 2 and rune 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least
  // min 0x80, so 2 is returned.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end is rejected whole; its lead byte becomes one U+FFFD and each
  // leftover continuation byte is rejected on its own afterwards.
  if (s.size() - pos < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms the lead-byte ranges let through: E0 80 80 decodes to 0, below
  // 0x800. ED A0 80 gives the surrogate 0xD800 and F4 90 80 80 gives 0x110000; both are rejected.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char32_t lower(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
char32_t upper(char32_t r) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// A representative of the rune's class under simple case folding. Going through the upper-case form puts
// variants such as final sigma, long s and the Greek symbol forms with their letters. Dotted capital I and
// dotless small i fold only under Turkic rules, so they stay apart from I and i.
char32_t foldKey(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Without this, upper(0x131) is 'I' and lower(0x130) is 'i', so both would fold to 'i'.
  if (r == 0x130 || r == 0x131) return r;
  // Example: final sigma U+03C2 goes up to U+03A3 and back down to U+03C3, the key of ordinary
  // sigma.
  return lower(upper(r));
}

// Letters, marks, numbers, punctuation and symbols; of the spaces only the ASCII blank.
bool isPrint(char32_t r) {
  // The blank is the only separator that counts; U+00A0 and the other separators fall to the
  // default, so goQuote escapes them.
  if (r == ' ') return true;
  // ASCII controls are settled before the table lookup; the C1 controls U+0080..U+009F are
  // category Cc and land in the default.
  if (r < 0x20 || r == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` hex digits, most significant first and zero-padded; higher bits are
// dropped. Example: 0x7 with 2 digits gives 07.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// The length in bytes of the control character at `pos`, 0 when there is none.
std::size_t controlLength(std::string_view s, std::size_t pos) {
  // Works on raw bytes without decoding: a C1 control is the pair C2 80..C2 9F, while a lone
  // 0x80..0x9F byte, or C2 as the last byte, counts as none.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && pos + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[pos + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

// ---- UTF-8 ----

char32_t decodeRune(std::string_view s, std::size_t& pos) {
  // A rejected sequence advances only one byte so the following bytes are tried afresh: E2 82 41
  // gives U+FFFD, U+FFFD, then 'A'.
  char32_t rune = 0;
  std::size_t len = validLength(s, pos, rune);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return rune;
}

void appendRune(std::string& out, char32_t rune) {
  // Values no UTF-8 sequence can hold become U+FFFD, so what is appended is always well-formed.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacement;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool validUtf8(std::string_view s) {
  char32_t rune;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = validLength(s, pos, rune);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Valid sequences are copied byte for byte; each rejected byte becomes the three bytes EF BF BD,
// so the result can outgrow the reserved size.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t rune;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = validLength(s, pos, rune);
    if (len == 0) {
      appendRune(out, kReplacement);
      ++pos;
    } else {
      out.append(s.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// Counts decodeRune steps, so each rejected byte counts as one: C3 A9 FF counts 2.
std::size_t runeCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count)
    decodeRune(s, pos);
  return count;
}

// ---- White space and case ----

bool isSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers U+2000..U+200A; U+200B, the zero width space, is not white space here.
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// An invalid byte stops the trim like any non-space, so it and everything after it are kept.
std::string_view trimLeft(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t rune = 0;
    std::size_t len = validLength(s, pos, rune);
    if (len == 0 || !isSpace(rune)) break;
    pos += len;
  }
  return s.substr(pos);
}

std::string_view trimRight(std::string_view s) {
  // A byte below 0x80 is a character of its own wherever it stands, so trailing ones are judged from the end.
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!isSpace(static_cast<unsigned char>(s.back()))) return s;
    s.remove_suffix(1);
  }
  // Above it, scan forward so that a trailing byte that merely looks like a continuation is judged in
  // context.
  std::size_t end = 0;
  char32_t rune = 0;
  // Example: 'a', U+00A0, blank: the first loop drops the blank and stops at byte A0, then this
  // scan leaves `end` at 1, giving "a".
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = validLength(s, pos, rune);
    // A rejected byte counts as a non-space U+FFFD, so it and everything before it stay.
    if (len == 0) len = 1, rune = kReplacement;
    pos += len;
    // `end` is one past the last non-space character; it stays 0 when all is space, giving an
    // empty view.
    if (!isSpace(rune)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trimRight(trimLeft(s));
}

// The pieces point into `s`, which must outlive them; an empty `s` gives one empty piece.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> words;
  // `start` is npos between words and the offset of the word's first byte inside one.
  std::size_t start = std::string_view::npos;
  char32_t rune = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = validLength(s, pos, rune);
    // Decided before `len` is forced to 1, so a rejected byte is a one-byte part of a word, never
    // a separator.
    bool space = len != 0 && isSpace(rune);
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The ASCII path maps bytes in place, keeping the length; otherwise each invalid byte turns into
  // three bytes of U+FFFD. Example: C3 84 becomes C3 A4.
  if (isAscii(s)) {
    for (char c : s)
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return out;
  }
  for (std::size_t pos = 0; pos < s.size();)
    appendRune(out, lower(decodeRune(s, pos)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = decodeRune(a, i);
    char32_t rb = decodeRune(b, j);
    // Raw equality comes first and spares two utf8proc lookups. One code point is matched against
    // one, and every rejected byte decodes to U+FFFD, so two different invalid bytes compare
    // equal.
    if (ra != rb && foldKey(ra) != foldKey(rb)) return false;
  }
  // Both texts must be used up together: "ab" against "a" is false.
  return i == a.size() && j == b.size();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

// ---- Formatting ----

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char32_t rune = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = validLength(s, pos, rune);
    // A rejected byte is escaped by its own value: FF gives \xff.
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[pos]), 2);
      ++pos;
      continue;
    }
    // Checked before isPrint, which accepts both characters.
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrint(rune)) {
      out.append(s.substr(pos, len));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            appendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, rune, 4);
          } else {
            out += "\\U";
            appendHex(out, rune, 8);
          }
      }
    }
    pos += len;
  }
  out += '"';
  return out;
}

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (controlLength(s, i) > 0) return true;
  }
  return false;
}

std::string blankControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // `i += len - 1` together with the loop's ++i steps past both bytes of a C1 pair, so two bytes
    // become one blank and the output can be shorter than `s`.
    if (std::size_t len = controlLength(s, i)) {
      out += ' ';
      i += len - 1;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string numberDefaultText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits come from to_chars in scientific form: [-]d[.ddd]e±XX.
  char buf[64];
  // With no precision, to_chars in scientific form gives the shortest digits that read back to the
  // same double: 12000 gives 1.2e+04.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // `digits` holds the mantissa without its point and `exp` the decimal exponent: 1.2e+04 gives 12
  // and 4.
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  bool negative = expText.front() == '-';
  // Parsing starts after the exponent's sign character, which `negative` has already recorded.
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp);
  if (negative) exp = -exp;

  // Example: 1e6 gives digits 1 and exp 6, so 1e+06, and 1.5e-7 gives 1.5e-07; zero padding stops
  // at two digits, so 1e100 gives 1e+100.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exp < 0) {
    // For exponents -1..-4: 0.00025 is 2.5e-04, so "0." is followed by three zeros and then 25.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // For exponents 0..5: 12000 has digits 12 and 5 integer places, so three zeros are added; 2.5
    // has 1 integer place, so a point goes after the 2.
    auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out += '.';
      out.append(digits, intDigits);
    }
  }
  return out;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t count = runeCount(s);
  // Width counts code points, not bytes or columns: é padded to 3 gets two blanks and is four
  // bytes long.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string fixed(double value, int decimals, int width) {
  if (decimals < 0) decimals = 0;
  if (width < 0) width = 0;
  std::string out;
  if (std::isnan(value) || std::isinf(value)) {
    out = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    // NaN and the infinities bypass snprintf, so the width is applied here by hand.
    if (out.size() < static_cast<std::size_t>(width))
      out.insert(0, static_cast<std::size_t>(width) - out.size(), ' ');
    return out;
  }
  // printf rounds the exact binary value, as the daemon's figures expect; the format is a constant.
  int size = std::snprintf(nullptr, 0, "%*.*f", width, decimals, value);
  if (size <= 0) return out;
  out.resize(static_cast<std::size_t>(size) + 1);
  std::snprintf(out.data(), out.size(), "%*.*f", width, decimals, value);
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// ---- Numbers ----

std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign alone, or an empty text, is no number.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum of int64 is reachable.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : s) {
    // Blanks, underscores and a second sign are rejected; leading zeros are accepted, so 007 gives
    // 7.
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Keeps value * 10 - digit at or above kMin; the division of a negative number truncates
    // toward zero and so rounds up, which is exactly the bound. Example: from -922337203685477580,
    // digit 8 reaches kMin, while digit 9 fails because (kMin + 9) / 10 is -922337203685477579.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 without a minus fails here.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace util::text
