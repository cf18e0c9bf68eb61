// What klia trace show, diff and replay share: how an unreadable trace is said, how a record
// reads in --json, and how many exchanges are listed around a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "trace_decode.h"
#include "trace_format.h"

namespace klia {

inline constexpr int kExitDiffer = 1;
inline constexpr size_t kContext = 3;  // exchanges shown on each side of a divergence

// An unreadable trace: said on stderr (as a JSON error object with --json), exit 2.
int Unreadable(const Context &, const std::string &what, const char *kind = "trace");
std::string UtcTime(uint64_t micros, bool with_date);
// The record as the file holds it, with its meaning added.
nlohmann::json ExchangeJson(const hwtrace::Exchange &x, const hwtrace::UserPages &pages);
// Exchanges that the spy's read-only guard kept from the board.
size_t GuardedCount(const hwtrace::Trace &trace);

// Each adds its subcommand to `trace`.
void AddTraceShowCommand(CLI::App *trace, Context &context);
void AddTraceDiffCommand(CLI::App *trace, Context &context);
void AddTraceReplayCommand(CLI::App *trace, Context &context);

}  // namespace klia
