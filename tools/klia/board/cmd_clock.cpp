// klia clock get|set|sync, watchdog get|set.
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/commands.h"
#include "library/board_failure.h"
#include "library/board_session.h"
#include "library/day_time.h"
#include "library/records.h"
#include "mviahlp.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/errors.h"
#include "shell/output.h"
#include "shell/text_input.h"

namespace klia {
namespace {

// BoardClock holds the two 32-bit values of the board's date-time record. The defaults
// kNoDayNumber and kNoTimeOfDay stand until ReadClock fills them in.
struct BoardClock {
  int32_t day_number = kNoDayNumber;
  int32_t time_of_day = kNoTimeOfDay;
};

// Asks the library for the whole date-time record, then takes the day number and the time of day
// from their offsets as little-endian 32-bit words. Require is given the call's name for the
// failure it reports.
BoardClock ReadClock() {
  uint8_t record[KLIA_DATETIME_RECORD_SIZE] = {};
  Require(KLIAGetRTCDateTime(record), "KLIAGetRTCDateTime");
  BoardClock clock;
  clock.day_number = static_cast<int32_t>(GetLe32(record + KLIA_DATETIME_DAY_NUMBER));
  clock.time_of_day = static_cast<int32_t>(GetLe32(record + KLIA_DATETIME_TIME_OF_DAY));
  return clock;
}

// Builds the record SetClock writes. The day number comes from DayNumberOf, and the time of day
// counts seconds since midnight. For example, 13:45:30 gives 13*3600 + 45*60 + 30 = 49530.
void SetClock(const CalendarTime &t) {
  uint8_t record[KLIA_DATETIME_RECORD_SIZE];
  PutLe32(record + KLIA_DATETIME_DAY_NUMBER, static_cast<uint32_t>(DayNumberOf(t.year, t.month, t.day)));
  PutLe32(record + KLIA_DATETIME_TIME_OF_DAY, static_cast<uint32_t>(t.hour * 3600 + t.minute * 60 + t.second));
  Require(KLIASetRTCDateTime(record), "KLIASetRTCDateTime");
}

// Text output shows the formatted date and time, then the raw numbers in parentheses. JSON carries
// both forms, so a script needs no formatting of its own.
void PrintClock(const BoardClock &clock, const std::string &prefix) {
  Emit(prefix + "board clock " + FormatDayNumber(clock.day_number) + " " + FormatTimeOfDay(clock.time_of_day) +
           "  (DayNumber " + std::to_string(clock.day_number) + ", TimeOfDay " + std::to_string(clock.time_of_day) +
           ")\n",
       {{"day_number", clock.day_number},
        {"time_of_day", clock.time_of_day},
        {"date", FormatDayNumber(clock.day_number)},
        {"time", FormatTimeOfDay(clock.time_of_day)}});
}

int GetClock(const Context &context) {
  Open(context, Access::kRead);
  PrintClock(ReadClock(), "");
  return kExitOk;
}

// CLI11 hands the date and the time over as one or two words (expected(1, 2) below). They are
// joined with single spaces into the one string ParseCalendarTime reads. Parsing comes before
// Open, so a bad date is reported without the board being opened. After the write the clock is
// read back, so the output shows what the board holds rather than what was asked.
int SetClockCommand(const Context &context, const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words) text += (text.empty() ? "" : " ") + word;
  const CalendarTime t = ParseCalendarTime(text);
  Open(context, Access::kWrite);
  SetClock(t);
  PrintClock(ReadClock(), "set; ");
  return kExitOk;
}

int SyncClock(const Context &context) {
  const CalendarTime now = LocalNow();
  // The board's years run from 2000 to 2099. The host's date is checked before Open, so an
  // out-of-range host clock leaves the board untouched.
  if (now.year < 2000 || now.year > 2099) {
    throw UsageError("this computer's date lies outside the board's years 2000 to 2099");
  }
  Open(context, Access::kWrite);
  SetClock(now);
  PrintClock(ReadClock(), "set from this computer's local time; ");
  return kExitOk;
}

// The timeout is printed as the board returns it, with no conversion to seconds.
void PrintWatchdog() {
  uint16_t timeout = 0;
  Require(KLIAGetWDTimeout(&timeout), "KLIAGetWDTimeout");
  Emit("watchdog timeout " + std::to_string(timeout) + " (board units)\n", {{"watchdog_timeout", timeout}});
}

int GetWatchdog(const Context &context) {
  Open(context, Access::kRead);
  PrintWatchdog();
  return kExitOk;
}

int SetWatchdog(const Context &context, const std::string &text) {
  // ParseUnsigned bounds the value to 0-65535, so the cast to 16 bits never changes it.
  const uint16_t timeout = static_cast<uint16_t>(ParseUnsigned(text, 0, 0xFFFF, "watchdog timeout"));
  Open(context, Access::kWrite);
  Require(KLIASetWDTimeout(timeout), "KLIASetWDTimeout");
  PrintWatchdog();
  return kExitOk;
}

}  // namespace

// Each callback only stores a closure in context.run, and the command runs after the whole command
// line has been parsed. Option values live in shared_ptr storage captured by the closures, so they
// outlive this function.
void AddClockCommands(CLI::App &app, Context &context) {
  CLI::App *clock = app.add_subcommand("clock", "The board's real-time clock");
  clock->require_subcommand(1);
  CLI::App *get = clock->add_subcommand("get", "Show the board's date and time");
  get->callback([&context] { context.run = [&context] { return GetClock(context); }; });
  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App *set = clock->add_subcommand("set", "Set the board's clock (years 2000-2099)");
  // required() together with expected(1, 2) takes either "DATE TIME" as two words or the two as
  // one quoted word.
  set->add_option("datetime", *words, "the date and time, YYYY-MM-DD HH:MM[:SS]")
      ->type_name("DATE TIME")
      ->required()
      ->expected(1, 2);
  set->callback([&context, words] { context.run = [&context, words] { return SetClockCommand(context, *words); }; });
  CLI::App *sync = clock->add_subcommand("sync", "Set the board's clock to this computer's local time");
  sync->callback([&context] { context.run = [&context] { return SyncClock(context); }; });

  CLI::App *watchdog = app.add_subcommand("watchdog", "The board's watchdog timeout");
  watchdog->require_subcommand(1);
  CLI::App *wd_get = watchdog->add_subcommand("get", "Show the watchdog timeout");
  wd_get->callback([&context] { context.run = [&context] { return GetWatchdog(context); }; });
  auto timeout = std::make_shared<std::string>();
  CLI::App *wd_set = watchdog->add_subcommand("set", "Set the watchdog timeout (board units, 0-65535)");
  wd_set->add_option("timeout", *timeout, "the timeout, 0-65535")->type_name(kNumberLabel)->required();
  wd_set->callback(
      [&context, timeout] { context.run = [&context, timeout] { return SetWatchdog(context, *timeout); }; });
}

}  // namespace klia
