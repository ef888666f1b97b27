/*
 * Unit tests that fix the number handling of the math plugin: reading text as a double, turning
 * JSON values into numbers, and computing and formatting each tool's answer. The parse errors are
 * checked word for word, and the later tests expect toFloat and Execute to pass them on with a
 * prefix naming the value or parameter. Each test walks a table of cases and tags every assertion
 * with the input that failed.
 */
#include "mcp/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Value = util::json::Value;

// Accepted forms include an optional sign, a bare leading or trailing dot, hexadecimal with a p
// exponent, and single underscores between digits or after the 0x prefix. Underflow such as 1e-400
// gives a zero that keeps its sign, not an error.
TEST(ParseFloat, ReadsWholeNumbersInTheAcceptedNotations) {
  const struct {
    std::string text;
    double value;
  } cases[] = {
      {"12.5", 12.5},
      {"1e3", 1000},
      {"+1.5", 1.5},
      {"-2", -2},
      {".5", 0.5},
      {"1.", 1},
      {"1E-2", 0.01},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"1_000", 1000},
      {"0x_1p0", 1},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"4.9e-324", 4.9e-324},
      {"Inf", std::numeric_limits<double>::infinity()},
      {"-infinity", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    auto value = mcp::parseFloat(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().text();
    EXPECT_EQ(*value, c.value) << c.text;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is compared on its own to catch
    // "-1e-400" coming back as +0.
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.text;
  }
  // NaN never compares equal to itself, so it cannot sit in the table and is checked with isnan
  // instead.
  auto nan = mcp::parseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Every error reads parsing "<text>": followed by a reason, with the text quoted and escaped, as
// "\n" shows. Overflow gives "value out of range", while bad syntax, including stray whitespace,
// gives "invalid syntax".
TEST(ParseFloat, RejectsMalformedTextAndValuesBeyondTheRange) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {" 12", "parsing \" 12\": invalid syntax"},
      {"12 ", "parsing \"12 \": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"1,5", "parsing \"1,5\": invalid syntax"},
      {"1e", "parsing \"1e\": invalid syntax"},
      {"e5", "parsing \"e5\": invalid syntax"},
      {".", "parsing \".\": invalid syntax"},
      {"--1", "parsing \"--1\": invalid syntax"},
      {"1.2.3", "parsing \"1.2.3\": invalid syntax"},
      {"0x1", "parsing \"0x1\": invalid syntax"},  // a hexadecimal mantissa needs its exponent
      {"1__0", "parsing \"1__0\": invalid syntax"},
      {"_1", "parsing \"_1\": invalid syntax"},
      {"1_", "parsing \"1_\": invalid syntax"},
      {"+nan", "parsing \"+nan\": invalid syntax"},
      {"infinit", "parsing \"infinit\": invalid syntax"},
      {"12\n", "parsing \"12\\n\": invalid syntax"},
      {"1e400", "parsing \"1e400\": value out of range"},
      {"-1e400", "parsing \"-1e400\": value out of range"},
      {"0x1p2000", "parsing \"0x1p2000\": value out of range"},
  };
  for (const auto& c : cases) {
    auto value = mcp::parseFloat(c.text);
    // The streamed message runs only when the assertion fails, which is the one case where
    // dereferencing value is valid.
    ASSERT_FALSE(value.has_value()) << c.text << " read as " << *value;
    EXPECT_EQ(value.error().text(), c.error);
  }
}

