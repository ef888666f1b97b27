/*
 * Unit tests for the util::text helpers: UTF-8 checking, repair and decoding, Unicode white space,
 * trimming and word splitting, line cutting, case mapping and folding, quoting, number and value
 * formatting, padding, fixed-point output and strict integer parsing. Most tests are table driven:
 * a vector of cases walked in a loop. Each failure message carries goQuote of the input, so that
 * invalid bytes stay readable. goQuote is tested below as well, so a fault in it can garble the
 * messages of the other tests.
 */
#include "util/text.h"
#include "util/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace util::text {
namespace {

// Repair writes one U+FFFD per bad byte, not one per bad sequence. The three-byte surrogate case
// therefore becomes three replacements, and runeCount reports 3 for it as well.
TEST(TextUtf8, InvalidBytesBecomeReplacementOneByOne) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
    // Counts code points, with each invalid byte counted as one.
    std::size_t runes;
  };
  const std::vector<Case> cases = {
      {"", true, "", 0},
      {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b",
       3},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // above U+10FFFF
      {"x\xE2\x82", false, "x\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // truncated at the end
  };
  // All three functions run on the same input, so validity, repair and count are checked against
  // one another.
  for (const Case& c : cases) {
    // Attaches the quoted input to every failure inside this iteration.
    SCOPED_TRACE(goQuote(c.in));
    EXPECT_EQ(validUtf8(c.in), c.valid);
    EXPECT_EQ(toValidUtf8(c.in), c.repaired);
    EXPECT_EQ(runeCount(c.in), c.runes);
  }

  // decodeRune moves pos past the whole sequence, 3 bytes for the first rune. For the invalid last
  // byte it moves by one and returns U+FFFD.
  std::string s = "\xE2\x82\xAC\xFF";
  std::size_t pos = 0;
  EXPECT_EQ(decodeRune(s, pos), U'\u20AC');
  EXPECT_EQ(pos, 3u);
  // pos now equals s.size(), so a loop that decodes while pos < size stops here.
  EXPECT_EQ(decodeRune(s, pos), U'\uFFFD');
  EXPECT_EQ(pos, 4u);

  // Values that are not Unicode scalar values, here the surrogate 0xD800 and 0x110000, are each
  // appended as U+FFFD. That is why the expected text ends in two replacements.
  std::string out;
  for (char32_t r : {U'A', U'\u00E4', U'\u20AC', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
    appendRune(out, r);
  EXPECT_EQ(out, "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Each rejected value is reported in hex, so a failing code point can be read at once.
TEST(TextSpace, UnicodeWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
  // Zero-width space, the Mongolian vowel separator and the BOM are not white space.
  for (char32_t r : {U'a', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\u001C'})
    EXPECT_FALSE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
}

// Multi-byte spaces are stripped only when they are whole, valid sequences. A lone 0xA0, or a lead
// byte cut off by a blank, stays part of the word. In "a\xC3 " only the blank goes and the lead
// byte stays.
TEST(TextSpace, TrimAndFields) {
  struct Case {
    std::string in, trimmed, left, right;
    std::vector<std::string> words;
  };
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  const std::vector<Case> cases = {
      {"", "", "", "", {}},
      {" \t\n", "", "", "", {}},
      {"  a b  ", "a b", "a b  ", "  a b", {"a", "b"}},
      {nbsp + "x" + ideo, "x", "x" + ideo, nbsp + "x", {"x"}},
      {"a" + nel + "b" + nbsp + nbsp + "c",
       "a" + nel + "b" + nbsp + nbsp + "c",
       "a" + nel + "b" + nbsp + nbsp + "c",
       "a" + nel + "b" + nbsp + nbsp + "c",
       {"a", "b", "c"}},
      // An invalid byte is a word character, never white space.
      {" \xFF ", "\xFF", "\xFF ", " \xFF", {"\xFF"}},
      // A lone byte 0xA0 is not U+00A0.
      {"a\xA0", "a\xA0", "a\xA0", "a\xA0", {"a\xA0"}},
      // Unicode and ASCII white space mixed at the end; a lead byte cut off by a blank.
      {"x" + nbsp + " \t" + ideo + "\n", "x", "x" + nbsp + " \t" + ideo + "\n", "x", {"x"}},
      {"a\xC3 ", "a\xC3", "a\xC3 ", "a\xC3", {"a\xC3"}},
  };
  // The same input is run through all three trims and fields, so their rules for what counts as
  // white space must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(goQuote(c.in));
    EXPECT_EQ(trim(c.in), c.trimmed);
    EXPECT_EQ(trimLeft(c.in), c.left);
    EXPECT_EQ(trimRight(c.in), c.right);
    std::vector<std::string> words;
    // fields yields string_views. These are copied into strings so the comparison with the
    // expected vector compares contents.
    for (std::string_view w : fields(c.in))
      words.emplace_back(w);
    EXPECT_EQ(words, c.words);
  }
}

// Only '\n' cuts a line, so "\r" stays at the end of its line. A trailing newline gives a final
// empty line, and empty input gives one empty line, not none.
TEST(TextLines, CutAtEveryLineFeed) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\n\nb\n", {"a\r", "", "b", ""}},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(lines(in), want) << goQuote(in);
}

TEST(TextCase, ToLower) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Hello, WORLD 123", "hello, world 123"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},                          // Äpfel
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ (no final form)
      {"\xC4\xB0stanbul", "istanbul"},                           // İ -> i
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(toLower(in), want) << goQuote(in);
}

TEST(TextCase, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Go", "GO", true},
      {"llama", "LLAMA3", false},
      {"a", "b", false},
      {"\xC3\x84", "\xC3\xA4", true},                                  // Ä ä
      {"\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3", true},  // σας ΣΑΣ: final sigma folds too
      {"\xE2\x84\xAA", "k", true},                                     // Kelvin sign
      {"\xC5\xBF", "S", true},                                         // long s
      {"\xC3\x9F", "\xE1\xBA\x9E", true},                              // ß ẞ
      {"\xC3\x9F", "ss", false},                                       // simple folding only
      {"\xC4\xB0", "i", false},                                        // İ folds only under Turkic rules
      {"\xC4\xB1", "I", false},                                        // ı likewise
      {"\xFF", "\xEF\xBF\xBD", true},                                  // invalid byte reads as U+FFFD
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},                          // Cherokee upper and lower
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << goQuote(c.a) << " " << goQuote(c.b);
    // The swapped call shows that equalFold is symmetric for every case.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << goQuote(c.b) << " " << goQuote(c.a);
  }
}

TEST(TextFormat, GoQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xFF"
       "a\xC3",
       R"("\xffa\xc3")"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // printable kept
      {"\xC2\xA0|\xC2\x85|\xE2\x80\xA8", R"("\u00a0|\u0085|\u2028")"},  // spaces, NEL, LS
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u200b\ufeff")"},                // format characters
      {"\xEE\x80\x80", R"("\ue000")"},                                  // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                          // tag, outside the BMP
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                             // a real U+FFFD is printable
      {"\xCC\x81", "\"\xCC\x81\""},                                     // combining mark
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(goQuote(in), want);
}

