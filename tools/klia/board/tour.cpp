// klia tour: on a fresh virtual board, walks through the library's whole interface and
// reports what each step did. Every step checks what it reads back; the first step that
// fails ends the tour with the library's error state and a nonzero exit.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/commands.h"
#include "board/data_access.h"
#include "board/format_progress.h"
#include "library/board_failure.h"
#include "library/board_session.h"
#include "library/day_time.h"
#include "library/record_view.h"
#include "library/records.h"
#include "mviahlp.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/output.h"
#include "shell/process.h"
#include "shell/text_input.h"

namespace klia {
namespace {

// Handed to the virtual board through the environment before the Bind step creates the image, so
// every tour runs on the same layout. Later steps take their sizes from KLIAGetInfo rather than
// from this string: the past-end read uses DataAreaBytes and the users loop uses user_count.
constexpr const char *kTourGeometry = "users=32,data=200,log=16,page=256,version=0x123,devices=4";
// Passed to KLIAFormatDatabase. The step after the format expects the information record to report
// exactly this value.
constexpr uint16_t kTourCheckWord = 0x1234;
// The one user the tour writes, reads back and logs on as. The last step expects it to be the only
// record in use out of user_count.
constexpr uint16_t kTourUser = 1;
// Used both for each step's report lines and as the indent of the library's live format progress,
// so the two line up under the step title.
constexpr const char *kIndent = "      ";

// A read-back that does not match what the step wrote.
class Mismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws Mismatch rather than BoardFailure so that RunTour can tell a wrong read-back from a
// failing library call. The text names the expectation and is later wrapped as "<what> did not
// hold".
void Expect(bool condition, const std::string &what) {
  if (!condition) throw Mismatch(what);
}

// Filled by the --force and --keep flags of the tour subcommand. It is read only when the stored
// run closure calls RunTour.
struct TourOptions {
  bool force = false;
  bool keep = false;
};

// Numbers the steps and keeps every finished step's report, both as indented text and as JSON.
// step_ counts steps started, not finished, so after a throw steps() is the number of the step
// that failed.
class Tour {
 public:
  // Runs one step: prints its title, runs it (it may print live output), then prints the
  // lines it returns, indented.
  // With --json nothing is printed as it goes: the steps are handed out as one JSON object at
  // the end.
  void Step(const std::string &title, const std::function<std::string()> &body) {
    // Incremented before the body runs, so a body that throws leaves step_ at its own number. The
    // catch blocks in RunTour report that number.
    ++step_;
    if (!JsonOutput()) PrintText("[" + std::to_string(step_) + "] " + title + "\n");
    const std::string report = body();
    std::string text;
    nlohmann::json lines = nlohmann::json::array();
    // Splits the report at each newline into one indented text line and one JSON string. "a\nb"
    // gives two lines, "a\n" gives just one because start then equals the size, "a\n\nb" keeps the
    // empty middle line, and an empty report gives none.
    size_t start = 0;
    while (start < report.size()) {
      const size_t end = report.find('\n', start);
      const size_t stop = end == std::string::npos ? report.size() : end;
      text += kIndent + report.substr(start, stop - start) + "\n";
      lines.push_back(report.substr(start, stop - start));
      start = stop + 1;
    }
    if (!JsonOutput()) PrintText(text);
    // Recorded in both output modes. Only a body that returns gets here, so json_steps_ never
    // holds the step that failed.
    json_steps_.push_back({{"step", step_}, {"title", title}, {"report", lines}});
  }
  int steps() const { return step_; }
  const nlohmann::json &json_steps() const { return json_steps_; }

