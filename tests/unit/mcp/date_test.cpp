/*
 * Checks the date tools in a fixed time zone: dateNow writes a given instant as local time with
 * English names, dateCalculate moves the local calendar date by a whole number of days, and
 * dateDiff counts the days between two strict YYYY-MM-DD dates. The DateTest fixture sets TZ to a
 * written-out rule in SetUp and puts the process's TZ back in TearDown, so results do not depend
 * on the machine's zone. utc() builds instants from UTC wall-clock times, so each expected local
 * time differs from its input by the zone's offset. The last test goes through the plugin and
 * compares with the real clock.
 */
#include "mcp/date.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using Value = util::json::Value;

// Central European time with its daylight-saving rules, written out so that no zone database is needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Each test runs in a fixed time zone, whatever the machine's.
class DateTest : public ::testing::Test {
 protected:
  // The old TZ is saved before it is overwritten; an unset TZ leaves saved_ empty.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    useZone(kBerlin);
  }
  // An empty saved_ means TZ was unset, so it is removed again rather than set to some value.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library rereads TZ only on tzset, so without it the restored zone would not apply.
    tzset();
  }
  // Also called inside a test to switch zones; tzset makes the change take effect at once.
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // Seconds since the epoch of a UTC wall-clock time.
  static std::time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
    // Zeroing fills the fields not set below; timegm reads the fields as UTC whatever TZ says.
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(DateTest, NowIsLocalTimeWithEnglishNames) {
  // 13:07 UTC is 14:07 under the winter offset of one hour; the July row shows the summer offset
  // of two.
  EXPECT_EQ(mcp::dateNow(utc(2027, 3, 5, 13, 7, 9)), "Now: 05 March 2027, Friday 14:07:09");
  EXPECT_EQ(mcp::dateNow(utc(2024, 7, 1, 10, 0, 0)), "Now: 01 July 2024, Monday 12:00:00");  // summer time
  // 23:30 UTC on 31 December is already 00:30 on 1 January locally, so the local date is the one
  // written.
  EXPECT_EQ(mcp::dateNow(utc(2023, 12, 31, 23, 30, 5)), "Now: 01 January 2024, Monday 00:30:05");
  // Under UTC0 the same instant keeps its UTC date and time.
  useZone("UTC0");
  EXPECT_EQ(mcp::dateNow(utc(2023, 12, 31, 23, 30, 5)), "Now: 31 December 2023, Sunday 23:30:05");
}

