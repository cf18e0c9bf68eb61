// klia trace show: each exchange of a trace in words, and statistics per command.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "proof/cmd_trace.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/output.h"
#include "trace_decode.h"
#include "trace_file.h"
#include "trace_format.h"

namespace klia {
namespace {

using hwtrace::Exchange;
using hwtrace::Trace;
using nlohmann::json;

// Collects one command's exchanges; the count reported is durations.size(), and the durations are
// kept so a median can be taken.
struct CommandStatistics {
  std::string name;
  std::vector<uint64_t> durations;
  uint64_t total = 0;
  uint32_t failures = 0;  // guarded calls included: the caller saw them fail
  uint32_t guarded = 0;
};

// Takes its argument by value, so sorting leaves the caller's order alone. An even count averages
// the two middle values with integer division: {4, 5, 7, 10} gives (5 + 7) / 2 = 6. An empty list
// gives 0.
uint64_t Median(std::vector<uint64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Per command name (set and read clock apart), in order of command code.
std::vector<CommandStatistics> Statistics(const Trace &trace) {
  // The key orders rows by command code first and then by name, so two names sharing one code stay
  // in separate rows.
  std::map<std::pair<uint8_t, std::string>, CommandStatistics> by_command;
  for (const Exchange &x : trace.exchanges) {
    CommandStatistics &s = by_command[{x.command, hwtrace::CommandName(x)}];
    // This rewrites the same display name on every hit; it matches the format CommandCounts uses
    // in the diff.
    s.name = hwtrace::CommandName(x) + " [" + std::to_string(x.command) + "]";
    s.durations.push_back(x.duration_us);
    s.total += x.duration_us;
    // An exchange counts as a failure when it did not succeed or when it returned a non-zero
    // status.
    if (!x.succeeded() || x.status != 0) ++s.failures;
    if (x.guarded) ++s.guarded;
  }
  std::vector<CommandStatistics> list;
  // Rows are moved out of the map in key order, which becomes the order of the printed table.
  for (auto &[key, s] : by_command) list.push_back(std::move(s));
  return list;
}

// Builds fixed-width columns: sequence number (6), start time, entry (4), then the description and
// duration. The 96-byte head buffer truncates anything longer.
std::string ExchangeLine(const Exchange &x, const hwtrace::UserPages &pages) {
  char head[96];
  std::snprintf(head, sizeof head, "%6llu  %s  %4u  ", static_cast<unsigned long long>(x.seq),
                UtcTime(x.start_us, false).c_str(), x.entry);
  return std::string(head) + hwtrace::Describe(x, pages) + "  (" + std::to_string(x.duration_us) + " us)";
}

// Reads the file, turns its warning into a notice, merges headers, exchanges and notes back into
// file order, and prints JSON or text. It returns kExitOk whenever the file could be read.
int ShowTrace(const Context &context, const std::string &path) {
  Trace trace;
  try {
    trace = hwtrace::ReadTraceFile(path);
  } catch (const hwtrace::TraceError &e) {
    return Unreadable(context, e.what());
  }
  if (!trace.warning.empty()) Notice(path + ": " + trace.warning);

  // Records in file order: sessions, exchanges and notes.
  struct Item {
    // The record's line in the file, used as the sort key that interleaves the three kinds.
    uint32_t line;
    int kind;  // 0 header, 1 exchange, 2 note
    size_t index;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < trace.headers.size(); ++i) items.push_back({trace.headers[i].line, 0, i});
  for (size_t i = 0; i < trace.exchanges.size(); ++i) items.push_back({trace.exchanges[i].line, 1, i});
  for (size_t i = 0; i < trace.notes.size(); ++i) items.push_back({trace.notes[i].line, 2, i});
  // Sorting by line puts sessions, exchanges and notes back into the order they were written.
  std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.line < b.line; });

