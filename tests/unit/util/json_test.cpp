/*
 * Tests the JSON layer: writing with encode and encodeIndent, reading with parseNode,
 * parseFirstNode, parse and valid, and binding members to typed fields with ObjectDecoder. Reading
 * yields a Node tree that keeps duplicate members and the text of numbers. toValue and parse turn
 * input into a generic Value, where a later duplicate wins and numbers are doubles. Deep-nesting
 * checks run on a small stack, where deep recursion would overflow. The quick pass inside
 * parseNode is compared with detail::readGeneral so that both give the same trees and the same
 * errors.
 */
#include "util/json.h"

#include "support/small_stack.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace util::json {
namespace {

using namespace std::string_literals;

using testsupport::runOnSmallStack;

// Builds depth nested empty arrays, e.g. nested(2) is "[[]]": 2*depth bytes, exactly depth levels.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// ---- Writing ----

TEST(JsonWrite, EscapesText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x00\x01\x1f"s, R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀\uFFFD", "\"é€😀\uFFFD\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(Value(c.in)), c.out) << c.in;
    // appendQuoted appends, so starting from an empty string makes its output comparable with
    // encode's.
    std::string quoted;
    appendQuoted(quoted, c.in);
    EXPECT_EQ(quoted, c.out) << c.in;
  }
  // Keys follow the same rules.
  EXPECT_EQ(encode(Value{{"<k>\n", 1}}), R"({"\u003ck\u003e\n":1})");
}