// Plain notation holds while the decimal exponent lies between -4 and 5. 999999 has exponent 5 and
// stays plain, while 1e6 has exponent 6 and becomes "1e+06". 1e-5 becomes "1e-05". The exponent
// always has at least two digits, and the mantissa uses the shortest digits that round-trip.
TEST(TextFormat, NumberDefaultText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.7, "0.7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456.5, "123456.5"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(numberDefaultText(in), want) << want;
}

// Strings print unquoted, and numbers print as numberDefaultText writes them, so 1e6 gives
// "1e+06". null prints as "<nil>". Objects print as compact JSON.
TEST(TextFormat, DefaultTextAndList) {
  EXPECT_EQ(defaultText(json::Value("a \"b\"")), "a \"b\"");
  EXPECT_EQ(defaultText(json::Value(3)), "3");
  EXPECT_EQ(defaultText(json::Value(1e6)), "1e+06");
  EXPECT_EQ(defaultText(json::Value(true)), "true");
  EXPECT_EQ(defaultText(json::Value(false)), "false");
  EXPECT_EQ(defaultText(json::Value()), "<nil>");
  // The keys come out sorted: "a" is given after "b" but printed first.
  EXPECT_EQ(defaultText(json::Value{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})");
  // A list: its items in their own form, blank-separated, in brackets; an object in it stays JSON.
  EXPECT_EQ(defaultText(json::Value::array({"{", "b"})), "[{ b]");
  EXPECT_EQ(defaultText(json::Value::array()), "[]");
  EXPECT_EQ(
      defaultText(json::Value::array({json::Value::array({1, json::Value::array({1e6})}), "a b", nullptr,
                                      true, json::Value::array(), json::Value{{"k", "v"}}, ""})),
      R"([[1 [1e+06]] a b <nil> true [] {"k":"v"} ])");
  // As deep as a client may nest it, without recursing.
  json::Value deep = json::Value::array({"x"});
  // The initial array plus 10000 wrappings makes 10001 brackets on each side.
  for (int i = 0; i < 10000; ++i)
    deep = json::Value::array({std::move(deep)});
  EXPECT_EQ(defaultText(deep), std::string(10001, '[') + "x" + std::string(10001, ']'));

  // A list of strings prints exactly like an array of strings in defaultText. An empty item leaves
  // a blank before the closing bracket.
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"llamacpp"}), "[llamacpp]");
  EXPECT_EQ(listText({"a", "b c", ""}), "[a b c ]");
}