  const std::vector<CommandStatistics> statistics = Statistics(trace);
  // One UserPages instance serves the whole walk, and each exchange is learned before it is
  // described. Each description can therefore use everything earlier exchanges showed, which is
  // why records must be visited in file order.
  hwtrace::UserPages pages;
  if (context.json) {
    json records = json::array();
    for (const Item &item : items) {
      if (item.kind == 0) {
        const hwtrace::Header &h = trace.headers[item.index];
        // An empty guard or program becomes JSON null rather than an empty string.
        records.push_back({{"type", "header"},
                           {"line", h.line},
                           {"format", hwtrace::kFormatName},
                           {"version", std::to_string(h.major) + "." + std::to_string(h.minor)},
                           {"writer", h.writer},
                           {"source", h.source},
                           {"guard", h.guard.empty() ? json(nullptr) : json(h.guard)},
                           {"pid", h.pid},
                           {"program", h.program.empty() ? json(nullptr) : json(h.program)},
                           {"start_us", h.start_us}});
      } else if (item.kind == 1) {
        const Exchange &x = trace.exchanges[item.index];
        pages.Learn(x);
        records.push_back(ExchangeJson(x, pages));
      } else {
        const hwtrace::Note &n = trace.notes[item.index];
        records.push_back(
            {{"type", "note"}, {"line", n.line}, {"pid", n.pid}, {"start_us", n.start_us}, {"text", n.text}});
      }
    }
    json table = json::array();
    for (const CommandStatistics &s : statistics) {
      table.push_back({{"command", s.name},
                       {"count", s.durations.size()},
                       {"total_us", s.total},
                       {"median_us", Median(s.durations)},
                       {"failures", s.failures},
                       {"guarded", s.guarded}});
    }
    // guarded is the count for the whole trace, apart from the per-command counts in the table.
    json result = {{"file", path}, {"records", records}, {"statistics", table}, {"guarded", GuardedCount(trace)}};
    if (!trace.warning.empty()) result["warning"] = trace.warning;
    PrintJson(result);
    return kExitOk;
  }

  std::string text = "trace " + path + ": " + std::to_string(trace.headers.size()) + " session(s), " +
                     std::to_string(trace.exchanges.size()) + " exchange(s)";
  // The guard clause is added only when some exchange was guarded.
  if (const size_t guarded = GuardedCount(trace)) {
    text += ", " + std::to_string(guarded) + " of them kept from the board by the spy's read-only guard";
  }
  text += "\n";
  for (const Item &item : items) {
    if (item.kind == 0) {
      const hwtrace::Header &h = trace.headers[item.index];
      text += "-- session of process " + std::to_string(h.pid) + (h.program.empty() ? "" : " (" + h.program + ")") +
              ", recorded by " + h.writer + " (" + h.source + "), format " + std::to_string(h.major) + "." +
              std::to_string(h.minor) + ", " + UtcTime(h.start_us, true) +
              (h.guard.empty() ? "" : ", guard " + h.guard) + "\n";
    } else if (item.kind == 1) {
      const Exchange &x = trace.exchanges[item.index];
      pages.Learn(x);
      text += ExchangeLine(x, pages) + "\n";
    } else {
      const hwtrace::Note &n = trace.notes[item.index];
      text += "   note  " + UtcTime(n.start_us, false) + "  process " + std::to_string(n.pid) + ": " + n.text + "\n";
    }
  }
  text += "\nPer command:\n";
  // The 200-byte buffer holds one table row. Names longer than 28 characters widen their own row
  // instead of being cut.
  char line[200];
  std::snprintf(line, sizeof line, "  %-28s %8s %12s %10s %9s %8s\n", "command", "count", "total us", "median us",
                "failures", "guarded");
  text += line;
  for (const CommandStatistics &s : statistics) {
    std::snprintf(line, sizeof line, "  %-28s %8llu %12llu %10llu %9u %8u\n", s.name.c_str(),
                  static_cast<unsigned long long>(s.durations.size()), static_cast<unsigned long long>(s.total),
                  static_cast<unsigned long long>(Median(s.durations)), s.failures, s.guarded);
    text += line;
  }
  PrintText(text);
  return kExitOk;
}

}  // namespace

// The path lives in a shared_ptr captured by both lambdas; parsing fills it, and ShowTrace reads
// it only when context.run is called.
void AddTraceShowCommand(CLI::App *trace, Context &context) {
  auto show_path = std::make_shared<std::string>();
  CLI::App *show = trace->add_subcommand("show", "Each exchange of a trace in words, and statistics per command");
  show->add_option("file", *show_path, "the trace (JSON Lines)")->required();
  show->callback(
      [&context, show_path] { context.run = [&context, show_path] { return ShowTrace(context, *show_path); }; });
}

}  // namespace klia