// Numbers of either kind and numeric strings convert. Null, booleans, arrays and objects are
// rejected, with the value printed in the message and null shown as <nil>.
TEST(ToFloat, TakesNumbersAndNumericTextOnly) {
  EXPECT_EQ(mcp::toFloat(Value(2.5)).value_or(0), 2.5);
  EXPECT_EQ(mcp::toFloat(Value(7)).value_or(0), 7);  // an integer value built in-process
  EXPECT_EQ(mcp::toFloat(Value("-3")).value_or(0), -3);

  const struct {
    Value value;
    std::string error;
  } bad[] = {
      {Value(), "invalid numeric value: <nil>"},      {Value(true), "invalid numeric value: true"},
      {Value(false), "invalid numeric value: false"}, {Value::array({1.0}), "invalid numeric value: [1]"},
      {Value::object(), "invalid numeric value: {}"},
  };
  for (const auto& c : bad) {
    auto value = mcp::toFloat(c.value);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

// A case expects success exactly when error is empty; result is then compared and otherwise
// ignored.
struct MathCase {
  std::string tool;
  mcp::Params params;
  std::string result;  // expected text, or
  std::string error;   // expected error
};

TEST(MathPlugin, ComputesAndFormatsWithTwoDecimals) {
  const std::vector<MathCase> cases = {
      {"math.add", {{"a", 2.0}, {"b", 3.0}}, "5.00", ""},
      {"math.subtract", {{"a", 2.0}, {"b", 3.0}}, "-1.00", ""},
      {"math.multiply", {{"a", 2.5}, {"b", 4.0}}, "10.00", ""},
      {"math.divide", {{"a", 1.0}, {"b", 3.0}}, "0.33", ""},
      {"math.divide", {{"a", -2.0}, {"b", 3.0}}, "-0.67", ""},
      {"math.add", {{"a", "12.5"}, {"b", 2.0}}, "14.50", ""},
      {"math.add", {{"a", "1e3"}, {"b", 0.0}}, "1000.00", ""},
      {"math.add", {{"a", 0.125}, {"b", 0.0}}, "0.12", ""},  // exact tie goes to the even digit
      {"math.add", {{"a", 0.375}, {"b", 0.0}}, "0.38", ""},
      {"math.add", {{"a", 1.005}, {"b", 0.0}}, "1.00", ""},  // 1.005 is stored just below the tie
      {"math.multiply", {{"a", 0.0}, {"b", -5.0}}, "-0.00", ""},
      {"math.add", {{"a", 1e20}, {"b", 1.0}}, "100000000000000000000.00", ""},  // never exponent form
      {"math.multiply", {{"a", 1e308}, {"b", 10.0}}, "+Inf", ""},
      {"math.multiply", {{"a", -1e308}, {"b", 10.0}}, "-Inf", ""},
      {"math.add", {{"a", "inf"}, {"b", "-inf"}}, "NaN", ""},
      {"math.add", {{"a", "1e-400"}, {"b", 1.0}}, "1.00", ""},  // underflow reads as 0
      {"math.add", {{"a", 1.0}, {"b", 2.0}, {"c", "x"}, {"d", nullptr}}, "3.00", ""},
      {"math.divide", {{"a", 1.0}, {"b", 0.0}}, "", "division by zero"},
      {"math.divide", {{"a", 0.0}, {"b", 0.0}}, "", "division by zero"},
      {"math.divide", {{"a", 1.0}, {"b", -0.0}}, "", "division by zero"},
      {"math.divide", {{"a", 1.0}, {"b", "0"}}, "", "division by zero"},
      {"math.add", {{"a", true}, {"b", 1.0}}, "", "invalid parameter 'a': invalid numeric value: true"},
      {"math.add", {{"b", 1.0}}, "", "invalid parameter 'a': invalid numeric value: <nil>"},
      {"math.add", {{"a", nullptr}, {"b", 1.0}}, "", "invalid parameter 'a': invalid numeric value: <nil>"},
      {"math.add", {{"a", " 1"}, {"b", 1.0}}, "", "invalid parameter 'a': parsing \" 1\": invalid syntax"},
      {"math.add",
       {{"a", 1.0}, {"b", "1e999"}},
       "",
       "invalid parameter 'b': parsing \"1e999\": value out of range"},
      {"math.add", {{"a", "x"}, {"b", "y"}}, "", "invalid parameter 'a': parsing \"x\": invalid syntax"},
      // The tool name is looked at only after both arguments converted.
      {"math.power", {{"a", 1.0}, {"b", 2.0}}, "", "unknown tool: math.power"},
      {"math.power", {{"b", 2.0}}, "", "invalid parameter 'a': invalid numeric value: <nil>"},
      {"Math.Add", {{"a", 1.0}, {"b", 2.0}}, "", "unknown tool: Math.Add"},
  };
  mcp::mathPlugin plugin;
  for (const auto& c : cases) {
    auto result = plugin.Execute(c.tool, c.params);
    // The label dumps the parameters as JSON so a failure shows the whole call.
    std::string label = c.tool + " " + util::json::Value(c.params).dump();
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error().text();
      EXPECT_EQ(*result, c.result) << label;
    } else {
      // As above, *result is read only when the assertion fails, that is, when a value is present.
      ASSERT_FALSE(result.has_value()) << label << ": " << *result;
      EXPECT_EQ(result.error().text(), c.error) << label;
    }
  }
}

}  // namespace
