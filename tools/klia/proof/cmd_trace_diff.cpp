// klia trace diff: two traces compared exchange by exchange, and where they part.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

struct Comparison {
  size_t same_prefix = 0;  // exchanges equal from the start
  size_t same_suffix = 0;  // exchanges equal from the end, not overlapping the prefix
  bool equal = false;
};

// Compare walks forward from the start while SameExchange holds, then backward from both ends. For
// example, A = x y z and B = x w z give a prefix of 1 and a suffix of 1, leaving one differing
// exchange in each trace.
Comparison Compare(const Trace &a, const Trace &b) {
  Comparison c;
  const size_t na = a.exchanges.size();
  const size_t nb = b.exchanges.size();
  while (c.same_prefix < na && c.same_prefix < nb &&
         hwtrace::SameExchange(a.exchanges[c.same_prefix], b.exchanges[c.same_prefix])) {
    ++c.same_prefix;
  }
  // Equality is decided before the suffix loop. When the traces are equal, both suffix bounds are
  // already 0, so same_suffix stays 0.
  c.equal = c.same_prefix == na && na == nb;
  // Bounding by what is left after the prefix keeps the suffix from reusing prefix exchanges. With
  // A = x x and B = x x x, the prefix is 2 and the suffix bound is min(0, 1) = 0, so A's middle is
  // 0 and B's is 1.
  while (c.same_suffix < na - c.same_prefix && c.same_suffix < nb - c.same_prefix &&
         hwtrace::SameExchange(a.exchanges[na - 1 - c.same_suffix], b.exchanges[nb - 1 - c.same_suffix])) {
    ++c.same_suffix;
  }
  return c;
}

// Each key joins the name with the command code, so one name under two codes counts as two rows.
// The pair holds the count in A first and in B second, and the map keeps the keys in string order.
std::map<std::string, std::pair<size_t, size_t>> CommandCounts(const Trace &a, const Trace &b) {
  std::map<std::string, std::pair<size_t, size_t>> counts;
  for (const Exchange &x : a.exchanges)
    ++counts[hwtrace::CommandName(x) + " [" + std::to_string(x.command) + "]"].first;
  for (const Exchange &x : b.exchanges)
    ++counts[hwtrace::CommandName(x) + " [" + std::to_string(x.command) + "]"].second;
  return counts;
}