 private:
  int step_ = 0;
  nlohmann::json json_steps_ = nlohmann::json::array();
};

// At least four uppercase hex digits with a 0x prefix. A wider value prints more digits, and even
// 0xFFFFFFFF plus the terminator fits the 16-byte buffer.
std::string Hex16(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// Reads the information record afresh on every call, so each step sees the board as its own calls
// left it.
Info CurrentInfo() { return DecodeInfo(ReadInfo()); }

// The path the tour uses: the one given with --board, else a fresh temporary file.
std::string TourImage(const Context &context, const TourOptions &options, bool &temporary) {
  namespace fs = std::filesystem;
  // The error_code overloads keep filesystem failures from throwing. An exists call that fails
  // returns false, so such a path is handed on as if it were absent.
  std::error_code error;
  // An empty --board is what selects a temporary image.
  temporary = context.board.empty();
  if (!temporary) {
    if (fs::exists(context.board, error)) {
      // Without --force an existing file stops the tour before anything is bound, because the tour
      // formats the board it uses.
      if (!options.force) {
        throw UsageError("tour: " + context.board +
                         " exists already; the tour needs a fresh board (add --force to replace it, or leave out "
                         "--board for a temporary one)");
      }
      // A false return means nothing was removed. The tour then stops with a usage error instead
      // of binding to the old file.
      if (!fs::remove(context.board, error)) throw UsageError("tour: cannot remove " + context.board);
    }
    return context.board;
  }
  // The image's file is made here, exclusively, so that nobody can have put a file or a link of
  // their own under its name; the virtual board makes a fresh image in it (an empty file is one
  // that its maker created for a new image).
  const TemporaryFile file = CreateTemporaryFile("klia-tour", ".img");
  // An empty folder means no temporary folder was found, and only then is file.error reported. An
  // empty path means the folder exists but no free name was found in it.
  if (file.folder.empty()) throw UsageError("tour: no folder for temporary files: " + file.error.message());
  if (file.path.empty()) throw UsageError("tour: cannot find a free temporary file name in " + file.folder);
  return file.path;
}

// Order: choose the image, set the geometry, then run the steps inside one try. Every exit path
// removes a temporary image unless --keep was given.
int RunTour(Context &context, const TourOptions &options) {
  bool temporary = false;
  // Can throw UsageError before the board or the environment has been touched.
  const std::string image = TourImage(context, options, temporary);
  // Overwritten so that any later use of the context sees the image actually used, including a
  // temporary path.
  context.board = image;
  // Set before any step runs, ahead of the Bind step that creates the image.
  SetEnvironment(kGeometryVariable, kTourGeometry);
  Tour tour;
  // Starts all zero. The write step fills its fields in place, the read step compares the whole
  // array with the board's copy, and the IA result step later reuses it as it stands.
  UserBytes user_record{};
  // Used whole by KLIALogin but split into two 4-byte halves for the fields data28 and data32. The
  // password below is split the same way for data36 and data40.
  const std::vector<uint8_t> logon_key = {0x4B, 0x4C, 0x49, 0x41, 0x2D, 0x30, 0x30, 0x31};     // "KLIA-001"
  const std::vector<uint8_t> password = {0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x2D, 0x31};      // "secret-1"
  // Only the change-password step appends it to the current password. The logout step then proves
  // that it works and the old one does not.
  const std::vector<uint8_t> new_password = {0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x2D, 0x32};  // "secret-2"

  // A temporary image goes when the tour ends, however it ends.
  const bool remove_at_end = temporary && !options.keep;
  // Called explicitly on the success path and in each catch block. Removal errors are ignored, so
  // cleanup never replaces the tour's own outcome.
  const auto remove_temporary = [&] {
    std::error_code ignored;
    if (remove_at_end) std::filesystem::remove(image, ignored);
  };
  // The guard is given the image path only when that image is to be removed at the end. Otherwise
  // it gets an empty string.
  const InterruptGuard guard("interrupted: the tour did not finish", remove_at_end ? image : "");

  try {
    tour.Step("Board: a fresh virtual board image",
              [&] { return image + (temporary ? " (temporary)" : "") + "\ngeometry " + kTourGeometry; });

    tour.Step("Bind: KLIADriverPresent binds the library and probes the board", [&] {
      // Bound with write access and create set, since the path is either fresh or was just
      // removed.
      Bind({image, "--board"}, Access::kWrite, /*create=*/true);
      return std::string("bound; the board answered the probe");
    });

    tour.Step("Information: KLIAGetInfo on the new board", [&] {
      const Info info = CurrentInfo();
      Expect(info.signature_ok, "the information record's signature");
      // The tour checks a sequence of StateClass values: 1 on a new board, 2 after formatting and
      // 4 while a user is logged on.
      Expect(info.state_class == 1, "a new board reports StateClass 1");
      return "CheckWord " + Hex16(info.check_word) + " (" + CheckWordMeaning(info.check_word) + "), StateClass " +
             std::to_string(info.state_class) + " (" + StateClassMeaning(info.state_class) + ")\n" +
             std::to_string(info.user_count) + " users, data area 2 " + std::to_string(info.DataAreaBytes()) +
             " bytes, log area " + std::to_string(info.LogAreaBytes()) + " bytes, version " + Hex16(info.version);
    });

    tour.Step("Format: KLIAFormatDatabase with check word " + Hex16(kTourCheckWord) +
                  "; the library's own progress messages:",
              [&] {
                // Text mode shows progress on stdout. In JSON mode it goes to stderr only when
                // stderr is a terminal, else to nullptr, which makes FormatBoard pass no progress
                // procedure at all.
                FormatBoard(kTourCheckWord, !JsonOutput() ? stdout : IsTerminal(stderr) ? stderr : nullptr, kIndent);
                return std::string("formatted");
              });

    tour.Step("Information after formatting", [&] {
      const Info info = CurrentInfo();
      Expect(info.check_word == kTourCheckWord, "the check word stored by the format");
      Expect(info.state_class == 2, "a formatted board reports StateClass 2");
      return "CheckWord " + Hex16(info.check_word) + ", StateClass " + std::to_string(info.state_class) + " (" +
             StateClassMeaning(info.state_class) + "), log " + std::to_string(info.LogUsedBytes()) + " of " +
             std::to_string(info.LogAreaBytes()) + " bytes in use";
    });

    tour.Step("Write user " + std::to_string(kTourUser) + ": KLIAWriteUserData", [&] {
      // Each ApplyField and SetBoardString call writes into user_record in place, at the field
      // looked up by name. Fields not named here keep their zero bytes.
      const auto &fields = UserFields();
      // "Иванов" in code page 866, whatever this terminal's encoding.
      SetBoardString(FieldNamed(fields, "name"), "\x88\xA2\xA0\xAD\xAE\xA2", user_record.data());
      SetBoardString(FieldNamed(fields, "name2"), "Admin", user_record.data());
      ApplyField(FieldNamed(fields, "flag26"), "1", user_record.data());
      ApplyField(FieldNamed(fields, "data28"), ToHex(logon_key.data(), 4), user_record.data());
      ApplyField(FieldNamed(fields, "data32"), ToHex(logon_key.data() + 4, 4), user_record.data());
      ApplyField(FieldNamed(fields, "data36"), ToHex(password.data(), 4), user_record.data());
      ApplyField(FieldNamed(fields, "data40"), ToHex(password.data() + 4, 4), user_record.data());
      ApplyField(FieldNamed(fields, "nibble115"), "10", user_record.data());
      ApplyField(FieldNamed(fields, "access-word"), "0x8005", user_record.data());
      ApplyField(FieldNamed(fields, "flags177"), "10100000", user_record.data());
      // Writes the exact array that the next step compares byte for byte with what it reads back.
      Require(KLIAWriteUserData(kTourUser, user_record.data()), "KLIAWriteUserData");
      return "name " + FieldText(FieldNamed(fields, "name"), user_record.data()) + ", name2 " +
             FieldText(FieldNamed(fields, "name2"), user_record.data()) + " (stored in code page 866)\n" +
             // The tour's key and password are made up, but klia shows no logon block back.
             "logon key (data28-32) and password (data36-40) set, " + std::to_string(logon_key.size()) +
             " bytes each (not shown)" + "\naccess word " + AccessWordText(0x8005) +
             ", nibble115 10, flags177 10100000";
    });

    tour.Step("Read user " + std::to_string(kTourUser) + " back: KLIAReadUserData", [&] {
      UserBytes stored{};
      Require(KLIAReadUserData(kTourUser, stored.data()), "KLIAReadUserData");
      // Compares the whole record, so untouched zero bytes must survive the write too, not just
      // the named fields.
      Expect(stored == user_record, "user " + std::to_string(kTourUser) + " reads back as written");
      return std::string("all ") + std::to_string(KLIA_USER_RECORD_SIZE) + " bytes read back as written; name " +
             FieldText(FieldNamed(UserFields(), "name"), stored.data());
    });

    tour.Step("Log on: KLIALogin with the user's key and password, then KLIAGetCurrentUser", [&] {
      Require(KLIALogin(logon_key.data(), password.data(), 0), "KLIALogin");
      uint16_t user = 0;
      uint8_t flag = 0;
      Require(KLIAGetCurrentUser(&user, &flag), "KLIAGetCurrentUser");
      // A successful login alone is not enough: the current user must be kTourUser and its flag
      // must read 1.
      Expect(user == kTourUser && flag == 1, "the logged-on user is user 1 with its flag");
      const Info info = CurrentInfo();
      Expect(info.state_class == 4, "StateClass 4 while a user is logged on");
      return "logged on: user " + std::to_string(user) + ", flag " + std::to_string(flag) + "; StateClass " +
             std::to_string(info.state_class) + ", CurrentUser " + Hex16(info.current_user);
    });

    tour.Step("Change password: KLIAChangeUserPassword for the logged-on user (user 0)", [&] {
      // The block is 16 bytes: the 8-byte current password followed by the 8-byte new one. User 0
      // stands for whoever is logged on.
      std::vector<uint8_t> block = password;
      block.insert(block.end(), new_password.begin(), new_password.end());
      Require(KLIAChangeUserPassword(0, block.data()), "KLIAChangeUserPassword");
      return "block of " + std::to_string(block.size()) + " bytes (current password, then the new one) accepted";
    });

    tour.Step("Log out: KLIALogout; the old password is refused, the new one works", [&] {
      KLIALogout();
      uint16_t user = 0;
      uint8_t flag = 0;
      Require(KLIAGetCurrentUser(&user, &flag), "KLIAGetCurrentUser");
      Expect(user == 0, "nobody is logged on after KLIALogout");
      // The failed login's error state is read right away, before the successful login that
      // follows can change it.
      Expect(!Succeeded(KLIALogin(logon_key.data(), password.data(), 0)), "the old password is refused");
      const ErrorState refused = ReadErrorState();
      Require(KLIALogin(logon_key.data(), new_password.data(), 0), "KLIALogin");
      // A second logout, so the steps after this one run with nobody logged on, and the check
      // below confirms it.
      KLIALogout();
      Require(KLIAGetCurrentUser(&user, &flag), "KLIAGetCurrentUser");
      Expect(user == 0, "nobody is logged on after the second KLIALogout");
      return "logged out; the old password gave LastError " + std::to_string(refused.last_error) + " (" +
             MeaningOfLastError(refused.last_error) + "), DeviceStatus " + Hex16(refused.device_status) +
             "\nthe new password logged on, and KLIALogout ended it";
    });

    tour.Step("Data area 2: KLIAWriteDataEx across a page boundary, KLIAFlush, KLIAReadDataEx", [&] {
      // The byte at index i is i*7+3 modulo 256, giving 3, 10, 17 and so on. Bytes 256 to 299
      // repeat the start of the pattern.
      std::vector<uint8_t> data(300);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
      // WriteArea also flushes and checks the error state, so a refused write-back fails here
      // rather than in the read-back.
      WriteArea(KLIA_AREA_DATA, 1000, data);
      Expect(ReadArea(KLIA_AREA_DATA, 1000, static_cast<uint32_t>(data.size())) == data,
             "data area 2 reads back as written");
      const Info info = CurrentInfo();
      uint8_t byte = 0;
      uint16_t done = 0;
      // An offset equal to DataAreaBytes is the first byte past the end, so even a one-byte read
      // there must fail.
      Expect(!Succeeded(KLIAReadDataEx(KLIA_AREA_DATA, &byte, static_cast<int32_t>(info.DataAreaBytes()), 1, &done)),
             "a read past the end of data area 2 is refused");
      const ErrorState past_end = ReadErrorState();
      Expect(past_end.last_error == KLIA_ERR_OUT_OF_RANGE, "a read past the end gives LastError 7506");
      return "300 bytes at offset 1000 (pages 3 and 4 of the area) written, flushed and read back identical\n"
             "a read at offset " +
             std::to_string(info.DataAreaBytes()) + ", just past the end, is refused: LastError " +
             std::to_string(past_end.last_error) + " (" + MeaningOfLastError(past_end.last_error) + ")";
    });

    tour.Step("Event log: two records appended (area 3 at offset 0xFFFF), then dumped", [&] {
      const std::string first = "door 1 opened";
      const std::string second = "door 1 closed";
      uint16_t done = 0;
      // Both the Ex and the plain write are exercised, each appending 13 bytes. LogUsed must
      // therefore be 26, and the log must hold the two strings back to back with no separator.
      Require(KLIAWriteDataEx(KLIA_AREA_LOG, first.data(), KLIA_APPEND_OFFSET, static_cast<uint16_t>(first.size()),
                              &done),
              "KLIAWriteDataEx(area 3, append)");
      Require(KLIAWriteData(KLIA_AREA_LOG, second.data(), KLIA_APPEND_OFFSET, static_cast<uint16_t>(second.size()),
                            &done),
              "KLIAWriteData(area 3, append)");
      const Info info = CurrentInfo();
      Expect(info.LogUsedBytes() == first.size() + second.size(), "LogUsed counts the two records");
      // Reads exactly LogUsed bytes from offset 0, so nothing past the used part of the log is
      // compared.
      const std::vector<uint8_t> log = ReadArea(KLIA_AREA_LOG, 0, info.LogUsedBytes());
      Expect(std::string(log.begin(), log.end()) == first + second, "the log holds the two records");
      std::string dump = Hexdump(log.data(), log.size(), 0);
      dump.pop_back();
      return "LogUsed " + std::to_string(info.LogUsedBytes()) + " bytes; the log in use:\n" + dump;
    });

    tour.Step("Configuration record: KLIAWriteConfigData, KLIAReadConfigData", [&] {
      // Three forms of one record: what is written, what KLIAReadConfigData must return, and the
      // raw 12 bytes expected in area 0. The first two differ only in their fourth byte.
      const std::vector<uint8_t> record = ParseHex("12 01 1E FF 07 01 00 01 00 34 12 01 02 99", "config");
      const std::vector<uint8_t> expected = ParseHex("12 01 1E 14 07 01 00 01 00 34 12 01 02 99", "config");
      const std::vector<uint8_t> stored_form = ParseHex("ED 03 1E FF 07 F5 34 12 C0 02 99 1C", "config");
      Require(KLIAWriteConfigData(record.data()), "KLIAWriteConfigData");
      ConfigBytes read{};
      Require(KLIAReadConfigData(read.data()), "KLIAReadConfigData");
      Expect(std::equal(read.begin(), read.end(), expected.begin()), "the configuration record reads back");
      // A raw read of area 0 that bypasses the record functions, to check the stored layout
      // itself.
      const std::vector<uint8_t> stored = ReadArea(KLIA_AREA_CONFIG, 0, 12);
      Expect(stored == stored_form, "the stored form of the configuration record");
      return "wrote " + ToHex(record) + "\nstored in area 0 as " + ToHex(stored) + " (with two CRC-8 check bytes)\n" +
             "read back " + ToHex(read.data(), read.size()) + " (a stored 255 in byte3 reads as 20)";
    });

    tour.Step("Hardware step: KLIAWriteHwStep, KLIAReadHwStep", [&] {
      Require(KLIAWriteHwStep(7), "KLIAWriteHwStep");
      uint8_t step = 0;
      Require(KLIAReadHwStep(&step), "KLIAReadHwStep");
      Expect(step == 7, "the hardware step reads back");
      // Reads 3 raw bytes of area 5 starting at offset 8.
      const std::vector<uint8_t> stored = ReadArea(KLIA_AREA_HWSTEP, 8, 3);
      return "step 7 stored in area 5 at offset 8 as " + ToHex(stored) + " (tag \"WH\", then the step); read back " +
             std::to_string(step);
    });

    tour.Step("Clock: KLIASetRTCDateTime, KLIAGetRTCDateTime", [&] {
      const CalendarTime set = ParseCalendarTime("2024-12-31 14:30:05");
      uint8_t record[KLIA_DATETIME_RECORD_SIZE];
      const int32_t day = DayNumberOf(set.year, set.month, set.day);
      // Seconds since midnight. For 14:30:05 that is 14*3600 + 30*60 + 5 = 52205.
      const int32_t seconds = set.hour * 3600 + set.minute * 60 + set.second;
      // Both values go in as little-endian 32-bit fields at their offsets within the date-time
      // record.
      PutLe32(record + KLIA_DATETIME_DAY_NUMBER, static_cast<uint32_t>(day));
      PutLe32(record + KLIA_DATETIME_TIME_OF_DAY, static_cast<uint32_t>(seconds));
      Require(KLIASetRTCDateTime(record), "KLIASetRTCDateTime");
      uint8_t now[KLIA_DATETIME_RECORD_SIZE] = {};
      Require(KLIAGetRTCDateTime(now), "KLIAGetRTCDateTime");
      const int32_t read_day = static_cast<int32_t>(GetLe32(now + KLIA_DATETIME_DAY_NUMBER));
      const int32_t read_time = static_cast<int32_t>(GetLe32(now + KLIA_DATETIME_TIME_OF_DAY));
      // The board's clock runs on: allow the seconds the tour takes.
      Expect(read_day == day && read_time >= seconds && read_time <= seconds + 5, "the clock reads back as set");
      return "set 2024-12-31 14:30:05 (DayNumber " + std::to_string(day) + ", TimeOfDay " + std::to_string(seconds) +
             ")\nread " + FormatDayNumber(read_day) + " " + FormatTimeOfDay(read_time) + " (DayNumber " +
             std::to_string(read_day) + ", TimeOfDay " + std::to_string(read_time) + ")";
    });

    tour.Step("Watchdog: KLIASetWDTimeout, KLIAGetWDTimeout", [&] {
      Require(KLIASetWDTimeout(600), "KLIASetWDTimeout");
      uint16_t timeout = 0;
      Require(KLIAGetWDTimeout(&timeout), "KLIAGetWDTimeout");
      Expect(timeout == 600, "the watchdog timeout reads back");
      return "set 600, read back " + std::to_string(timeout);
    });

    tour.Step("User XID: KLIAMakeUserXID", [&] {
      const std::string data = "klia tour";
      uint8_t first[4] = {};
      uint8_t second[4] = {};
      // Two calls on the same 9 bytes must give the same 4-byte XID. The length is cast to 16
      // bits.
      Require(KLIAMakeUserXID(static_cast<uint16_t>(data.size()), data.data(), first), "KLIAMakeUserXID");
      Require(KLIAMakeUserXID(static_cast<uint16_t>(data.size()), data.data(), second), "KLIAMakeUserXID");
      Expect(std::equal(first, first + 4, second), "the same data gives the same XID");
      return "XID of \"" + data + "\": " + ToHex(first, 4) + " (the same again on a second call)";
    });

    tour.Step("IA result: KLIASetIaResult kinds 2 and 4 with user 1's record, kind 255 keeps its access word", [&] {
      // Uses the record built in the write step straight from memory, not a fresh read from the
      // board.
      Require(KLIASetIaResult(2, user_record.data()), "KLIASetIaResult(2)");
      Require(KLIASetIaResult(4, user_record.data()), "KLIASetIaResult(4)");
      Require(KLIASetIaResult(255, user_record.data()), "KLIASetIaResult(255)");
      return std::string("kind 2 sent bytes 0-31, kind 4 bytes 0-12; kind 255 kept access word ") +
             AccessWordText(GetLe16(user_record.data() + KLIA_USER_ACCESS_WORD)) + " for the access sequence";
    });

    tour.Step("Clear the log: KLIAClearLog", [&] {
      Require(KLIAClearLog(), "KLIAClearLog");
      const Info info = CurrentInfo();
      // After KLIAClearLog the 26 bytes appended earlier must be gone and LogUsed must read zero.
      Expect(info.LogUsedBytes() == 0, "an empty log after KLIAClearLog");
      return "LogUsed " + std::to_string(info.LogUsedBytes()) + " of " + std::to_string(info.LogAreaBytes()) + " bytes";
    });

    tour.Step("Users in use: KLIAReadUserData for every user", [&] {
      const Info info = CurrentInfo();
      int in_use = 0;
      // Users run from 1 to user_count inclusive, and user 0 is never read. The count of one
      // relies on the format leaving every other record looking erased.
      for (uint32_t user = 1; user <= info.user_count; ++user) {
        UserBytes record{};
        Require(KLIAReadUserData(static_cast<uint16_t>(user), record.data()), "KLIAReadUserData");
        if (!UserRecordLooksErased(record)) ++in_use;
      }
      Expect(in_use == 1, "exactly one user in use");
      return std::to_string(in_use) + " of " + std::to_string(info.user_count) + " users in use";
    });
  } catch (const Mismatch &mismatch) {
    // A mismatch becomes a BoardFailure carrying the error state read now, after the failing step,
    // together with that step's number.
    remove_temporary();
    throw BoardFailure("tour step " + std::to_string(tour.steps()) + ": " + mismatch.what() + " did not hold",
                       ReadErrorState(),
                       "the error state after the step; tour FAILED at step " + std::to_string(tour.steps()));
  } catch (const BoardFailure &failure) {
    remove_temporary();
    // Keeps the original operation and state and appends the step number to the note. A note that
    // is not empty gets a newline and two spaces before the step number.
    throw BoardFailure(failure.operation(), failure.state(),
                       (failure.note().empty() ? "" : failure.note() + "\n  ") + "tour FAILED at step " +
                           std::to_string(tour.steps()));
  } catch (...) {
    // Any other exception, such as a UsageError, is rethrown unchanged once the image is removed.
    remove_temporary();
    throw;
  }

  remove_temporary();
  // When the temporary image was removed, the text names no image and the JSON image field is
  // null.
  const std::string kept = temporary && !options.keep ? "" : " (board image " + image + ")";
  Emit("tour complete: " + std::to_string(tour.steps()) + " steps OK" + kept + "\n",
       {{"complete", true},
        {"steps", tour.json_steps()},
        {"image", temporary && !options.keep ? nlohmann::json() : nlohmann::json(image)}});
  return kExitOk;
}

}  // namespace

void AddTourCommand(CLI::App &app, Context &context) {
  // A shared pointer, so the flag targets outlive this function. Both lambdas hold a copy of it.
  auto options = std::make_shared<TourOptions>();
  CLI::App *tour =
      app.add_subcommand("tour",
                         "Walk through the whole library interface on a fresh virtual board and report each step");
  tour->add_flag("--force", options->force, "replace the image given with --board");
  tour->add_flag("--keep", options->keep, "keep the temporary board image");
  tour->footer("Without --board the tour uses a temporary image and removes it at the end.");
  // Parsing only stores the run closure in context.run and does not start the tour. context is
  // captured by reference, so it must outlive the closure.
  tour->callback([&context, options] { context.run = [&context, options] { return RunTour(context, *options); }; });
}

}  // namespace klia