TEST(JsonWrite, NumbersTakeShortestRoundTripForm) {
  struct Case {
    double in;
    std::string out;
  };
  // The cases mark where exponent form begins: 1e20 is written in full but 1e21 becomes 1e+21, and
  // 1e-6 stays decimal while 1e-7 does not. NaN and infinities become null.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.7, "0.7"},
      {512.0, "512"},
      {-3.0, "-3"},
      {7.5, "7.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberText(c.in), c.out) << c.out;
    EXPECT_EQ(encode(Value(c.in)), c.out);
    if (std::isfinite(c.in)) {
      // The shortest text must still read back through strtod to the very same double.
      EXPECT_EQ(std::strtod(c.out.c_str(), nullptr), c.in) << c.out;
    }
  }
  // Values built from int64 or uint64 print exactly, even the uint64 maximum, which a double
  // cannot hold.
  EXPECT_EQ(encode(Value(std::int64_t{-42})), "-42");
  EXPECT_EQ(encode(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWrite, MapsSortedRecordsInDeclaredOrder) {
  // Value objects sort keys bytewise at every depth, so uppercase B comes before lowercase a and
  // the two-byte é comes last.
  const Value map = {{"b", 1}, {"a", Value{{"z", true}, {"y", nullptr}}}, {"B", "x"}, {"\xc3\xa9", 2}};
  EXPECT_EQ(encode(map), R"({"B":"x","a":{"y":null,"z":true},"b":1,"é":2})");

  // A Record keeps members in the order of first assignment, unlike a Value; operator[] creates
  // the member, and nested Records index the same way.
  Record record;
  record["socket_path"] = "/tmp/s";
  record["models_dir"] = "/m";
  record["agent"] = Record::object();
  record["agent"]["max_steps"] = 4;
  record["list"] = Record::array({1.5, "a", Record::array()});
  EXPECT_EQ(encode(record),
            R"({"socket_path":"/tmp/s","models_dir":"/m","agent":{"max_steps":4},"list":[1.5,"a",[]]})");
}

TEST(JsonWrite, IndentForm) {
  Record record;
  record["socket_path"] = "a&b";
  record["agent"] = Record::object();
  record["models"] = Record::array();
  record["items"] = Record::array({1, Record{{"llamacpp", Record::object()}, {"n", 0.5}}});
  // Two spaces of indent per level and a space after each colon; empty objects and arrays stay on
  // one line as {} and [].
  EXPECT_EQ(encodeIndent(record),
            "{\n"
            "  \"socket_path\": \"a\\u0026b\",\n"
            "  \"agent\": {},\n"
            "  \"models\": [],\n"
            "  \"items\": [\n"
            "    1,\n"
            "    {\n"
            "      \"llamacpp\": {},\n"
            "      \"n\": 0.5\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encodeIndent(Value::object()), "{}");
  EXPECT_EQ(encodeIndent(Value("x")), "\"x\"");
  // Indented Value objects still sort their keys.
  EXPECT_EQ(encodeIndent(Value{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

// ---- Reading ----

TEST(JsonRead, AcceptsOneValueWithWhiteSpace) {
  // JSON white space is accepted around one value of any kind, scalars at the top level included.
  for (const std::string text :
       {"{}", " \t\r\n{} \n", "null", "\"x\"", "-0", "[1,2.5e3,true,false,null]", "0"}) {
    EXPECT_TRUE(valid(text)) << text;
  }
}

TEST(JsonRead, RejectsMalformedInput) {
  // Each text must fail in both parseNode and parse: trailing content, a second value, a trailing
  // comma, single quotes, a partial literal, a leading zero, an empty fraction, a raw control
  // byte, an unclosed array, a byte order mark, a lone invalid byte and an unknown escape.
  const std::vector<std::string> cases = {
      "",   "   ",       "{} x",    "{}{}", "[1,]",           "{'a':1}", "nul",    "01",
      "1.", "\"a\x01\"", "{\"a\"}", "[1",   "\xEF\xBB\xBF{}", "\xff",    "\"\\x\""};
  for (const auto& text : cases) {
    auto node = parseNode(text);
    ASSERT_FALSE(node) << text;
    EXPECT_TRUE(node.error().text().starts_with("json: ")) << node.error().text();
    // Errors carry the json: prefix but no [json.exception tag.
    EXPECT_EQ(node.error().text().find("[json.exception"), std::string::npos) << node.error().text();
    EXPECT_FALSE(parse(text)) << text;
  }
  // A raw NUL ends nothing: what follows it still counts.
  for (const std::string& text :
       {std::string("{}\0junk", 6), std::string("{\"a\":\"x\0\"}", 10), std::string("\0", 1)}) {
    // The texts are built with explicit lengths, so the NUL and the bytes after it stay in the
    // input and must make each one fail.
    EXPECT_FALSE(parseNode(text)) << text.size();
  }
  EXPECT_EQ(
      parseNode("").error().text(),
      "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
      "expected '[', '{', or a literal");
}

TEST(JsonRead, FirstValueLeavesTheRestUnread) {
  struct Case {
    std::string text;
    std::optional<Value> value;  // empty: the reading fails
  };
  // parseFirstNode stops after the first complete value and ignores the rest. The value itself
  // must be complete: nullx and 12e3x end cleanly after the value, but 12ex has an unfinished
  // exponent and fails. A NUL inside the value also fails it.
  const std::vector<Case> cases = {
      {"[1] not json", Value::array({1})},
      {" {}{}", Value::object()},
      {"nullx", Value(nullptr)},
      {"12e3x", Value(12000.0)},
      {std::string("[1]\0junk", 9), Value::array({1})},
      {std::string("[1\0]", 5), std::nullopt},
      {"[1", std::nullopt},
      {"12ex", std::nullopt},
      {"  ", std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto node = parseFirstNode(c.text);
    if (!c.value) {
      ASSERT_FALSE(node) << c.text;
      EXPECT_TRUE(node.error().text().starts_with("json: ")) << node.error().text();
    } else {
      ASSERT_TRUE(node) << c.text << ": " << node.error().text();
      // toValue converts the tree to a generic Value, so numbers compare as doubles, as 12000.0
      // shows.
      EXPECT_EQ(node->toValue(), *c.value) << c.text;
    }
  }
}

TEST(JsonRead, InvalidUtf8AndLoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string in;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00x")", "\uFFFDx"},
      {R"("\ud800\ud83d\ude00")", "\uFFFD😀"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\"\ud800")", "\"\uFFFD"},
  };
  for (const auto& c : cases) {
    auto node = parseNode(c.in);
    ASSERT_TRUE(node) << c.in << ": " << node.error().text();
    EXPECT_EQ(node->text, c.text) << c.in;
  }
  // Object keys get the same repair as string values.
  auto node = parseNode("{\"k\xc0\":\"v\"}");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->members.at(0).first, "k\uFFFD");
}

TEST(JsonRead, NestingCapAndDeepDocumentsNeverRecurse) {
  // Runs on a small stack, where a reader, copy or destructor that recursed once per level would
  // overflow at these depths.
  runOnSmallStack([] {
    // Exactly kMaxDepth levels is the most accepted; one more fails.
    EXPECT_TRUE(valid(nested(kMaxDepth)));
    auto deep = parseNode(nested(kMaxDepth));
    ASSERT_TRUE(deep);
    Node copy = *deep;  // copying and destroying are iterative too
    Value value = copy.toValue();
    EXPECT_EQ(encode(value), nested(kMaxDepth));

    std::string objects;
    // kMaxDepth+1 nested objects show that the cap counts objects as well as arrays and reports
    // its own message.
    for (int i = 0; i < kMaxDepth + 1; ++i)
      objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth + 1, '}');
    auto tooDeep = parseNode(objects);
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().text(), "json: exceeded max depth");
    EXPECT_FALSE(valid(nested(kMaxDepth + 1)));

    // Ten million unclosed brackets, far past the cap, must still be rejected on the small stack.
    const std::string line(10 * 1024 * 1024, '[');
    EXPECT_FALSE(valid(line));
  });
}

TEST(JsonRead, NodeKeepsDuplicatesValueTakesTheLater) {
  // parseNode keeps every member in order, duplicates included, so three entries; toValue then
  // keeps the later "a".
  auto node = parseNode(R"({"a":1,"b":[true,null],"a":"two"})");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(node->members[0].first, "a");
  EXPECT_EQ(node->members[2].second.text, "two");
  EXPECT_EQ(node->toValue(), (Value{{"a", "two"}, {"b", {true, nullptr}}}));

  // parse builds a Value directly: the later "x" replaces the earlier one, and keys come out
  // sorted.
  auto value = parse(R"({"n":{"x":1,"x":{"y":2}},"list":[3,{"k":"v"}]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(encode(*value), R"({"list":[3,{"k":"v"}],"n":{"x":{"y":2}}})");
  // Even 3, written without a fraction, is stored as a floating number in a Value.
  EXPECT_TRUE((*value)["list"][0].is_number_float());  // numbers in generic values are doubles
}

TEST(JsonRead, IntegralOnlyWithoutFractionOrExponentWithinInt64) {
  struct Case {
    std::string in;
    bool integral;
    std::int64_t integer;
    double number;
  };
  // integral is set only for plain integers that fit in int64, and -0 counts with integer 0. One
  // past either int64 bound, integral is false and integer stays 0, while number still holds the
  // double.
  const std::vector<Case> cases = {
      {"0", true, 0, 0},
      {"-0", true, 0, 0},
      {"42", true, 42, 42},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
      {"9223372036854775808", false, 0, 9223372036854775808.0},
      {"-9223372036854775809", false, 0, -9223372036854775809.0},
      {"18446744073709551616", false, 0, 18446744073709551616.0},
      {"1.0", false, 0, 1},
      {"1e3", false, 0, 1000},
      {"2.5", false, 0, 2.5},
  };
  for (const auto& c : cases) {
    auto node = parseNode(c.in);
    ASSERT_TRUE(node) << c.in;
    EXPECT_EQ(node->kind, Node::Kind::Number);
    EXPECT_EQ(node->integral, c.integral) << c.in;
    EXPECT_EQ(node->integer, c.integer) << c.in;
    EXPECT_EQ(node->number, c.number) << c.in;
  }
}

TEST(JsonRead, NumbersBeyondADoubleAreKeptOutOfRange) {
  struct Case {
    std::string in;
    std::optional<double> number;  // empty: too large for a double
  };
  // Range is judged on the scaled value, not on the size of the exponent: 0.1e309 is 1e308 and
  // fits, but 10e308 and 0.00001e400 overflow. Underflow, even 0 with a huge exponent, reads as
  // zero.
  const std::vector<Case> cases = {
      {"1e308", 1e308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1e309", 1e308},
      {"1" + std::string(300, '0'), 1e300},
      {"1e-400", 0},  // too small reads as zero
      {"-0.0000000001e-400", 0},
      {"0e999999999999999999999", 0},
      {"1e309", std::nullopt},
      {"1E+400", std::nullopt},
      {"-1e400", std::nullopt},
      {"10e308", std::nullopt},
      {"0.00001e400", std::nullopt},
      {"1" + std::string(309, '0'), std::nullopt},
      {"1e99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto node = parseNode("[" + c.in + "]");
    ASSERT_TRUE(node) << c.in << ": " << node.error().text();
    const Node& item = node->items.at(0);
    EXPECT_EQ(item.kind, Node::Kind::Number) << c.in;
    EXPECT_EQ(item.outOfRange(), !c.number) << c.in;
    EXPECT_FALSE(item.integral) << c.in;
    if (c.number) {
      EXPECT_EQ(item.number, *c.number) << c.in;
      EXPECT_TRUE(parse(c.in)) << c.in;
    } else {
      // An out-of-range number keeps its source text, holds a signed HUGE_VAL and is never
      // integral.
      EXPECT_EQ(item.text, c.in);
      EXPECT_EQ(item.number, c.in.starts_with('-') ? -HUGE_VAL : HUGE_VAL) << c.in;
      // Standing alone, or kept in a generic value, it fails as the whole input.
      const std::string message = "json: number overflow parsing '" + c.in + "'";
      // parse and valid reject such a number anywhere, bare, in an array or deep in objects, with
      // one message quoting its text.
      for (const std::string& text : {c.in, "[" + c.in + "]", "{\"a\":[{\"b\":" + c.in + "}]}"}) {
        auto value = parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().text(), message);
        EXPECT_FALSE(valid(text)) << text;
      }
      EXPECT_EQ(parseNode(c.in).error().text(), message);
      // parseFirstNode reports the overflow even with text after the value.
      EXPECT_EQ(parseFirstNode(c.in + " rest").error().text(), message);
    }
  }
  // The numbers around one taken out of range keep their places and values, and so do error positions.
  auto node = parseNode(R"({"a":1e400,"b":[1,-2e999,3.5],"c":"1e400","d":4})");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->members[1].second.items[0].integer, 1);
  EXPECT_TRUE(node->members[1].second.items[1].outOfRange());
  EXPECT_EQ(node->members[1].second.items[2].number, 3.5);
  EXPECT_EQ(node->members[2].second.text, "1e400");
  EXPECT_EQ(node->members[3].second.integer, 4);
  // Putting 1e400 in place of 1e300 must not move the position reported for the trailing comma.
  EXPECT_EQ(parseNode("[1e400,]").error().text(), parseNode("[1e300,]").error().text());
  // Text that only looks like a large number stays malformed.
  for (const std::string text : {"[01e400]", "[1e400e1]", "[-e400]", "[1.e400]", "[1e400 2]"}) {
    // Each of these is malformed whatever the size: a leading zero, a second exponent, no digits,
    // an empty fraction, or two values. The large exponent must not make any of them pass.
    auto bad = parseNode(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().text().starts_with("json: ")) << bad.error().text();
  }
}

// Everything a Node holds, children included, as text: equal descriptions mean equal trees.
std::string describe(const Node& node) {
  // %a prints the exact bits of the double in hex, so 0 and -0, or doubles one bit apart, describe
  // differently.
  char number[64];
  std::snprintf(number, sizeof number, "%a", node.number);
  // Every scalar field is printed, even those the kind leaves unused, so both readers must also
  // fill those alike.
  std::string out = std::to_string(static_cast<int>(node.kind)) + (node.boolean ? "T" : "F") + number +
                    (node.integral ? "i" : "-") + std::to_string(node.integer) + "'" + node.text + "'";
  out += "[";
  for (const Node& item : node.items)
    out += describe(item) + ",";
  out += "]{";
  for (const auto& [key, member] : node.members)
    out += key + ":" + describe(member) + ",";
  return out + "}";
}

// parseNode reads common texts with a quick pass of its own and leaves the rest to the general reader; on
// every text, at the edges of what the quick pass takes and just beyond them, the two must give the same
// tree or the same error.
TEST(JsonRead, QuickPassAgreesWithTheGeneralReader) {
  // The texts lie on each side of the quick pass's limits: 18 against 19 digits, nesting 32
  // against 33, plain ASCII strings against escapes, UTF-8 or DEL, and integers against fractions
  // and exponents.
  const std::vector<std::string> texts = {
      // Taken by the quick pass.
      R"({"type":"ping"})", R"( {"id" : 7 , "type":"mcp.tools"} )", "\t[\r\n]\n", "{}", "[]", R"("")",
      R"({"a":[1,-2,0,-0,true,false,null,{},[]],"b":{"c":[{"d":"e"}]}})", R"({"a":1,"a":2,"A":3})",
      "123456789012345678", "-123456789012345678", R"("~ !#$%&'()*+,-./:;<=>?@[]^_`{|}")", nested(32),
      // Just beyond it: the general reader's.
      "1234567890123456789", "-9223372036854775808", "18446744073709551616", "1.5", "1e2", "-0.0",
      R"("\u0041")", R"("a\nb")", "\"caf\xC3\xA9\"", "\"\x7F\"", "\"\xFF\"", nested(33), "1e400",
      R"({"big":1e400,"type":"x"})",
      // Invalid: both give the general reader's error.
      "", " ", "{", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({"a":01})", "-", "--1", "01", "tru", "nulll",
      "{}x", R"({"a":1}})", "[1 2]", R"({1:2})", "\"a\x01\"", std::string("{}\0x", 4), "\xEF\xBB\xBF{}",
      R"({"a":1.})", "[-]", "+1"};
  for (const std::string& text : texts) {
    auto quick = parseNode(text);
    auto general = detail::readGeneral(text, true);
    ASSERT_EQ(quick.has_value(), general.has_value()) << text;
    if (quick) {
      EXPECT_EQ(describe(*quick), describe(*general)) << text;
    } else {
      // Errors must match word for word, positions included.
      EXPECT_EQ(quick.error().text(), general.error().text()) << text;
    }
  }
}

// ---- ObjectDecoder ----

struct Sample {
  std::string socketPath = "default";
  std::int64_t steps = 4;
  double size = 1.5;
  bool flag = true;
  std::string nestedName = "keep";
  std::vector<std::string> models{"m"};
  Value params = Value{{"old", 1}};
};

// Registers each Sample field under a member name through chained ObjectDecoder calls, then
// decodes once; a field keeps its default unless a member sets it.
Status decodeSample(std::string_view text, Sample& out) {
  auto node = parseNode(text);
  if (!node) return std::unexpected(node.error());
  ObjectDecoder decoder;
  decoder.text("socket_path", out.socketPath)
      .integer("max_steps", out.steps)
      .number("max_model_size_gb", out.size)
      .boolean("auto_load", out.flag)
      .object("agent",
              [&out](const Node& n) {
                // The nested object gets its own decoder, which writes into the same Sample.
                ObjectDecoder inner;
                inner.text("name", out.nestedName);
                return inner.decode(n);
              })
      .map("params", out.params);
  // listOf adds a list field whose items go through the callback; a failing item fails the whole
  // decoding with the callback's error, as "bad model" shows.
  listOf(decoder, "models", out.models, [](const Node& n, std::string& item) -> Status {
    if (n.kind != Node::Kind::String) return fail("bad model");
    item = n.text;
    return {};
  });
  return decoder.decode(*node);
}

TEST(JsonDecode, MatchesExactlyThenWithoutRegardToCase) {
  struct Case {
    std::string in;
    std::string socketPath;
  };
  // For one field, exact and case-only matches are taken in document order, so the last matching
  // member wins. Spellings that drop or change the underscore match nothing.
  const std::vector<Case> cases = {
      {R"({"socket_path":"a","SOCKET_PATH":"b"})", "b"},
      {R"({"SOCKET_PATH":"b","socket_path":"a"})", "a"},
      {R"({"Socket_Path":"c"})", "c"},
      {R"({"socketpath":"d","socket-path":"e","unknown":[1]})", "default"},
      {"{\"\xc5\xbf\x6f\x63ket_path\":\"f\"}", "f"},  // long s folds to s
  };
  for (const auto& c : cases) {
    Sample sample;
    ASSERT_TRUE(decodeSample(c.in, sample)) << c.in;
    EXPECT_EQ(sample.socketPath, c.socketPath) << c.in;
  }

  // An exact match wins over an earlier field that matches only without regard to case.
  std::string lower = "-", upper = "-";
  ObjectDecoder decoder;
  // NAME matches neither field exactly, so it goes to the first field it folds to.
  decoder.text("name", lower).text("Name", upper);
  ASSERT_TRUE(decoder.decode(*parseNode(R"({"Name":"exact","NAME":"folded"})")));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "folded");

  std::string kelvin, id;
  ObjectDecoder unicode;
  unicode.text("kelvin", kelvin).text("id", id);
  ASSERT_TRUE(unicode.decode(*parseNode("{\"\xe2\x84\xaa\x65lvin\":\"K\"}")));  // KELVIN SIGN
  EXPECT_EQ(kelvin, "K");
  // Dotted capital I and dotless small i fold to i and I only under Turkic rules.
  ASSERT_TRUE(unicode.decode(*parseNode("{\"\xc4\xb0\x64\":\"dotted\",\"\xc4\xb1\x64\":\"dotless\"}")));
  // Neither key folds to id, so id stays empty.
  EXPECT_EQ(id, "");
}

TEST(JsonDecode, WrongTypeFailsTheWholeDecoding) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Messages name the JSON kind found, the member's key and the field's type. For an integer
  // field, a number with a fraction, an exponent or a value beyond int64 also shows its value in
  // short form, e.g. 1.0 as 1 and 1e3 as 1000.
  const std::vector<Case> cases = {
      {R"({"max_model_size_gb":"8"})",
       R"(json: cannot decode string into "max_model_size_gb" of type number)"},
      {R"({"socket_path":5})", R"(json: cannot decode number into "socket_path" of type string)"},
      {R"({"max_steps":"4"})", R"(json: cannot decode string into "max_steps" of type integer)"},
      {R"({"auto_load":1})", R"(json: cannot decode number into "auto_load" of type boolean)"},
      {R"({"agent":[]})", R"(json: cannot decode array into "agent" of type object)"},
      {R"({"models":{}})", R"(json: cannot decode object into "models" of type array)"},
      {R"({"params":"x"})", R"(json: cannot decode string into "params" of type object)"},
      {R"({"max_steps":1.0})", R"(json: cannot decode number 1 into "max_steps" of type integer)"},
      {R"({"max_steps":1e3})", R"(json: cannot decode number 1000 into "max_steps" of type integer)"},
      {R"({"max_steps":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into "max_steps" of type integer)"},
      {R"({"agent":{"name":false}})", R"(json: cannot decode boolean into "name" of type string)"},
      {R"({"models":["a",2]})", "bad model"},
      // A number too large for a double fails where a field reads it, whatever the field's type.
      {R"({"max_model_size_gb":1e400})", "json: number overflow parsing '1e400'"},
      {R"({"MAX_STEPS":-1E999})", "json: number overflow parsing '-1E999'"},
      {R"({"socket_path":1e400})", "json: number overflow parsing '1e400'"},
      {R"({"models":["a",1e400]})", "json: number overflow parsing '1e400'"},
      {R"({"agent":{"name":1e400}})", "json: number overflow parsing '1e400'"},
      {R"({"params":{"kept":[1e400]}})", "json: number overflow parsing '1e400'"},
      {R"([])", "json: cannot decode array into object"},
      {R"("x")", "json: cannot decode string into object"},
  };
  for (const auto& c : cases) {
    Sample sample;
    auto status = decodeSample(c.in, sample);
    ASSERT_FALSE(status) << c.in;
    EXPECT_EQ(status.error().text(), c.message);
  }
}

TEST(JsonDecode, MembersThatMatchNoFieldAreIgnoredWhateverTheyHold) {
  // Members that match no field are skipped unread, so out-of-range numbers in them, even inside
  // nested records, do not fail the decoding.
  Sample sample;
  ASSERT_TRUE(decodeSample(R"({"x":1e400,"socket_path":"s","y":[-1e999,{"z":1e400}],"max_steps":7,
      "agent":{"name":"n","other":1e400},"1e400":1e400})",
                           sample));
  EXPECT_EQ(sample.socketPath, "s");
  EXPECT_EQ(sample.steps, 7);
  EXPECT_EQ(sample.nestedName, "n");
}

