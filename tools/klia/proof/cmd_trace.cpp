// klia trace show|diff|replay: reading, comparing and replaying board traces, the JSON Lines
// records that the transport spy and the virtual board write (trace/README.md). This file
// adds the trace command and holds what its subcommands share; each has a file of its own.
//
// These commands never touch a board. Exit codes: show 0, or 2 on an unreadable trace; diff
// 0 equal, 1 different, 2 unreadable; replay 0 clean, 1 diverged, 2 unreadable trace or a
// command that cannot be run.
#include "proof/cmd_trace.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/calendar.h"
#include "platform/files.h"
#include "proof/commands.h"
#include "shell/app.h"
#include "shell/output.h"
#include "trace_decode.h"
#include "trace_format.h"

namespace klia {

using hwtrace::Exchange;
using hwtrace::Trace;
using nlohmann::json;

namespace {

constexpr int kExitUnreadable = 2;

json BlockJson(const hwtrace::Block &block) {
  switch (block.kind) {
    case hwtrace::Block::Kind::kAbsent: return nullptr;
    case hwtrace::Block::Kind::kRedacted: return {{"redacted", block.length}};
    case hwtrace::Block::Kind::kBytes: return hwtrace::Hex(block.data.data(), block.data.size());
  }
  return nullptr;
}

json OptionalJson(const std::optional<uint8_t> &value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// An unreadable trace: said on stderr (as a JSON error object with --json), exit 2.
int Unreadable(const Context &, const std::string &what, const char *kind) {
  std::fflush(stdout);
  if (JsonOutput()) {
    PrintJsonError({{"error", {{kind, what}}}});
  } else {
    std::fprintf(stderr, "klia: %s\n", what.c_str());
  }
  return kExitUnreadable;
}

std::string UtcTime(uint64_t micros, bool with_date) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  const std::tm t = UniversalTime(seconds);
  char text[64];
  if (with_date) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06u", t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<unsigned>(micros % 1000000));
  }
  return text;
}

// The record as the file holds it, with its meaning added.
json ExchangeJson(const Exchange &x, const hwtrace::UserPages &pages) {
  return {{"type", "exchange"},
          {"line", x.line},
          {"seq", x.seq},
          {"pid", x.pid},
          {"start_us", x.start_us},
          {"duration_us", x.duration_us},
          {"entry", x.entry},
          {"command", x.command},
          {"param_length", x.param_length},
          {"param", BlockJson(x.param)},
          {"out_length", x.out_length},
          {"out", BlockJson(x.out)},
          {"in_length", x.in_length},
          {"in", BlockJson(x.in)},
          {"status", OptionalJson(x.status)},
          {"aux", OptionalJson(x.aux)},
          {"result", x.result},
          {"guarded", x.guarded},
          {"name", hwtrace::CommandName(x)},
          {"words", hwtrace::CommandWords(x, pages)},
          {"status_words", hwtrace::StatusWords(x)},
          {"failed", !x.succeeded() || x.status != 0}};
}

// Exchanges that the spy's read-only guard kept from the board.
size_t GuardedCount(const Trace &trace) {
  return static_cast<size_t>(
      std::count_if(trace.exchanges.begin(), trace.exchanges.end(), [](const Exchange &x) { return x.guarded; }));
}

void AddTraceCommands(CLI::App &app, Context &context) {
  CLI::App *trace = app.add_subcommand("trace", "Board traces of the transport spy and the virtual board");
  trace->require_subcommand(1);

  AddTraceShowCommand(trace, context);
  AddTraceDiffCommand(trace, context);
  AddTraceReplayCommand(trace, context);
}

}  // namespace klia
