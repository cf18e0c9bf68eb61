/*
 * Converts between six-byte BCD clock blocks and seconds since 1 January 1970. Dates become day
 * counts in 400-year eras of 146097 days, with each year taken to start in March so that a leap
 * day is the year's last day. ClockBlockToSeconds rejects bad digits and impossible dates before
 * converting. SecondsToClockBlock splits seconds into days and time of day, and keeps only the
 * year within its century.
 */
#include "board_clock.h"

namespace vboard {
namespace {

// Rounds toward negative infinity, where C++ division truncates: FloorDiv(-1, 400) is -1 but -1 /
// 400 is 0. This keeps days before 1970 in the right era.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

bool DecodeBcd(uint8_t byte, unsigned &value) {
  const unsigned high = byte >> 4;
  const unsigned low = byte & 0x0F;
  if (high > 9 || low > 9) return false;
  value = high * 10 + low;
  return true;
}

uint8_t EncodeBcd(unsigned value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days, shifted so that a year starts in March.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the previous year. For 1970-01-01: year 1969,
  // era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4*146097 + 135080 - 719468 =
  // 0.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, int64_t &year, unsigned &month, unsigned &day) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

bool ClockBlockToSeconds(const uint8_t block[kClockBlockSize], int64_t &seconds) {
  unsigned second, minute, hour, day, month, year;
  if (!DecodeBcd(block[0], second) || !DecodeBcd(block[1], minute) || !DecodeBcd(block[2], hour) ||
      !DecodeBcd(block[3], day) || !DecodeBcd(block[4], month) || !DecodeBcd(block[5], year)) {
    return false;
  }
  if (second > 59 || minute > 59 || hour > 23 || month < 1 || month > 12) return false;
  // The day is checked against the month's real length, so 29 February passes only in a leap year
  // (year byte 00 is 2000, which is one).
  if (day < 1 || day > DaysInMonth(2000 + year, month)) return false;
  seconds = DaysFromCivil(2000 + year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return true;
}

void SecondsToClockBlock(int64_t seconds, uint8_t block[kClockBlockSize]) {
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t of_day = seconds - days * kSecondsPerDay;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  block[0] = EncodeBcd(static_cast<unsigned>(of_day % 60));
  block[1] = EncodeBcd(static_cast<unsigned>(of_day / 60 % 60));
  block[2] = EncodeBcd(static_cast<unsigned>(of_day / 3600));
  block[3] = EncodeBcd(day);
  block[4] = EncodeBcd(month);
  // Adding 100 before the second modulo keeps the byte in 0-99 for years before 2000: 1999 gives
  // (-1 + 100) % 100 = 99.
  block[5] = EncodeBcd(static_cast<unsigned>(((year - 2000) % 100 + 100) % 100));
}

}  // namespace vboard