// Width is counted in code points, not display columns or bytes. Any shortfall is filled with
// ASCII spaces on the right.
TEST(TextFormat, PadRightCountsCodePoints) {
  struct Case {
    std::string in;
    std::size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 3, "   "},
      {"ab", 4, "ab  "},
      {"abcdef", 4, "abcdef"},                        // never cut
      {"\xC3\xA4\xC3\xB6", 4, "\xC3\xA4\xC3\xB6  "},  // äö: two code points, four bytes
      {"\xE6\x97\xA5\xE6\x9C\xAC", 3, "\xE6\x97\xA5\xE6\x9C\xAC "},
      {"\xFF"
       "a",
       3,
       "\xFF"
       "a "},  // an invalid byte counts as one
  };
  for (const Case& c : cases)
    EXPECT_EQ(padRight(c.in, c.width), c.want) << goQuote(c.in);
}

// The binary value is rounded to the given decimals, with exact ties going to even. The text is
// then right-aligned with leading spaces; width is a minimum only. 99.95 rounds up to "100.0",
// which fills width 5 exactly. -0.04 keeps its sign as "-0.0". Infinities and NaN print as words,
// padded like numbers.
TEST(TextFormat, Fixed) {
  struct Case {
    double value;
    int decimals, width;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {3.14159, 1, 0, "3.1"},
      {3.14159, 2, 0, "3.14"},
      {0.25, 1, 0, "0.2"},  // an exact tie rounds to even
      {0.35, 1, 0, "0.3"},  // 0.35 is slightly below in binary
      {2.675, 2, 0, "2.67"},
      {99.95, 1, 5, "100.0"},
      {12.345, 1, 6, "  12.3"},
      {7, 1, 5, "  7.0"},
      {-0.04, 1, 0, "-0.0"},
      {123456.0, 1, 3, "123456.0"},  // width is a minimum
      {1e21, 1, 0, "1000000000000000000000.0"},
      {inf, 1, 5, " +Inf"},
      {-inf, 1, 0, "-Inf"},
      {std::nan(""), 2, 6, "   NaN"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fixed(c.value, c.decimals, c.width), c.want) << c.want;
}

// Only an optional single sign followed by ASCII decimal digits is accepted, and leading zeros are
// allowed. Blanks, other characters, a missing digit, or a value outside the int64 range give
// nullopt. The minimum is accepted even though its magnitude is one more than the maximum.
TEST(TextNumbers, ParseInt64) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"007", 7},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // Arabic-Indic digit one
  };
  // std::optional compares as equal only when both are empty, or both hold the same value.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(parseInt64(in), want) << goQuote(in);
}

}  // namespace
}  // namespace util::text
