// klia data read|write, log clear|append|dump, config get|set, hwstep get|set.
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "board/binary_io.h"
#include "board/commands.h"
#include "board/data_access.h"
#include "library/board_failure.h"
#include "library/board_session.h"
#include "library/record_view.h"
#include "library/spy_in_front.h"
#include "mviahlp.h"
#include "platform/text.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/errors.h"
#include "shell/output.h"
#include "shell/process.h"
#include "shell/text_input.h"

namespace klia {
namespace {

// The largest offset a request may name. CheckSpan lets a span end exactly one byte past it.
constexpr uint64_t kOffsetMax = 0x7FFFFFFF;
// The upper bound on one appended log record. It also fits the 16-bit length that AppendLog passes
// to KLIAWriteDataEx.
constexpr size_t kLogRecordMax = 0xFFFF;
constexpr uint8_t kHwStepReadFailed = 255;
// ReadHwStep finds this value in its step variable after a failed read when the board stores no
// step.
constexpr uint8_t kHwStepNoneStored = 254;

// Area numbers are one byte. The 0-255 bound makes the narrowing cast exact.
uint8_t ParseArea(const std::string &text) { return static_cast<uint8_t>(ParseUnsigned(text, 0, 0xFF, "area")); }

// The sum is taken in 64 bits, so it cannot wrap. For example, offset 0x7FFFFFF0 with length 16
// ends exactly at 0x80000000 and is accepted, while length 17 is refused.
void CheckSpan(uint64_t offset, uint64_t length) {
  if (offset + length > kOffsetMax + 1) {
    throw UsageError("offset " + std::to_string(offset) + " + length " + std::to_string(length) +
                     " runs past the largest offset a request can name");
  }
}

// The bytes a write or append takes: --hex, --text, --in FILE, or standard input.
struct InputOptions {
  // Each of the three fields is empty when its option was not given. ReadInput counts the
  // non-empty ones.
  std::string hex;
  std::string text;
  std::string in;
};

// Takes bytes from the single source given, or from standard input when none is given. Two or more
// sources are a usage error. --text is read only when allow_text is set, and only log append
// registers it. Text is converted to code page 866, and a character that code page lacks is
// refused, not replaced.
std::vector<uint8_t> ReadInput(const InputOptions &o, size_t limit, bool allow_text) {
  const int given = (!o.hex.empty()) + (!o.text.empty()) + (!o.in.empty());
  if (given > 1) throw UsageError("give only one of --hex, --text, --in");
  std::vector<uint8_t> data;
  if (!o.hex.empty()) {
    data = ParseHex(o.hex, "--hex");
  } else if (allow_text && !o.text.empty()) {
    const auto bytes = TerminalToCp866(o.text);
    if (!bytes) throw UsageError("--text: \"" + o.text + "\" has characters that code page 866 cannot hold");
    data.assign(bytes->begin(), bytes->end());
  } else if (!o.in.empty()) {
    // "-" for --in means standard input, the same as giving no source.
    data = o.in == "-" ? ReadStandardInput(limit) : ReadFileBytes(o.in, limit);
  } else {
    data = ReadStandardInput(limit);
  }
  // The size is checked here whatever the source. For example, 70000 bytes given with --hex to log
  // append (limit 65535) are refused.
  if (data.size() > limit) throw UsageError("more than " + std::to_string(limit) + " bytes to write");
  return data;
}

// with_text is true only for log append. data write offers --hex and --in only.
void AddInputOptions(CLI::App *command, InputOptions &o, bool with_text) {
  command->add_option("--hex", o.hex, "the bytes as hex")->type_name(kHexLabel);
  if (with_text)
    command->add_option("--text", o.text, "the bytes as text (stored in code page 866)")->type_name(kTextLabel);
  command->add_option("--in", o.in, "read the bytes from FILE ('-' or nothing given: standard input)")
      ->type_name(kFileLabel);
}

// Checks a request against the board's areas before any data command is sent: a request
// that cannot fit is the person's mistake, not the board's. Areas 2 and 3 have their sizes in
// the information record; the small fixed areas are left to the library's own check.
void CheckAgainstBoard(uint8_t area, uint64_t offset, uint64_t length) {
  // Area numbers outside this set are refused before any data command reaches the board.
  if (area != 0 && area != 1 && area != 2 && area != KLIA_AREA_LOG && area != 5) {
    throw UsageError("there is no area " + std::to_string(area) +
                     ": the areas are 0 (configuration), 1, 2 (data), 3 (event log) and 5 (hardware step)");
  }
  // Only the data area and the log have sizes in the information record. Every other accepted area
  // is left to the library's own check.
  if (area != 2 && area != KLIA_AREA_LOG) return;
  // ReadInfo needs an open board, so ReadData and WriteData call this after Open.
  const Info info = DecodeInfo(ReadInfo());
  const uint64_t size = area == 2 ? info.DataAreaBytes() : info.LogAreaBytes();
  // For example, with a data area of 8192 bytes, offset 8000 plus length 200 makes 8200 and is
  // refused.
  if (offset + length > size) {
    throw UsageError("area " + std::to_string(area) + " holds " + std::to_string(size) + " bytes: offset " +
                     std::to_string(offset) + " + length " + std::to_string(length) + " runs past its end");
  }
}

// data read / data write

struct ReadOptions {
  // The numbers stay strings until ReadData parses them, so a bad value is reported by
  // ParseUnsigned with the field's name.
  std::string area, offset, length, out;
  bool raw = false;
};

// extra defaults to an empty object. Callers add their own keys, such as the log sizes, and the
// area, offset, length and hex keys are set here on top. The column picks the text column of the
// hexdump, which is ASCII by default or code page 866 for the log.
void PrintBytes(const char *what, uint8_t area, uint32_t offset, const std::vector<uint8_t> &data,
                nlohmann::json extra = nlohmann::json::object(), TextColumn column = TextColumn::kAscii) {
  extra["area"] = area;
  extra["offset"] = offset;
  extra["length"] = data.size();
  extra["hex"] = ToHex(data);
  Emit(std::string(what) + ": " + std::to_string(data.size()) + " bytes of area " + std::to_string(area) +
           " at offset " + std::to_string(offset) + "\n" + Hexdump(data.data(), data.size(), offset, column),
       extra);
}

// The order is: parse, check the span, Open, check against the board (which needs the board open),
// then read. --out takes precedence over --raw. --raw is ignored with JSON, so standard output
// then holds only JSON.
int ReadData(const Context &context, const ReadOptions &o) {
  const uint8_t area = ParseArea(o.area);
  const uint32_t offset = static_cast<uint32_t>(ParseUnsigned(o.offset, 0, kOffsetMax, "offset"));
  // The length is capped at kTransferLimit, the most one read or write request carries here.
  const uint32_t length = static_cast<uint32_t>(ParseUnsigned(o.length, 0, kTransferLimit, "length"));
  CheckSpan(offset, length);
  Open(context, Access::kRead);
  CheckAgainstBoard(area, offset, length);
  const std::vector<uint8_t> data = ReadArea(area, offset, length);
  if (!o.out.empty()) {
    WriteFileBytes(o.out, data);
    Emit("read " + std::to_string(data.size()) + " bytes of area " + std::to_string(area) + " into " + o.out + "\n",
         {{"area", area}, {"offset", offset}, {"length", data.size()}, {"out", o.out}});
    return kExitOk;
  }
  if (o.raw && !context.json) {
    WriteStandardOutput(data);
    return kExitOk;
  }
  PrintBytes("data", area, offset, data);
  return kExitOk;
}

struct WriteOptions {
  std::string area, offset;
  InputOptions input;
  bool yes = false;
};

// Areas that hold structured records, and the command that writes each of them whole: raw
// bytes written there break the record (the configuration record's check, the log's records,
// the hardware step), so such a write is confirmed like any other destruction.
const char *RecordCommandOf(uint8_t area) {
  // Returns nullptr for areas that hold no structured record. WriteData then writes there without
  // asking.
  switch (area) {
    case KLIA_AREA_CONFIG: return "klia config set";
    case KLIA_AREA_LOG: return "klia log append";
    case KLIA_AREA_HWSTEP: return "klia hwstep set";
    default: return nullptr;
  }
}

// Only called when RecordCommandOf returned a command, so the default case covers only the
// hardware-step area.
const char *RecordNameOf(uint8_t area) {
  switch (area) {
    case KLIA_AREA_CONFIG: return "the configuration record";
    case KLIA_AREA_LOG: return "the event log's records";
    default: return "the hardware-step record";
  }
}

// Input is read and checked before Open. So an empty input, an overlong span or a refused
// confirmation ends the command with the board never opened.
int WriteData(const Context &context, const WriteOptions &o) {
  const uint8_t area = ParseArea(o.area);
  const uint32_t offset = static_cast<uint32_t>(ParseUnsigned(o.offset, 0, kOffsetMax, "offset"));
  // This offset in the log area is how AppendLog asks for an append. A raw write there is refused,
  // so it cannot append by accident.
  if (area == KLIA_AREA_LOG && offset == KLIA_APPEND_OFFSET) {
    throw UsageError("area 3 at offset 65535 appends a log record: use 'klia log append'");
  }
  // false: data write takes no --text, only --hex, --in or standard input.
  const std::vector<uint8_t> data = ReadInput(o.input, kTransferLimit, false);
  if (data.empty()) throw UsageError("data write: nothing to write (the input is empty)");
  CheckSpan(offset, data.size());
  if (const char *command = RecordCommandOf(area)) {
    ConfirmDestruction("data write to area " + std::to_string(area) + " overwrites bytes of " + RecordNameOf(area) +
                           " in place (to change it, use '" + command + "')",
                       o.yes, "Write the bytes anyway?", "not written: nothing was changed");
  }
  Open(context, Access::kWrite);
  // The check against the board's area sizes comes after Open because it reads the information
  // record.
  CheckAgainstBoard(area, offset, data.size());
  WriteArea(area, offset, data);
  Emit("wrote " + std::to_string(data.size()) + " bytes to area " + std::to_string(area) + " at offset " +
           std::to_string(offset) + "\n",
       {{"area", area}, {"offset", offset}, {"length", data.size()}, {"written", true}});
  return kExitOk;
}

// log clear / append / dump

// The log operations record no code of their own when the board refuses: what happened is
// told from the board's information instead.
[[noreturn]] void LogRefused(const std::string &operation, uint64_t record_size) {
  // The spy's read-only guard kept the command from the board: that is the whole story, told as
  // the guard's (BoardFailure counts what the guard kept).
  if (CallsKeptByGuard() != 0) throw BoardFailure(operation, ReadErrorState(), "the log is as it was");
  // A command that never reached the board says nothing about the log: the reasons below are
  // guesses from the board's information, for a board that answered.
  const ErrorState state = ReadErrorState();
  // The library reports a transport call that made no exchange in either the device status or the
  // last error. Both are checked, and only when the state was reported at all.
  if (state.reported &&
      (state.device_status == KLIA_STATUS_TRANSPORT_FAILED || state.last_error == KLIA_STATUS_TRANSPORT_FAILED)) {
    throw BoardFailure(operation, state,
                       "the command never reached the board: the transport made no exchange (" +
                           (JsonOutput() ? TransportMessageSaysWhy() : std::string("a message above may say why")) +
                           "); the log is as it was");
  }
  // Calls KLIAGetInfo directly and reports its own failure under that name, so the explanation of
  // a log refusal cannot itself fail without saying why.
  InfoBytes record{};
  if (!Succeeded(KLIAGetInfo(record.data()))) throw BoardFailure("KLIAGetInfo", ReadErrorState());
  const Info info = DecodeInfo(record);
  // Any state class other than 2 or 4 is reported as an unformatted database, in which the board
  // has no write position in the log.
  if (info.state_class != 2 && info.state_class != 4) {
    throw Failure("log", operation +
                             " failed: the board reports its database not formatted, and then it "
                             "refuses the log (no write position); format the board with 'klia format'");
  }
  // A record size of 0 (log clear) skips the fullness test. For example, 4000 of 4096 bytes in use
  // plus a 100-byte record makes 4100 and is reported as a full log.
  if (record_size != 0 && info.LogUsedBytes() + record_size > info.LogAreaBytes()) {
    throw Failure("log", operation + ": the log is full: " + std::to_string(info.LogUsedBytes()) + " of " +
                             std::to_string(info.LogAreaBytes()) + " bytes are in use and the record of " +
                             std::to_string(record_size) +
                             " bytes does not fit; 'klia log dump' shows what it holds, 'klia log clear' empties it");
  }
  // Nothing in the board's information explains the refusal, so the message gives the usage and
  // both possible causes.
  throw Failure("log", operation + " failed (" + std::to_string(info.LogUsedBytes()) + " of " +
                           std::to_string(info.LogAreaBytes()) +
                           " log bytes in use): the board refused it, or the command never reached the board; the "
                           "library records no code for this operation");
}

int ClearLog(const Context &context) {
  Open(context, Access::kWrite);
  // LogRefused never returns, so code past this line runs only after a successful clear.
  if (!Succeeded(KLIAClearLog())) LogRefused("log clear", 0);
  // The information is read again so the output shows the usage after clearing.
  const Info info = DecodeInfo(ReadInfo());
  Emit("log cleared; " + std::to_string(info.LogUsedBytes()) + " of " + std::to_string(info.LogAreaBytes()) +
           " bytes in use\n",
       {{"cleared", true}, {"log_used_bytes", info.LogUsedBytes()}, {"log_area_bytes", info.LogAreaBytes()}});
  return kExitOk;
}

int AppendLog(const Context &context, const InputOptions &input) {
  // Text is allowed here. The record may be up to kLogRecordMax bytes, which makes the cast to
  // uint16_t below exact.
  const std::vector<uint8_t> record = ReadInput(input, kLogRecordMax, true);
  if (record.empty()) throw UsageError("log append: the record is empty");
  Open(context, Access::kWrite);
  uint16_t done = 0;
  // KLIA_APPEND_OFFSET in place of an offset asks the board to place the record at its own write
  // position in the log.
  if (!Succeeded(KLIAWriteDataEx(KLIA_AREA_LOG, record.data(), KLIA_APPEND_OFFSET, static_cast<uint16_t>(record.size()),
                                 &done))) {
    LogRefused("log append", record.size());
  }
  // The usage is read back after the append, so the output reports what the board now counts.
  const Info info = DecodeInfo(ReadInfo());
  Emit("appended " + std::to_string(record.size()) + " bytes to the log; " + std::to_string(info.LogUsedBytes()) +
           " of " + std::to_string(info.LogAreaBytes()) + " bytes in use\n",
       {{"appended", record.size()}, {"log_used_bytes", info.LogUsedBytes()}, {"log_area_bytes", info.LogAreaBytes()}});
  return kExitOk;
}

// --all dumps the whole log area. Otherwise only the bytes in use are dumped.
int DumpLog(const Context &context, bool all) {
  Open(context, Access::kRead);
  const Info info = DecodeInfo(ReadInfo());
  uint32_t length = all ? info.LogAreaBytes() : info.LogUsedBytes();
  // The used count from the information record is capped at the area size, so the read never asks
  // for more than the area holds.
  if (length > info.LogAreaBytes()) length = info.LogAreaBytes();
  const std::vector<uint8_t> data = ReadArea(KLIA_AREA_LOG, 0, length);
  // Log records are board text as often as not: shown as 'log append --text' took them, in
  // code page 866 (JSON: "text", the whole dump decoded).
  PrintBytes(all ? "log area" : "log in use", KLIA_AREA_LOG, 0, data,
             {{"log_area_bytes", info.LogAreaBytes()},
              {"log_used_bytes", info.LogUsedBytes()},
              {"text", Cp866ToUtf8(std::string(data.begin(), data.end()))}},
             TextColumn::kCp866);
  return kExitOk;
}

// config get / set

void PrintConfig(const ConfigBytes &record, const std::string &lead = "") {
  // RecordText and RecordJson decode the same field table, so the text and JSON outputs list the
  // same fields.
  Emit(lead + "Configuration record\n" + RecordText(ConfigFields(), record.data()),
       RecordJson(ConfigFields(), record.data()));
}

// False when the board holds no valid record; throws when the area could not be read.
bool ReadConfig(ConfigBytes &record) {
  // After a failed read, a non-zero last error means the read itself failed. Zero means the area
  // was read but holds no valid record, which the caller handles.
  if (Succeeded(KLIAReadConfigData(record.data()))) return true;
  const ErrorState state = ReadErrorState();
  if (state.last_error != 0) throw BoardFailure("KLIAReadConfigData", state);
  return false;
}

// Reports "nothing stored" when no record is valid, rather than printing zeros.
int GetConfig(const Context &context) {
  Open(context, Access::kRead);
  ConfigBytes record{};
  if (!ReadConfig(record)) {
    throw NothingStored("no valid configuration record is stored (erased, all zero, or a check byte does not match)");
  }
  PrintConfig(record);
  return kExitOk;
}

// Every given value is first applied to a scratch record, so a bad value fails before the board is
// opened. Then the stored record is read, the given fields are applied over it in table order, and
// the result is written. Fields not named keep their stored values.
int SetConfig(const Context &context, const std::map<std::string, std::string> &fields) {
  if (fields.empty()) throw UsageError("config set: give at least one field to change (see --help)");
  ConfigBytes scratch{};
  for (const RecordField &field : ConfigFields()) {
    auto typed = fields.find(field.name);
    if (typed != fields.end()) ApplyField(field, typed->second, scratch.data());
  }
  Open(context, Access::kWrite);
  ConfigBytes record{};
  std::string note;
  // Without a valid stored record the update starts from all zeros, and the note tells the user
  // so.
  if (!ReadConfig(record)) {
    record = ConfigBytes{};
    note = "no valid record was stored: the fields not given start at 0\n";
  }
  for (const RecordField &field : ConfigFields()) {
    auto typed = fields.find(field.name);
    if (typed != fields.end()) ApplyField(field, typed->second, record.data());
  }
  Require(KLIAWriteConfigData(record.data()), "KLIAWriteConfigData");
  ConfigBytes stored{};
  // The record is read back after the write, so the output shows the bytes the board actually
  // kept.
  Require(KLIAReadConfigData(stored.data()), "KLIAReadConfigData");
  PrintConfig(stored, note + "configuration written; the board now holds:\n");
  return kExitOk;
}

// hwstep get / set

uint8_t ReadHwStep() {
  uint8_t step = 0;
  if (Succeeded(KLIAReadHwStep(&step))) return step;
  // A failed read that left kHwStepNoneStored in step is reported as "nothing stored". Any other
  // failure is a board failure.
  if (step == kHwStepNoneStored) throw NothingStored("no hardware step is stored on this board");
  throw BoardFailure("KLIAReadHwStep", ReadErrorState());
}

void PrintHwStep(uint8_t step) { Emit("hardware step " + std::to_string(step) + "\n", {{"hwstep", step}}); }

int GetHwStep(const Context &context) {
  Open(context, Access::kRead);
  PrintHwStep(ReadHwStep());
  return kExitOk;
}

int SetHwStep(const Context &context, const std::string &text) {
  // The 0-255 bound makes the cast exact. The step is read back after the write and then printed.
  const uint8_t step = static_cast<uint8_t>(ParseUnsigned(text, 0, 0xFF, "hardware step"));
  Open(context, Access::kWrite);
  Require(KLIAWriteHwStep(step), "KLIAWriteHwStep");
  PrintHwStep(ReadHwStep());
  return kExitOk;
}

}  // namespace

// Each subcommand keeps its options in shared_ptr storage captured by its run closure, because the
// closures run after this function has returned.
void AddDataCommands(CLI::App &app, Context &context) {
  CLI::App *data = app.add_subcommand("data", "Read and write the board's data areas");
  data->require_subcommand(1);
  data->footer(
      "Areas: 0 configuration (pages 1-2), 1 (pages 4-6), 2 the data area, 3 the event log, 5 hardware step "
      "(page 0).");

  auto read_options = std::make_shared<ReadOptions>();
  CLI::App *read = data->add_subcommand("read", "Read bytes of an area: a hexdump, or raw bytes");
  read->add_option("area", read_options->area, "area number")->type_name(kNumberLabel)->required();
  read->add_option("offset", read_options->offset, "byte offset in the area")->type_name(kNumberLabel)->required();
  read->add_option("length", read_options->length, "number of bytes")->type_name(kNumberLabel)->required();
  read->add_flag("--raw", read_options->raw, "write the raw bytes to standard output");
  // --out is checked before --raw in ReadData, so it wins when both are given.
  read->add_option("--out", read_options->out, "write the raw bytes to FILE")->type_name(kFileLabel);
  read->callback([&context, read_options] {
    context.run = [&context, read_options] { return ReadData(context, *read_options); };
  });

  auto write_options = std::make_shared<WriteOptions>();
  CLI::App *write = data->add_subcommand("write", "Write bytes into an area (then flush them to the board)");
  write->add_option("area", write_options->area, "area number")->type_name(kNumberLabel)->required();
  write->add_option("offset", write_options->offset, "byte offset in the area")->type_name(kNumberLabel)->required();
  // false: data write registers no --text option.
  AddInputOptions(write, write_options->input, false);
  write
      ->add_flag("--yes", write_options->yes,
                 "write into area 0, 3 or 5 (records kept by 'config set', 'log append', 'hwstep set') without asking");
  write->callback([&context, write_options] {
    context.run = [&context, write_options] { return WriteData(context, *write_options); };
  });

  CLI::App *log = app.add_subcommand("log", "The board's event log");
  log->require_subcommand(1);
  CLI::App *clear = log->add_subcommand("clear", "Clear the event log");
  clear->callback([&context] { context.run = [&context] { return ClearLog(context); }; });
  auto append_input = std::make_shared<InputOptions>();
  CLI::App *append = log->add_subcommand("append", "Append a record to the event log");
  AddInputOptions(append, *append_input, true);
  append->callback([&context, append_input] {
    context.run = [&context, append_input] { return AppendLog(context, *append_input); };
  });
  // The flag is bound to a shared bool, so DumpLog sees the value that parsing set.
  auto dump_all = std::make_shared<bool>(false);
  CLI::App *dump =
      log->add_subcommand("dump", "Show the log area in hex and as text in code page 866 (the part in use, or --all)");
  dump->add_flag("--all", *dump_all, "the whole log area, not only the part in use");
  dump->callback([&context, dump_all] { context.run = [&context, dump_all] { return DumpLog(context, *dump_all); }; });

  CLI::App *config = app.add_subcommand("config", "The configuration record (14 fields)");
  config->require_subcommand(1);
  CLI::App *get = config->add_subcommand("get", "Show the configuration record");
  get->callback([&context] { context.run = [&context] { return GetConfig(context); }; });
  auto config_fields = std::make_shared<std::map<std::string, std::string>>();
  CLI::App *set = config->add_subcommand("set", "Change fields of the configuration record; the others are kept");
  // AddFieldOptions adds one option per configuration field and fills the map with field name to
  // typed text, which SetConfig applies.
  AddFieldOptions(set, ConfigFields(), *config_fields);
  set->callback([&context, config_fields] {
    context.run = [&context, config_fields] { return SetConfig(context, *config_fields); };
  });

  CLI::App *hwstep = app.add_subcommand("hwstep", "The hardware-step value");
  hwstep->require_subcommand(1);
  CLI::App *hw_get = hwstep->add_subcommand("get", "Show the hardware step");
  hw_get->callback([&context] { context.run = [&context] { return GetHwStep(context); }; });
  auto step = std::make_shared<std::string>();
  CLI::App *hw_set = hwstep->add_subcommand("set", "Store the hardware step");
  hw_set->add_option("step", *step, "step value, 0-255")->type_name(kNumberLabel)->required();
  hw_set->callback([&context, step] { context.run = [&context, step] { return SetHwStep(context, *step); }; });
}

}  // namespace klia