TEST_F(DateTest, CalculateCountsCalendarDaysFromTheLocalDate) {
  // 30 March 22:30 UTC is 23:30 local, so one day later is 31 March; 31 March 22:30 UTC is already
  // 00:30 on 1 April in summer time, so one day back is 31 March. Fractions are cut toward zero
  // (1.9 gives 1, -2.5 gives -2), yet -0.5 still reads "Past (0 days)". A numeric string such as
  // "10" is accepted, and 1096 days span the leap day of 2028.
  const struct {
    std::time_t now;
    Value days;
    std::string result;
  } cases[] = {
      // Across the spring change (the night of 30/31 March 2024 has 23 hours).
      {utc(2024, 3, 30, 22, 30), Value(1.0), "Future (1 days): 31 March 2024, Sunday"},
      {utc(2024, 3, 30, 22, 30), Value(2.0), "Future (2 days): 01 April 2024, Monday"},
      {utc(2024, 3, 31, 22, 30), Value(-1.0), "Past (-1 days): 31 March 2024, Sunday"},
      // Across the autumn change (the night of 26/27 October 2024 has 25 hours).
      {utc(2024, 10, 26, 21, 30), Value(1.0), "Future (1 days): 27 October 2024, Sunday"},
      {utc(2024, 10, 26, 22, 30), Value(1.0), "Future (1 days): 28 October 2024, Monday"},
      {utc(2024, 10, 27, 23, 30), Value(-1.0), "Past (-1 days): 27 October 2024, Sunday"},
      // The local date, not the UTC one, is the starting point.
      {utc(2023, 12, 31, 23, 30), Value(0.0), "Future (0 days): 01 January 2024, Monday"},
      {utc(2024, 2, 28, 12, 0), Value(1.0), "Future (1 days): 29 February 2024, Thursday"},
      {utc(2023, 2, 28, 12, 0), Value(1.0), "Future (1 days): 01 March 2023, Wednesday"},
      {utc(2026, 12, 11, 12, 0), Value(7.0), "Future (7 days): 18 December 2026, Friday"},
      {utc(2026, 12, 11, 12, 0), Value(-3.0), "Past (-3 days): 08 December 2026, Tuesday"},
      {utc(2026, 12, 11, 12, 0), Value(1.9), "Future (1 days): 12 December 2026, Saturday"},
      {utc(2026, 12, 11, 12, 0), Value(-2.5), "Past (-2 days): 09 December 2026, Wednesday"},
      {utc(2026, 12, 11, 12, 0), Value(-0.5), "Past (0 days): 11 December 2026, Friday"},
      {utc(2026, 12, 11, 12, 0), Value("10"), "Future (10 days): 21 December 2026, Monday"},
      {utc(2026, 12, 11, 12, 0), Value(365.0 * 3 + 1), "Future (1096 days): 11 December 2029, Tuesday"},
  };
  for (const auto& c : cases) {
    auto result = mcp::dateCalculate(c.days, c.now);
    // The error text is shown when a row unexpectedly fails.
    ASSERT_TRUE(result.has_value()) << c.result << ": " << result.error().text();
    EXPECT_EQ(*result, c.result);
  }
}