TEST(JsonDecode, ValuesAndNullRules) {
  Sample sample;
  // The map member merges its keys into the Value it already holds, and its numbers become
  // doubles.
  ASSERT_TRUE(decodeSample(R"({"max_steps":-9223372036854775808,"max_model_size_gb":1e3,"auto_load":false,
      "agent":{"name":"n"},"models":["x","y"],"params":{"a":[1]}})",
                           sample));
  EXPECT_EQ(sample.steps, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sample.size, 1000);
  EXPECT_FALSE(sample.flag);
  EXPECT_EQ(sample.nestedName, "n");
  EXPECT_EQ(sample.models, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(sample.params, (Value{{"old", 1}, {"a", {1.0}}}));  // a map member merges into the map

  // Null keeps scalars and nested records but empties lists and maps.
  Sample nulls;
  ASSERT_TRUE(decodeSample(R"({"socket_path":null,"max_steps":null,"max_model_size_gb":null,"auto_load":null,
      "agent":null,"models":null,"params":null})",
                           nulls));
  EXPECT_EQ(nulls.socketPath, "default");
  EXPECT_EQ(nulls.steps, 4);
  EXPECT_EQ(nulls.size, 1.5);
  EXPECT_TRUE(nulls.flag);
  EXPECT_EQ(nulls.nestedName, "keep");
  EXPECT_TRUE(nulls.models.empty());
  EXPECT_EQ(nulls.params, Value::object());

  Value absent;
  ObjectDecoder decoder;
  decoder.map("params", absent);
  ASSERT_TRUE(decoder.decode(*parseNode(R"({"params":null})")));
  EXPECT_TRUE(absent.is_null());  // null stays the same as no member at all

  // A null document decodes to nothing; a later list replaces an earlier one.
  Sample untouched;
  // A top-level null leaves every field at its default instead of failing as a non-object.
  ASSERT_TRUE(decodeSample("null", untouched));
  EXPECT_EQ(untouched.socketPath, "default");
  Sample lists;
  // MODELS matches only by case, yet as the later member it replaces the whole list rather than
  // adding to it.
  ASSERT_TRUE(decodeSample(R"({"models":["a","b"],"MODELS":["c"]})", lists));
  EXPECT_EQ(lists.models, (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace util::json
