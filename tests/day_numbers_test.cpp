// Day numbers, times of day, BCD bytes and short strings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mviahlp.h"
#include "support/bcd.h"
#include "support/day_numbers.h"
#include "support/short_string.h"

namespace mviahlp {
namespace {

namespace chr = std::chrono;

constexpr chr::sys_days kDayZero = chr::sys_days{chr::year{1600} / chr::January / 1};

struct Date {
  int32_t day, month, year;
  bool operator==(const Date &) const = default;
};

void PrintTo(const Date &date, std::ostream *os) { *os << date.day << "." << date.month << "." << date.year; }

// Starts from a zeroed Date so that any field SplitDayNumber leaves alone reads as 0, which the
// Day-1 case below expects.
Date Split(int32_t day_number) {
  Date date{};
  SplitDayNumber(day_number, date.day, date.month, date.year);
  return date;
}

// Reference answer from the <chrono> civil calendar: the date day_number days after kDayZero. For
// example, 60 gives 1.3.1600, because 1600 is a leap year and January and February hold 31 + 29
// days.
Date CivilDate(int32_t day_number) {
  const chr::year_month_day ymd{kDayZero + chr::days{day_number}};
  return {static_cast<int32_t>(static_cast<unsigned>(ymd.day())),
          static_cast<int32_t>(static_cast<unsigned>(ymd.month())), static_cast<int32_t>(ymd.year())};
}

// Every valid day number against the civil calendar of <chrono>: DayNumberOf counts the days
// of the date that the calendar puts there, and SplitDayNumber gives that date back.
TEST(DayNumbers, AgreeWithTheCivilCalendarOverTheWholeRange) {
  // Pins the range: the last valid day number must be 31.12.3999, so the loop below covers exactly
  // the valid dates.
  ASSERT_EQ(CivilDate(kLastDayNumber), (Date{31, 12, 3999}));
  int failures = 0;
  // ADD_FAILURE keeps the loop going so several bad days are reported, and the cap of ten failures
  // keeps a broken build from printing close to a million lines.
  for (int32_t n = 0; n <= kLastDayNumber && failures < 10; ++n) {
    const Date date = CivilDate(n);
    const int32_t counted = DayNumberOf(date.day, date.month, date.year);
    const Date split = Split(n);
    if (counted != n || split != date) {
      ++failures;
      ADD_FAILURE() << "day " << n << ": calendar " << date.day << "." << date.month << "." << date.year
                    << ", DayNumberOf " << counted << ", SplitDayNumber " << split.day << "." << split.month << "."
                    << split.year;
    }
  }
}

// Each month's length comes from chr::last. The last day must be valid, and the day after it must
// be invalid.
TEST(DayNumbers, MonthLengthsAndLeapYearsAgreeWithTheCivilCalendar) {
  for (int32_t y = 1600; y <= 3999; ++y) {
    const chr::year year{y};
    ASSERT_EQ(YearIsLeap(y), year.is_leap()) << y;
    for (unsigned m = 1; m <= 12; ++m) {
      const unsigned last = static_cast<unsigned>((year / chr::month{m} / chr::last).day());
      ASSERT_EQ(MonthDays(static_cast<int32_t>(m), y), static_cast<int32_t>(last)) << m << "/" << y;
      ASSERT_TRUE(DateIsValid(static_cast<int32_t>(last), static_cast<int32_t>(m), y));
      ASSERT_FALSE(DateIsValid(static_cast<int32_t>(last) + 1, static_cast<int32_t>(m), y));
    }
  }
}

TEST(DayNumbers, LeapYears) {
  for (int32_t year : {1600, 2000, 2400, 2004, 1996}) EXPECT_TRUE(YearIsLeap(year)) << year;
  // 4000 and 8000 would be leap years in the plain Gregorian calendar.
  for (int32_t year : {1700, 1800, 1900, 2100, 2001, 4000, 8000}) EXPECT_FALSE(YearIsLeap(year)) << year;
  // YearIsLeap takes the year as given: 0 is divisible by 4000, 96 is a plain leap year.
  EXPECT_FALSE(YearIsLeap(0));
  EXPECT_TRUE(YearIsLeap(96));
}

// Months outside 1..12 give 0 whatever the year, including the int32 extremes. The year goes
// through the same two-digit completion as DayNumberOf, and 4000 counts as not leap.
TEST(DayNumbers, MonthDaysOfInvalidMonthsIsZero) {
  for (int32_t month : {0, 13, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(MonthDays(month, 2000), 0) << month;
  // Two-digit years are completed to 1900-1999: 0 is 1900 (not leap), 96 is 1996 (leap).
  EXPECT_EQ(MonthDays(2, 0), 28);
  EXPECT_EQ(MonthDays(2, 96), 29);
  EXPECT_EQ(MonthDays(2, 4000), 28);
}

// A day_number of -1 marks a date that DayNumberOf must reject.
struct DayNumberCase {
  int32_t day, month, year;
  int32_t day_number;
};

void PrintTo(const DayNumberCase &c, std::ostream *os) {
  *os << c.day << "." << c.month << "." << c.year << " -> " << c.day_number;
}

// A number in a test name (letters, digits and '_' only).
std::string NameNumber(int64_t n) { return n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n); }

class DayNumberOfCases : public ::testing::TestWithParam<DayNumberCase> {};

TEST_P(DayNumberOfCases, GivesTheDayNumber) {
  const DayNumberCase &c = GetParam();
  EXPECT_EQ(DayNumberOf(c.day, c.month, c.year), c.day_number) << c.day << "." << c.month << "." << c.year;
  // DateIsValid must agree with DayNumberOf's -1 answer, so a valid date never returns -1.
  EXPECT_EQ(DateIsValid(c.day, c.month, c.year), c.day_number != -1);
}

// Worked values: 1.1.2000 is 400 × 365 + 97 leap days = 146097. 1.1.99 is 1.1.1999, so it adds 99
// × 365 + 24 leap days (1904 to 1996) = 36159 to 1.1.1900. Year 100 is neither two-digit nor in
// 1600-3999, so it is invalid.
INSTANTIATE_TEST_SUITE_P(
    EdgeDates, DayNumberOfCases,
    ::testing::Values(
        // January and February 1600, counted on their own, and the first day after them.
        DayNumberCase{1, 1, 1600, 0}, DayNumberCase{31, 1, 1600, 30}, DayNumberCase{1, 2, 1600, 31},
        DayNumberCase{29, 2, 1600, 59}, DayNumberCase{1, 3, 1600, 60}, DayNumberCase{1, 1, 2000, 146097},
        DayNumberCase{31, 12, 3999, 876581}, DayNumberCase{1, 1, 1970, 135140}, DayNumberCase{1, 1, 1900, 109573},
        DayNumberCase{29, 2, 2000, 146156}, DayNumberCase{31, 12, 2024, 155228}, DayNumberCase{1, 1, 2100, 182622},
        // Two-digit years are 1900-1999.
        DayNumberCase{1, 1, 99, 109573 + 36159}, DayNumberCase{1, 1, 0, 109573}, DayNumberCase{28, 2, 0, 109573 + 58},
        // Invalid dates.
        DayNumberCase{29, 2, 1900, -1}, DayNumberCase{29, 2, 0, -1}, DayNumberCase{31, 4, 2001, -1},
        DayNumberCase{1, 0, 2000, -1}, DayNumberCase{1, 13, 2000, -1}, DayNumberCase{0, 1, 2000, -1},
        DayNumberCase{-1, 1, 2000, -1}, DayNumberCase{1, -1, 2000, -1}, DayNumberCase{1, 1, 1599, -1},
        DayNumberCase{31, 12, 1599, -1}, DayNumberCase{1, 1, 4000, -1}, DayNumberCase{1, 1, 100, -1},
        DayNumberCase{1, 1, -1, -1}, DayNumberCase{INT32_MAX, 1, 2000, -1}, DayNumberCase{1, 1, INT32_MIN, -1}),
    [](const ::testing::TestParamInfo<DayNumberCase> &info) {  // day_month_year
      // Parameter names must be unique and use only letters, digits and '_', so negative parts
      // become "Minus…". For example, {-1, 1, 2000} is named Minus1_1_2000. NameNumber takes
      // int64_t, so negating INT32_MIN does not overflow.
      return NameNumber(info.param.day) + "_" + NameNumber(info.param.month) + "_" + NameNumber(info.param.year);
    });

// Each two-digit year counts the same days as the year 1900 + y.
TEST(DayNumbers, TwoDigitYearsAreTheNineteenHundreds) {
  EXPECT_EQ(DayNumberOf(1, 1, 99), DayNumberOf(1, 1, 1999));
  EXPECT_EQ(DayNumberOf(1, 1, 0), DayNumberOf(1, 1, 1900));
  EXPECT_EQ(DayNumberOf(15, 6, 70), DayNumberOf(15, 6, 1970));
}

struct SplitCase {
  int32_t day_number;
  Date date;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.day_number; }

class SplitDayNumberCases : public ::testing::TestWithParam<SplitCase> {};

// Compares all three fields at once through Date's defaulted ==.
TEST_P(SplitDayNumberCases, GivesTheDate) { EXPECT_EQ(Split(GetParam().day_number), GetParam().date); }

// Day -1 must leave all three fields 0. Day 876582 splits to 1.1.4000 even though DayNumberOf
// rejects that year.
INSTANTIATE_TEST_SUITE_P(EdgeDays, SplitDayNumberCases,
                         ::testing::Values(SplitCase{-1, {0, 0, 0}}, SplitCase{0, {1, 1, 1600}},
                                           SplitCase{30, {31, 1, 1600}}, SplitCase{31, {1, 2, 1600}},
                                           SplitCase{59, {29, 2, 1600}}, SplitCase{60, {1, 3, 1600}},
                                           SplitCase{146097, {1, 1, 2000}}, SplitCase{876581, {31, 12, 3999}},
                                           // Beyond the last date the calendar carries on.
                                           SplitCase{876582, {1, 1, 4000}}),
                         [](const ::testing::TestParamInfo<SplitCase> &info) {
                           return "Day" + NameNumber(info.param.day_number);
                         });

// Numbers that are not day numbers still split without trouble (no trap, no overflow).
TEST(DayNumbers, SplittingAnyNumberIsSafe) {
  // Nothing is checked about the result. The test only needs each call to return for extreme and
  // far out-of-range inputs.
  for (int32_t n : {INT32_MIN, -2, INT32_MAX, 1 << 30, 876583 * 2}) {
    Date date{};
    SplitDayNumber(n, date.day, date.month, date.year);
    SUCCEED() << n << " -> " << date.day << "." << date.month << "." << date.year;
  }
}

// Byte fields, because SplitSeconds fills uint8_t outputs.
struct Clock {
  uint8_t hour, minute, second;
  bool operator==(const Clock &) const = default;
};

// int{} widens each byte so it prints as a number rather than as a character.
void PrintTo(const Clock &clock, std::ostream *os) {
  *os << int{clock.hour} << ":" << int{clock.minute} << ":" << int{clock.second};
}

Clock SplitTime(int32_t t) {
  Clock clock{};
  SplitSeconds(t, clock.hour, clock.minute, clock.second);
  return clock;
}

// Round trip over every second of a day, 0 to 86399. Each split must lie within a clock face and
// add back to t.
TEST(TimesOfDay, SplitSecondsInvertsSecondsOfDayOverTheDay) {
  for (int32_t t = 0; t < kSecondsPerDay; ++t) {
    const Clock clock = SplitTime(t);
    ASSERT_LT(clock.hour, 24);
    ASSERT_LT(clock.minute, 60);
    ASSERT_LT(clock.second, 60);
    ASSERT_EQ(SecondsOfDay(clock.hour, clock.minute, clock.second), t);
  }
}

// Worked values: 14:30:05 is 50400 + 1800 + 5 = 52205. 25:00:00 is 90000, reduced mod 86400 to
// 3600. 23:59:60 is exactly 86400, so it gives 0.
TEST(TimesOfDay, SecondsOfDayReducesTheHourAndTheSum) {
  EXPECT_EQ(SecondsOfDay(0, 0, 0), 0);
  EXPECT_EQ(SecondsOfDay(14, 30, 5), 52205);
  EXPECT_EQ(SecondsOfDay(25, 0, 0), 3600);
  EXPECT_EQ(SecondsOfDay(23, 59, 60), 0);
  EXPECT_EQ(SecondsOfDay(23, 59, 59), 86399);
  // Minutes and seconds may exceed 59; a clock byte that is not BCD arrives as 255.
  EXPECT_EQ(SecondsOfDay(0, 90, 0), 5400);
  // The hour is reduced mod 24 before it is multiplied: 255 mod 24 = 15, so the result is 15 ×
  // 3600.
  EXPECT_EQ(SecondsOfDay(255, 0, 0), 15 * 3600);
  // 54000 + 15300 + 255 = 69555, which is already below a day, so the final modulo leaves it
  // unchanged.
  EXPECT_EQ(SecondsOfDay(255, 255, 255), (15 * 3600 + 255 * 60 + 255) % 86400);
}

TEST(TimesOfDay, SplitSecondsEdges) {
  EXPECT_EQ(SplitTime(86399), (Clock{23, 59, 59}));
  // Not reduced modulo a day.
  EXPECT_EQ(SplitTime(86400), (Clock{24, 0, 0}));
  // 360000 s is 100 hours, which still fits the uint8_t hour.
  EXPECT_EQ(SplitTime(360000), (Clock{100, 0, 0}));
  // Negative input gives all zeros.
  EXPECT_EQ(SplitTime(-1), (Clock{0, 0, 0}));
  EXPECT_EQ(SplitTime(52205), (Clock{14, 30, 5}));
}

// The expected day is computed from the C library's local date and the <chrono> calendar,
// before and after the call, so that a midnight in between does not fail the test.
int32_t LocalDayFromCalendar() {
  // Reentrant localtime variants, with the platforms' differing argument orders.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // tm_year counts from 1900 and tm_mon from 0, hence the two adjustments.
  const chr::sys_days day{chr::year{local.tm_year + 1900} / chr::month{static_cast<unsigned>(local.tm_mon + 1)} /
                          chr::day{static_cast<unsigned>(local.tm_mday)}};
  return static_cast<int32_t>((day - kDayZero).count());
}

TEST(Today, IsTheDayNumberOfTheLocalDate) {
  const int32_t before = LocalDayFromCalendar();
  const int32_t today = Today();
  const int32_t after = LocalDayFromCalendar();
  EXPECT_THAT(today, ::testing::AnyOf(before, after));
  // Rules out a Today() that matches only by accident, such as 0 or another small number.
  EXPECT_GT(today, DayNumberOf(1, 1, 2020));
}

// Expectations come from printf: a number's decimal digits, read as hex, are its BCD byte.
TEST(Bcd, NumbersAndTheirPackedBytes) {
  for (unsigned value = 0; value <= 99; ++value) {
    char text[8];
    // "%02u" then hex parsing turns 42 into "42" and then into 0x42, which is the BCD byte of 42.
    std::snprintf(text, sizeof text, "%02u", value);
    const auto packed = static_cast<uint8_t>(std::strtoul(text, nullptr, 16));
    EXPECT_EQ(NumberToBcd(static_cast<uint8_t>(value)), packed) << value;
    EXPECT_EQ(BcdToNumber(packed), value) << text;
    // BcdPack takes the tens and units digits separately and must build the same byte.
    EXPECT_EQ(BcdPack(static_cast<uint8_t>(value / 10), static_cast<uint8_t>(value % 10)), packed);
  }
  // 255 is the result for any value that needs three digits.
  for (unsigned value = 100; value <= 255; ++value) EXPECT_EQ(NumberToBcd(static_cast<uint8_t>(value)), 255) << value;
}

TEST(Bcd, BytesWithANibbleAboveNineAreNotNumbers) {
  for (unsigned byte = 0; byte <= 255; ++byte) {
    char text[8];
    // Uppercase hex, where A-F sort after '9', so a character above '9' means that nibble is above
    // 9. For example, 0x5A prints as "5A".
    std::snprintf(text, sizeof text, "%02X", byte);
    const bool has_letter = text[0] > '9' || text[1] > '9';
    EXPECT_EQ(BcdToNumber(static_cast<uint8_t>(byte)) == 255, has_letter) << text;
  }
  EXPECT_EQ(BcdToNumber(0x59), 59);
  EXPECT_EQ(BcdToNumber(0x5A), 255);
  EXPECT_EQ(BcdToNumber(0xA0), 255);
  EXPECT_EQ(NumberToBcd(7), 0x07);
  EXPECT_EQ(NumberToBcd(99), 0x99);
  EXPECT_EQ(NumberToBcd(100), 255);
}

TEST(Bcd, Nibbles) {
  EXPECT_EQ(BcdLowDigit(0x3A), 0x0A);
  EXPECT_EQ(BcdHighDigit(0x3A), 0x03);
  // BcdHighDigit returns the high nibble as it is, even when it is not a decimal digit.
  EXPECT_EQ(BcdHighDigit(0xF1), 0x0F);
  // The tens are masked to a nibble, the units are not.
  EXPECT_EQ(BcdPack(0x12, 3), 0x23);
  EXPECT_EQ(BcdPack(1, 0x1F), 0x1F);
}

// A short string is a length byte followed by that many characters, with no terminator.
std::string Text(const uint8_t *short_string) {
  return std::string(reinterpret_cast<const char *>(short_string + 1), short_string[0]);
}

TEST(ShortStrings, NumbersInDecimal) {
  for (int32_t value : {0, 5, -5, 10, -1, 1234567890, INT32_MAX, INT32_MIN}) {
    NumberText text;
    // Filling with 0xEE makes any character position that NumberToShortString fails to write show
    // up in the comparison.
    std::memset(text, 0xEE, sizeof text);
    NumberToShortString(value, text);
    EXPECT_EQ(Text(text), std::to_string(value));
  }
  NumberText text;
  NumberToShortString(INT32_MIN, text);
  // "-2147483648" is 11 characters, the longest int32, so NumberText needs 12 bytes including the
  // length byte.
  EXPECT_EQ(text[0], 11);
  // Writing a shorter number over a longer one must reset the length byte, so the stale digits are
  // not read.
  NumberToShortString(-5, text);
  EXPECT_EQ(Text(text), "-5");
}

TEST(ShortStrings, AppendingCutsAtTheCapacity) {
  // Capacity 8 plus the length byte makes 9 bytes. "Page " takes 5 characters, so only 3 of
  // "-1234" fit, leaving "Page -12". A full string then takes no more text.
  uint8_t message[9] = {0};
  AppendText(message, 8, "Page ");
  NumberText number;
  NumberToShortString(-1234, number);
  AppendShortString(message, 8, number);
  EXPECT_EQ(Text(message), "Page -12");
  AppendText(message, 8, "x");
  EXPECT_EQ(Text(message), "Page -12");

  uint8_t long_message[256] = {0};
  // The 300 appended characters stop at 255, the largest length one byte can hold.
  for (int i = 0; i < 30; ++i) AppendText(long_message, 255, "0123456789");
  EXPECT_EQ(long_message[0], 255);
}

}  // namespace
}  // namespace mviahlp