TEST_F(DateTest, CalculateRejectsNonNumbersAndDatesBeyondFourDigitYears) {
  // Null and booleans are refused as non-numbers, a non-numeric string fails when parsed, and
  // "inf", "nan" and huge values parse but land outside years with four digits; 3,000,000 days
  // from 2026 lie past 9999.
  const struct {
    Value days;
    std::string error;
  } cases[] = {
      {Value(), "invalid 'days' parameter: invalid numeric value: <nil>"},
      {Value(true), "invalid 'days' parameter: invalid numeric value: true"},
      {Value("abc"), "invalid 'days' parameter: parsing \"abc\": invalid syntax"},
      {Value(1e300), "invalid 'days' parameter: date out of range"},
      {Value(-1e19), "invalid 'days' parameter: date out of range"},
      {Value("inf"), "invalid 'days' parameter: date out of range"},
      {Value("nan"), "invalid 'days' parameter: date out of range"},
      {Value(3'000'000.0), "invalid 'days' parameter: date out of range"},  // past the year 9999
  };
  for (const auto& c : cases) {
    auto result = mcp::dateCalculate(c.days, utc(2026, 12, 11, 12, 0));
    // The message is built only when the check fails, that is when a value is present, so
    // dereferencing result there is sound.
    ASSERT_FALSE(result.has_value()) << c.days.dump() << ": " << *result;
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST_F(DateTest, DiffCountsExactCalendarDays) {
  const struct {
    Value date1, date2;
    std::string result;
  } cases[] = {
      {Value("2024-02-28"), Value("2024-03-01"), "Difference: 2 days"},
      {Value("2024-03-01"), Value("2024-02-28"), "Difference: -2 days"},
      {Value("2023-02-28"), Value("2023-03-01"), "Difference: 1 days"},
      {Value("2023-03-01"), Value("2023-02-28"), "Difference: -1 days"},
      {Value("2024-01-01"), Value("2024-01-01"), "Difference: 0 days"},
      {Value("2024-03-30"), Value("2024-04-01"), "Difference: 2 days"},  // across a daylight-saving change
      {Value("2024-01-01"), Value("2024-12-31"), "Difference: 365 days"},
      {Value("1900-01-01"), Value("2200-01-01"), "Difference: 109573 days"},  // more than 292 years
      {Value("9999-12-31"), Value("0000-01-01"), "Difference: -3652424 days"},
  };
  for (const auto& c : cases) {
    auto result = mcp::dateDiff(c.date1, c.date2);
    ASSERT_TRUE(result.has_value()) << c.result << ": " << result.error().text();
    EXPECT_EQ(*result, c.result);
  }
}

TEST_F(DateTest, DiffAcceptsOnlyStrictDatesAndReportsDate1First) {
  const Value ok("2024-01-01");
  // Only zero-padded YYYY-MM-DD with nothing before or after passes; month and day are checked
  // against the calendar, including 29 February in a non-leap year and 31 April. date1 is judged
  // first, so when both are bad only date1 is named. A number is first turned into text, e.g.
  // 20240101 reads "2.0240101e+07", and then fails as text.
  const struct {
    Value date1, date2;
    std::string error;
  } cases[] = {
      {Value("2023-02-29"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2023-02-29\": day out of range"},
      {Value("2024-2-5"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2024-2-5\": not in the form YYYY-MM-DD"},
      {Value("2024-01-01 "), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2024-01-01 \": extra text: \" \""},
      {Value(" 2024-01-01"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \" 2024-01-01\": not in the form YYYY-MM-DD"},
      {Value("2024-13-01"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2024-13-01\": month out of range"},
      {Value("2024-00-10"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2024-00-10\": month out of range"},
      {Value("2024-04-31"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2024-04-31\": day out of range"},
      {Value("2024-01-00"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2024-01-00\": day out of range"},
      {Value("24-01-01"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"24-01-01\": not in the form YYYY-MM-DD"},
      {Value("2024/01/01"), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2024/01/01\": not in the form YYYY-MM-DD"},
      {Value(), ok, "date1 must be in YYYY-MM-DD format: parsing time \"<nil>\": not in the form YYYY-MM-DD"},
      {Value(20240101.0), ok,
       "date1 must be in YYYY-MM-DD format: parsing time \"2.0240101e+07\": not in the form YYYY-MM-DD"},
      {ok, Value(), "date2 must be in YYYY-MM-DD format: parsing time \"<nil>\": not in the form YYYY-MM-DD"},
      {ok, Value("2023-02-29"),
       "date2 must be in YYYY-MM-DD format: parsing time \"2023-02-29\": day out of range"},
      {Value("x"), Value("y"),
       "date1 must be in YYYY-MM-DD format: parsing time \"x\": not in the form YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto result = mcp::dateDiff(c.date1, c.date2);
    ASSERT_FALSE(result.has_value()) << c.date1.dump() << " " << c.date2.dump() << ": " << *result;
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST_F(DateTest, PluginUsesTheClockAndIgnoresExtraArguments) {
  mcp::datePlugin plugin;
  // The extra argument is ignored; as the real clock is used, only the shape of the answer is
  // checked.
  auto now = plugin.Execute("date.now", {{"extra", 1.0}});
  ASSERT_TRUE(now.has_value());
  EXPECT_THAT(
      *now,
      ::testing::MatchesRegex(
          "Now: [0-9][0-9] [A-Z][a-z]+ [0-9][0-9][0-9][0-9], [A-Z][a-z]+ [0-9][0-9]:[0-9][0-9]:[0-9][0-9]"));

  // Today's local date, as the C library writes it. The date may change during the call; the answer then
  // matches one side of the change.
  const auto today = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "Future (0 days): %d %B %Y, %A", &tm);
    return std::string(text);
  };
  // Reading the clock before and after the call lets a midnight during the call still match one of
  // the two dates.
  std::time_t before = std::time(nullptr);
  auto calculated = plugin.Execute("date.calculate", {{"days", 0.0}});
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(calculated.has_value());
  EXPECT_THAT(*calculated, ::testing::AnyOf(today(before), today(after)));

  // An unknown tool name comes back as an error value naming the tool.
  auto unknown = plugin.Execute("date.tomorrow", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown tool: date.tomorrow");
}

}  // namespace
