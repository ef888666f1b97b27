// Text helpers: Unicode white space, lower-casing and folding, quoting, the default text form of values,
// padding and number formatting. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util::text {

// ---- UTF-8 ----

// Decodes one code point at `pos` and advances `pos`. An invalid or truncated sequence yields U+FFFD and
// advances by one byte.
char32_t decodeRune(std::string_view s, std::size_t& pos);
void appendRune(std::string& out, char32_t rune);
bool validUtf8(std::string_view s);
// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUtf8(std::string_view s);
// Number of code points (an invalid byte counts as one).
std::size_t runeCount(std::string_view s);

// ---- White space and case ----

// Unicode White_Space: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool isSpace(char32_t rune);
std::string_view trim(std::string_view s);
std::string_view trimLeft(std::string_view s);
std::string_view trimRight(std::string_view s);
// Splits at runs of white space; no empty words.
std::vector<std::string_view> fields(std::string_view s);

// `s` cut at every "\n", without the line feeds; the piece after the last one is included (empty when `s`
// ends with one).
std::vector<std::string_view> lines(std::string_view s);

// Unicode simple lower-casing, code point by code point. Bytes that are not valid UTF-8 become U+FFFD
// (an all-ASCII text keeps its length, so byte offsets of ASCII prefixes carry over).
std::string toLower(std::string_view s);
// Equality without regard to case (Unicode simple case folding).
bool equalFold(std::string_view a, std::string_view b);
bool contains(std::string_view haystack, std::string_view needle);
bool startsWith(std::string_view s, std::string_view prefix);

// ---- Formatting ----

// %q: the text in double quotes; \" and \\ escaped; \a \b \f \n \r \t \v; other control and non-printable
// characters as \xNN (bytes below 0x80 and invalid bytes), \uNNNN or \UNNNNNNNN; printable Unicode kept.
std::string goQuote(std::string_view s);

// Control characters: U+0000-U+001F, U+007F and U+0080-U+009F (two bytes in UTF-8); a byte that is not
// valid UTF-8 is none.
bool hasControl(std::string_view s);
// `s` with each control character replaced by one blank: for text from elsewhere (a hub's answer, a file
// name) in a text reply, where a line feed could end the reply early and forge the one after it.
std::string blankControls(std::string_view s);

// %v of a double: the shortest decimal form that reads back to the same value, in exponent form ("e", a
// sign and at least two digits) when the decimal exponent is below -4 or at least 6: 5, 2.5, 1e+06, 1e-05.
// Infinities and NaN as "+Inf", "-Inf" and "NaN".
std::string numberDefaultText(double number);
// %v of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string>& items);

// %-Ns: pads on the right with blanks to at least `width` code points; never cuts.
std::string padRight(std::string_view s, std::size_t width);
// %.Nf and %W.Nf: fixed notation with `decimals` digits, rounded from the exact binary value (ties to even),
// never in exponent form; padded on the left to `width`. Infinities and NaN as "+Inf", "-Inf" and "NaN".
std::string fixed(double value, int decimals, int width = 0);

// ---- Numbers ----

// A decimal integer with an optional sign and at least one digit, nothing else, within int64.
std::optional<std::int64_t> parseInt64(std::string_view s);

}  // namespace util::text