// Returns kExitOk when the traces are equal and kExitDiffer otherwise. If either file fails to
// read, it returns whatever Unreadable returns instead, and when A fails, B is not read.
int DiffTraces(const Context &context, const std::string &path_a, const std::string &path_b) {
  Trace a, b;
  try {
    a = hwtrace::ReadTraceFile(path_a);
    b = hwtrace::ReadTraceFile(path_b);
  } catch (const hwtrace::TraceError &e) {
    return Unreadable(context, e.what());
  }
  // A trace read with a warning is still compared; its warning comes out as a notice first,
  // prefixed with its path.
  for (const auto &[path, t] : {std::pair{path_a, &a}, std::pair{path_b, &b}}) {
    if (!t->warning.empty()) Notice(path + ": " + t->warning);
  }
  const Comparison c = Compare(a, b);
  const size_t na = a.exchanges.size();
  const size_t nb = b.exchanges.size();
  const size_t k = c.same_prefix;
  // These are the exchanges of each trace between the common prefix and the common suffix, which
  // cannot overlap, so neither subtraction goes below zero.
  const size_t a_middle = na - k - c.same_suffix;
  const size_t b_middle = nb - k - c.same_suffix;

  if (context.json) {
    json result = {{"a", path_a},
                   {"b", path_b},
                   {"equal", c.equal},
                   {"a_exchanges", na},
                   {"b_exchanges", nb},
                   {"a_guarded", GuardedCount(a)},
                   {"b_guarded", GuardedCount(b)}};
    if (!c.equal) {
      // Each trace learns pages only from its own identical prefix, so its first differing
      // exchange is described with what that trace had shown up to that point.
      hwtrace::UserPages pages_a, pages_b;
      for (size_t i = 0; i < k; ++i) {
        pages_a.Learn(a.exchanges[i]);
        pages_b.Learn(b.exchanges[i]);
      }
      // Exchanges are numbered from 1 here. A trace that ends at k gets null on its side and no
      // "differences" entry.
      json first = {{"exchange", k + 1}};
      first["a"] = k < na ? ExchangeJson(a.exchanges[k], pages_a) : json(nullptr);
      first["b"] = k < nb ? ExchangeJson(b.exchanges[k], pages_b) : json(nullptr);
      if (k < na && k < nb) first["differences"] = hwtrace::Differences(a.exchanges[k], b.exchanges[k]);
      result["first_difference"] = first;
      result["same_prefix"] = k;
      result["same_suffix"] = c.same_suffix;
      result["a_only"] = a_middle;
      result["b_only"] = b_middle;
      json commands = json::array();
      // Only commands sent a different number of times in A and B are listed.
      for (const auto &[name, count] : CommandCounts(a, b)) {
        if (count.first != count.second)
          commands.push_back({{"command", name}, {"a", count.first}, {"b", count.second}});
      }
      result["command_counts"] = commands;
    }
    PrintJson(result);
    return c.equal ? kExitOk : kExitDiffer;
  }

  if (c.equal) {
    const size_t guarded = GuardedCount(a);
    PrintText("the traces hold the same " + std::to_string(na) + " exchange(s)" +
              (guarded != 0
                   ? ", " + std::to_string(guarded) + " of them kept from the board by the spy's read-only guard"
                   : std::string()) +
              " (times, process ids and withheld bytes aside)\n");
    return kExitOk;
  }
  std::string text = "the traces differ at exchange " + std::to_string(k + 1) + ":\n";
  if (k < na && k < nb) {
    text += "  " + hwtrace::Differences(a.exchanges[k], b.exchanges[k]) + "\n";
  } else if (k >= na) {
    text += "  " + path_a + " ends there; " + path_b + " goes on\n";
  } else {
    text += "  " + path_b + " ends there; " + path_a + " goes on\n";
  }
  // The context window starts up to kContext exchanges before the difference, clamped at 0 so a
  // difference near the start shows fewer lines.
  const size_t before = k > kContext ? k - kContext : 0;
  text += "\nbefore it, the same in both:\n";
  text += k == 0 ? "  (nothing: the traces differ from the first exchange)\n"
                 : hwtrace::ExchangeLines(a, before, k, "=", /*with_file_line=*/true);
  text += "\nfrom there, A (" + path_a + "):\n";
  text +=
      k < na ? hwtrace::ExchangeLines(a, k, k + kContext + 1, "A", /*with_file_line=*/true) : "  (no more exchanges)\n";
  text += "from there, B (" + path_b + "):\n";
  text +=
      k < nb ? hwtrace::ExchangeLines(b, k, k + kContext + 1, "B", /*with_file_line=*/true) : "  (no more exchanges)\n";

  text += "\nsummary: A has " + std::to_string(na) + " exchange(s), B " + std::to_string(nb) + "; the first " +
          std::to_string(k) + " are the same";
  // The shared suffix is mentioned only when it is non-empty.
  if (c.same_suffix != 0) text += ", and so are the last " + std::to_string(c.same_suffix);
  text += "; between them A has " + std::to_string(a_middle) + " and B " + std::to_string(b_middle) + "\n";
  std::string counts;
  for (const auto &[name, count] : CommandCounts(a, b)) {
    if (count.first != count.second) {
      counts += "  " + name + ": A " + std::to_string(count.first) + ", B " + std::to_string(count.second) + "\n";
    }
  }
  if (!counts.empty()) text += "commands sent a different number of times:\n" + counts;
  const size_t guarded_a = GuardedCount(a), guarded_b = GuardedCount(b);
  if (guarded_a != 0 || guarded_b != 0) {
    text += "kept from the board by the spy's read-only guard: A " + std::to_string(guarded_a) + ", B " +
            std::to_string(guarded_b) + " exchange(s)\n";
  }
  PrintText(text);
  return kExitDiffer;
}

}  // namespace

// The paths live in a shared_ptr that both lambdas capture, so they outlive this function.
// expected(2) makes indices 0 and 1 valid when the deferred run reads them.
void AddTraceDiffCommand(CLI::App *trace, Context &context) {
  auto diff_paths = std::make_shared<std::vector<std::string>>();
  CLI::App *diff = trace->add_subcommand(
      "diff",
      "Compare two traces exchange by exchange (times, process ids, withheld bytes aside); exit 0 equal, 1 "
      "different, 2 unreadable");
  diff->add_option("files", *diff_paths, "trace A and trace B")->required()->expected(2);
  diff->callback([&context, diff_paths] {
    // The callback only stores the work in context.run; the comparison happens when the caller
    // invokes it.
    context.run = [&context, diff_paths] { return DiffTraces(context, (*diff_paths)[0], (*diff_paths)[1]); };
  });
}

}  // namespace klia
