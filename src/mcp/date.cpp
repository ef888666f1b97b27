/*
 * Answers the date tools from the local calendar: Execute reads the clock once per call and passes
 * it to dateNow or dateCalculate, while dateDiff parses two strict YYYY-MM-DD strings. Local time
 * comes from localtime_r, and the arithmetic runs on std::chrono calendar types through sys_days,
 * so day counts are whole calendar days. formatDate is the single output format, built from fixed
 * English names and zero-padded numbers. Taking the time as a parameter lets the two clock-based
 * functions run against any fixed moment.
 */
#include "mcp/date.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "mcp/math.h"
#include "util/text.h"
#include "util/value_text.h"

namespace mcp {

namespace {

namespace chr = std::chrono;

// English names whatever the locale.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// The order follows weekday::c_encoding, where Sunday is 0.
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// 5 gives "05" and 12 stays "12".
std::string twoDigits(int value) {
  std::string out = std::to_string(value);
  return out.size() < 2 ? "0" + out : out;
}

// At least four digits, a minus sign before a negative year.
std::string yearText(int year) {
  // Widening to long before negating keeps the most negative int from overflowing.
  std::string digits = std::to_string(year < 0 ? -static_cast<long>(year) : year);
  while (digits.size() < 4)
    digits.insert(digits.begin(), '0');
  return year < 0 ? "-" + digits : digits;
}

// "02 January 2006, Monday"
std::string formatDate(const chr::year_month_day& date) {
  // For example, 2024-03-05 comes out as "05 March 2024, Tuesday".
  chr::weekday weekday{chr::sys_days{date}};
  return twoDigits(static_cast<int>(static_cast<unsigned>(date.day()))) + " " +
         kMonths[static_cast<unsigned>(date.month()) - 1] + " " + yearText(static_cast<int>(date.year())) +
         ", " + kWeekdays[weekday.c_encoding()];
}

std::tm localTime(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

chr::year_month_day localDate(std::time_t now) {
  std::tm tm = localTime(now);
  return chr::year_month_day{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                             chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

// A range running past the end is refused before any character is read, so callers may probe
// beyond a short string.
bool digitsAt(const std::string& text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Reads the digits without checking them, so the caller must have passed them through digitsAt
// first.
int number(const std::string& text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// Strict YYYY-MM-DD: four-digit year, two-digit month and day, a real calendar date, nothing around it.
util::Result<chr::year_month_day> parseDate(const std::string& text) {
  std::string prefix = "parsing time " + util::text::goQuote(text) + ": ";
  // The size tests stand just before each index they guard: text[4] is read only once the size is
  // at least 5, and text[7] once it is at least 8.
  if (!digitsAt(text, 0, 4) || text.size() < 5 || text[4] != '-' || !digitsAt(text, 5, 2) ||
      text.size() < 8 || text[7] != '-' || !digitsAt(text, 8, 2)) {
    return util::fail(prefix + "not in the form YYYY-MM-DD");
  }
  int month = number(text, 5, 2);
  // The month is checked before the date is built, so "2024-13-01" reports the month rather than
  // the day.
  if (month < 1 || month > 12) return util::fail(prefix + "month out of range");
  chr::year_month_day date{chr::year{number(text, 0, 4)}, chr::month{static_cast<unsigned>(month)},
                           chr::day{static_cast<unsigned>(number(text, 8, 2))}};
  // date.ok() rejects days the month lacks, such as "2023-02-29", and day 00.
  if (!date.ok()) return util::fail(prefix + "day out of range");
  // Trailing text is checked last, so "2023-02-30x" reports the day; "2024-01-15T00" fails with
  // extra text "T00".
  if (text.size() > 10) return util::fail(prefix + "extra text: " + util::text::goQuote(text.substr(10)));
  return date;
}

}  // namespace

std::string datePlugin::Description() const {
  return "Date/time information and date calculations";
}

std::string datePlugin::Name() const {
  return "date";
}

std::vector<Tool> datePlugin::Tools() const {
  return {
      Tool{"date.now", "Shows the current date and time", {}},
      Tool{"date.calculate",
           "Calculates a date offset by the specified number of days",
           {{"days", ParamSchema{"number", "Number of days (negative for past)", true, std::nullopt}}}},
      Tool{"date.diff",
           "Calculates the number of days between two dates",
           {{"date1", ParamSchema{"string", "First date (YYYY-MM-DD)", true, std::nullopt}},
            {"date2", ParamSchema{"string", "Second date (YYYY-MM-DD)", true, std::nullopt}}}},
  };
}

std::string dateNow(std::time_t now) {
  std::tm tm = localTime(now);
  chr::year_month_day date{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                           chr::day{static_cast<unsigned>(tm.tm_mday)}};
  return "Now: " + formatDate(date) + " " + twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" +
         twoDigits(tm.tm_sec);
}

util::Result<std::string> dateCalculate(const util::json::Value& daysValue, std::time_t now) {
  // Any value toFloat refuses comes back wrapped as an invalid 'days' parameter.
  auto days = toFloat(daysValue);
  if (!days) return util::wrap("invalid 'days' parameter", days.error());
  // Truncation goes toward zero: 2.9 moves two days and -2.9 moves back two.
  double whole = std::trunc(*days);
  // Beyond ten thousand years no date can be written as YYYY; refusing early also keeps the arithmetic
  // far from any overflow (and rejects infinities and NaN).
  constexpr double kMaxDays = 3'700'000;
  if (!(std::fabs(whole) <= kMaxDays)) return util::fail("invalid 'days' parameter: date out of range");
  // After the range check the value is finite and well inside int64, so the cast is exact.
  auto count = static_cast<std::int64_t>(whole);

  // Calendar arithmetic on the local date: the clock time and daylight saving play no part.
  chr::year_month_day target{chr::sys_days{localDate(now)} + chr::days{count}};
  // Accepts only years 0 through 9999, the range yearText writes with four digits and no sign.
  if (target.year() < chr::year{0} || target.year() > chr::year{9999}) {
    return util::fail("invalid 'days' parameter: date out of range");
  }
  // The label follows the sign of the value as sent, not of the truncated count.
  std::string label = *days < 0 ? "Past" : "Future";
  return label + " (" + std::to_string(count) + " days): " + formatDate(target);
}

util::Result<std::string> dateDiff(const util::json::Value& date1, const util::json::Value& date2) {
  auto first = parseDate(util::text::defaultText(date1));
  if (!first) return util::wrap("date1 must be in YYYY-MM-DD format", first.error());
  auto second = parseDate(util::text::defaultText(date2));
  if (!second) return util::wrap("date2 must be in YYYY-MM-DD format", second.error());
  // Whole calendar days, exact for any two valid dates.
  auto difference = (chr::sys_days{*second} - chr::sys_days{*first}).count();
  return "Difference: " + std::to_string(difference) + " days";
}

util::Result<std::string> datePlugin::Execute(const std::string& name, const Params& params) const {
  // Each call reads the clock afresh, so two calls can see different days around midnight.
  if (name == "date.now") return dateNow(std::time(nullptr));
  if (name == "date.calculate") return dateCalculate(param(params, "days"), std::time(nullptr));
  if (name == "date.diff") return dateDiff(param(params, "date1"), param(params, "date2"));
  return util::fail("unknown tool: " + name);
}

}  // namespace mcp
