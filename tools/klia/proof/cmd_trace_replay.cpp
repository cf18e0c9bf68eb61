// klia trace replay: a command run against the recorded answers of a trace, isolated, and the
// first exchange where it left the recording.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "library/board_session.h"
#include "platform/files.h"
#include "platform/libraries.h"
#include "platform/processes.h"
#include "proof/cmd_trace.h"
#include "proof/isolated_run.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/errors.h"
#include "shell/installation.h"
#include "shell/output.h"
#include "shell/process.h"
#include "shell/text_input.h"
#include "trace_decode.h"
#include "trace_file.h"
#include "trace_format.h"

namespace klia {
namespace {

using hwtrace::Exchange;
using hwtrace::Trace;
using nlohmann::json;

// Runs the command with the spy replaying; returns its exit status, or -1 when it could not
// be started. Isolated (unless `isolated` is false), every file system is read-only to it but
// for `trace`, the replayed session's trace, and `board_trace`, the virtual board's own:
// whatever its own code does, it changes no file (the board image, the transport, the site's);
// CannotRun when the system cannot isolate it.
int RunReplayed(const std::vector<std::string> &command, const std::string &recording, const std::string &trace,
                const std::string &board_trace, const std::filesystem::path &spy_folder, bool isolated) {
  SetEnvironment("HWLINK_SPY_REPLAY", recording);
  SetEnvironment("HWLINK_SPY_TRACE", trace);
  RemoveEnvironment("HWLINK_SPY_TARGET");
  // Every copy of the virtual board the command reaches, by any path, appends to this trace: in
  // a replay nothing may reach a board at all.
  SetEnvironment(kBoardTraceVariable, board_trace);
  // Natively the spy is loaded into the command's processes before anything else: a library that
  // needs libhwlink32.so then binds to it whatever its own run path says (the loader searches a
  // DT_RPATH before the library path), and no exchange can reach a board. Windows loads the
  // HWLINK32.DLL beside the program: the spy must be installed there.
  if (!PreloadIntoChildren(spy_folder, kTransportFileName)) {
    throw UsageError("the transport spy " + (spy_folder / kTransportFileName).string() +
                     " has a space or a colon in its path, which the loader's preload list cannot hold; name a "
                     "--spy folder without them");
  }
  if (!isolated) return RunCommandAndWait(command);
  Isolation isolation;
  isolation.writable = {trace, board_trace};
  isolation.environment = IsolatedEnvironment(/*keep_preload=*/true);  // the spy, just put first by klia
  std::string why;
  const int status = RunIsolatedAndWait(command, isolation, why);
  if (status == -2) {
    throw CannotRun("klia trace replay cannot keep the command from changing files here: " + why +
                    ". --no-isolation runs it as before: the recording answers its transport, but nothing keeps "
                    "the command's own code from writing (to a board image, a transport, any file)");
  }
  return status;
}

struct ReplayOutcome {
  bool clean = false;
  size_t served = 0;  // exchanges answered as recorded
  std::string divergence;
  size_t at = 0;  // the exchange, from 1, where the run left the recording
};

// Judges the replayed session against the recording's first `stop` exchanges: the run must
// ask for exactly those, in order.
ReplayOutcome JudgeReplay(const Trace &recording, const Trace &replayed, size_t stop) {
  ReplayOutcome outcome;
  for (const Exchange &x : replayed.exchanges) {
    // Served: the request matched and the recorded answer went back (a refused one answers
    // "no exchange" instead).
    if (outcome.served < stop && hwtrace::SameRequest(recording.exchanges[outcome.served], x) &&
        recording.exchanges[outcome.served].result == x.result) {
      ++outcome.served;
    } else {
      break;
    }
  }
  if (outcome.served == stop && replayed.exchanges.size() > stop) {
    // The spy answered on from the rest of the recording; the run was to stop before.
    hwtrace::UserPages pages;
    for (size_t i = 0; i < stop; ++i) pages.Learn(replayed.exchanges[i]);
    outcome.at = stop + 1;
    outcome.divergence = "the run went on past the stop after exchange " + std::to_string(stop) + ": it asked for " +
                         hwtrace::Describe(replayed.exchanges[stop], pages);
    return outcome;
  }
  for (const hwtrace::Note &note : replayed.notes) {
    if (note.text.rfind("replay: ", 0) == 0) {
      outcome.divergence = note.text.substr(8);
      outcome.at = outcome.served + 1;
      return outcome;
    }
    if (note.text.find("cannot replay") != std::string::npos) {
      outcome.divergence = note.text;
      outcome.at = 1;
      return outcome;
    }
  }
  if (outcome.served < stop) {
    hwtrace::UserPages pages;
    for (size_t i = 0; i < outcome.served; ++i) pages.Learn(recording.exchanges[i]);
    const Exchange &next = recording.exchanges[outcome.served];
    outcome.at = outcome.served + 1;
    outcome.divergence = "exchange " + std::to_string(outcome.at) + " (line " + std::to_string(next.line) +
                         ") was not asked for: the program made " + std::to_string(outcome.served) +
                         " exchange(s) and ended; expected " + hwtrace::Describe(next, pages);
    return outcome;
  }
  outcome.clean = true;
  return outcome;
}

struct ReplayOptions {
  std::string path, record, spy;
  std::string process, exchanges;  // where the replay stops: empty, the recording's end
  std::vector<std::string> command;
  bool separated = false;  // the command came after --
  bool no_isolation = false;
};

// The number of recorded exchanges the run is to ask for: all of them, or up to the end of
// the process given with --process (its session: every process that wrote to the trace
// starts one, 'trace show' numbers them), or the count given with --exchanges.
size_t ReplayStop(const Trace &recording, const ReplayOptions &o) {
  const size_t recorded = recording.exchanges.size();
  if (!o.exchanges.empty()) {
    const size_t stop = static_cast<size_t>(ParseUnsigned(o.exchanges, 1, UINT32_MAX, "--exchanges"));
    if (stop > recorded) {
      throw UsageError("--exchanges " + o.exchanges + ": " + o.path + " holds " + std::to_string(recorded) +
                       " exchange(s)");
    }
    return stop;
  }
  if (!o.process.empty()) {
    const size_t process = static_cast<size_t>(ParseUnsigned(o.process, 1, UINT32_MAX, "--process"));
    const size_t processes = recording.headers.size();
    if (process > processes) {
      throw UsageError("--process " + o.process + ": " + o.path + " holds " + std::to_string(processes) +
                       " process(es) ('klia trace show' numbers them)");
    }
    if (process == processes) return recorded;
    const uint32_t next_session = recording.headers[process].line;
    size_t stop = 0;
    while (stop < recorded && recording.exchanges[stop].line < next_session) ++stop;
    return stop;
  }
  return recorded;
}

int ReplayTrace(const Context &context, const ReplayOptions &o) {
  namespace fs = std::filesystem;
  const std::string &path = o.path;
  const std::string &record_path = o.record;
  const std::string &spy = o.spy;
  const std::vector<std::string> &command = o.command;
  // Without -- the command's own options would have been taken as klia's.
  if (command.empty() || !o.separated) {
    throw UsageError("name the command to run after --, e.g. klia trace replay FILE -- klia info");
  }
  Trace recording;
  try {
    recording = hwtrace::ReadTraceFile(path);
  } catch (const hwtrace::TraceError &e) {
    return Unreadable(context, e.what());
  }
  const size_t stop = ReplayStop(recording, o);
  std::error_code ignored;
  if (!record_path.empty() && fs::exists(record_path, ignored)) {
    throw UsageError("--record " + record_path + " exists already; name a new file");
  }
  // Windows loads the HWLINK32.DLL beside the program: the spy installed there, and no folder of
  // a spy is looked for.
  const fs::path spy_folder = CanPreloadIntoChildren() ? FindSpy({"--spy", spy}).library.parent_path() : fs::path();
  const std::string output =
      record_path.empty() ? NewTemporaryTrace("klia-replay", "the replayed session's trace") : record_path;
  const std::string board_trace = NewTemporaryTrace("klia-board", "the board's own trace");
  const std::string absolute = fs::absolute(path, ignored).string();
  // Where the system has no isolation built the command runs as before, and the report says so.
  const bool isolated = !o.no_isolation && IsolationBuilt();
  // An isolated command may write its trace alone, which must be there to be left writable.
  if (!record_path.empty() && isolated && !CreateNewFileForOwner(record_path)) {
    throw UsageError("--record " + record_path + ": cannot create it; name a new file in a folder you may write");
  }

  int status = 0;
  {
    // Ctrl-C, SIGTERM or SIGHUP while the command runs end klia as they should; the temporary
    // trace goes with it (one named with --record stays: it was asked for).
    const InterruptGuard guard("interrupted: the replay did not finish",
                               std::vector<std::string>{record_path.empty() ? output : "", board_trace});
    // The replayed command's own output goes where klia's goes, as the command writes it.
    const StandardOutputLent lent;
    try {
      status = RunReplayed(command, absolute, output, board_trace, spy_folder, isolated);
    } catch (const CannotRun &) {
      fs::remove(output, ignored);  // made here for the run, which did not happen
      fs::remove(board_trace, ignored);
      throw;
    }
  }
  // What reached a board: the command went around the spy (its own transport, by any path).
  std::vector<Exchange> reached;
  std::string board_trace_error;
  if (fs::exists(board_trace, ignored) && fs::file_size(board_trace, ignored) != 0) {
    try {
      reached = hwtrace::ReadTraceFile(board_trace).exchanges;
    } catch (const hwtrace::TraceError &e) {
      board_trace_error = e.what();
    }
  }
  fs::remove(board_trace, ignored);
  Trace replayed;
  // An empty trace: no process of the command reached the transport (none wrote its header).
  bool have_output = fs::exists(output, ignored) && fs::file_size(output, ignored) != 0;
  std::string output_error;
  if (have_output) {
    try {
      replayed = hwtrace::ReadTraceFile(output);
    } catch (const hwtrace::TraceError &e) {
      output_error = e.what();
    }
  }
  if (record_path.empty()) fs::remove(output, ignored);
  if (status < 0) {
    return Unreadable(context, "cannot run " + command.front() + ": check the command's name and path", "command");
  }
  if (!output_error.empty()) return Unreadable(context, "the replayed session's trace: " + output_error);

  const ReplayOutcome outcome = JudgeReplay(recording, replayed, stop);
  const bool stopped = stop < recording.exchanges.size();
  // Anything in the board's own trace went around the spy: the run is not clean, whatever the
  // replayed session's trace says.
  std::string around;
  if (!board_trace_error.empty()) {
    around = "the board's own trace cannot be read (" + board_trace_error +
             "): whether the command reached a board "
             "around the spy cannot be told";
  } else if (!reached.empty()) {
    size_t changes = 0;
    for (const Exchange &x : reached) {
      const uint8_t *param = x.param.data.size() >= x.param_length ? x.param.data.data() : nullptr;
      if (!hwtrace::IsBoardRead(x.entry, x.command, x.param_length, param, x.out_length, x.in_length)) ++changes;
    }
    hwtrace::UserPages pages;
    around = "the command reached the board around the spy: " + std::to_string(reached.size()) + " exchange(s), " +
             std::to_string(changes) + " of them may change it" +
             (isolated ? " (the system kept the board's files read-only to it)" : "") +
             "; the first: " + hwtrace::Describe(reached.front(), pages);
  }
  const bool clean = outcome.clean && around.empty();
  const std::string not_enforced = isolated ? IsolationNotEnforced() : "";
  if (context.json) {
    json result = {{"recording", path},
                   {"exchanges_recorded", recording.exchanges.size()},
                   {"exchanges_expected", stop},
                   {"exchanges_served", outcome.served},
                   {"clean", clean},
                   {"isolated", isolated},
                   {"command_exit_status", status}};
    if (!outcome.clean) result["divergence"] = {{"exchange", outcome.at}, {"text", outcome.divergence}};
    if (!around.empty()) result["around_the_spy"] = {{"exchanges", reached.size()}, {"text", around}};
    if (!not_enforced.empty()) result["isolation_not_enforced"] = not_enforced;
    PrintJson(result);
    return clean ? kExitOk : kExitDiffer;
  }
  const std::string what =
      "replay of " + path +
      (stopped ? " up to exchange " + std::to_string(stop) + " of " + std::to_string(recording.exchanges.size()) : "");
  std::string text;
  if (outcome.clean) {
    text = what + ": all " + std::to_string(outcome.served) + " exchange(s) came as recorded";
  } else {
    text = what + ": the run left the recording at exchange " + std::to_string(outcome.at) + ":\n  " +
           outcome.divergence + "\n";
    const size_t k = outcome.at - 1;
    if (k > 0) {
      text += "served before it:\n" +
              hwtrace::ExchangeLines(recording, k > kContext ? k - kContext : 0, k, "=", /*with_file_line=*/true);
    }
    text += std::to_string(outcome.served) + " of " + std::to_string(stop) + (stopped ? " expected" : " recorded") +
            " exchange(s) served";
  }
  text += "; the command exited with status " + std::to_string(status);
  text += isolated ? (not_enforced.empty() ? "\n" : " (isolated, but not enforced here: " + not_enforced + ")\n")
          : o.no_isolation ? " (it ran without isolation: --no-isolation)\n"
                           : " (it ran without isolation: not built on this system yet)\n";
  if (!around.empty()) text += "NOT clean: " + around + "\n";
  PrintText(text);
  return clean ? kExitOk : kExitDiffer;
}

}  // namespace

void AddTraceReplayCommand(CLI::App *trace, Context &context) {
  auto options = std::make_shared<ReplayOptions>();
  CLI::App *replay = trace->add_subcommand(
      "replay",
      "Run a command against the recorded answers of a trace and report the first exchange that differs "
      "(exit 0 clean, 1 differs, 2 unreadable)");
  replay->formatter(std::make_shared<FixedUsage>(
      *trace,
      "klia trace replay FILE [--record NEW] [--spy FOLDER] [--process N | --exchanges N] [--no-isolation] -- "
      "COMMAND..."));
  replay->add_option("file", options->path, "the recorded trace")->type_name(kFileLabel)->required();
  replay->add_option("command", options->command, "the command to run, after --")->required();
  replay->add_option("--record", options->record, "keep the replayed session's own trace in this new file")
      ->type_name("NEW");
  replay->add_option("--spy", options->spy, "the folder of the transport spy library")->type_name("FOLDER");
  replay->add_flag("--no-isolation", options->no_isolation,
                   "run the command where it may write files (where the system cannot isolate it)");
  CLI::Option *process =
      replay
          ->add_option("--process", options->process,
                       "stop at the end of the recording's Nth process ('klia trace show' numbers them): the command "
                       "runs that many processes")
          ->type_name("N");
  replay->add_option("--exchanges", options->exchanges, "stop after the recording's first N exchanges")
      ->type_name("N")
      ->excludes(process);
  replay->footer(
      "Options go before --; everything after it is the command, its own options included. Several processes "
      "that the command runs one after another go on where the previous one stopped. No board is reached: "
      "natively the spy is loaded into the command's processes before anything else (LD_PRELOAD), so that a "
      "library that finds its transport through its own run path is served by the recording too; a klia "
      "command run under the replay loads the spy in front of its library itself, on Windows as well. "
      "The command runs isolated: natively every file system is read-only to it (a mount namespace of its own) "
      "but for the replayed session's trace, on Windows it runs with a restricted token at low integrity in a "
      "job object, and it gets only klia's short list of environment variables, so even code that goes around "
      "the spy changes no file; where the system cannot isolate it klia refuses and --no-isolation runs it as "
      "before (Wine keeps no integrity levels: there the report says the isolation is not enforced). The "
      "command's own output comes as it writes it, before klia's report: with --json klia's object is the "
      "last one on standard output, and an error object of klia's the last one on standard error.");
  replay->callback([&context, options, replay] {
    // CLI11 keeps the -- that separated the command among the arguments it left over.
    const std::vector<std::string> left = replay->remaining();
    options->separated = std::find(left.begin(), left.end(), "--") != left.end();
    context.run = [&context, options] { return ReplayTrace(context, *options); };
  });
}

}  // namespace klia
