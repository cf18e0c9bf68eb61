// klia compare's judgement of two sessions exchange by exchange, and its report.
#include "proof/compare_report.h"

#include <algorithm>

#include "trace_decode.h"

namespace klia {

using hwtrace::Exchange;
using hwtrace::Trace;

namespace {

constexpr size_t kContext = 3;  // exchanges shown on each side of the first difference
// Command 28 with no parameters is the request Judge treats as a clock read: when only its answer
// differs, with result and status still alike, it is counted in clock_moved rather than among the
// answers that differ.
constexpr uint8_t kClockCommand = 28;

}  // namespace

// Walks both traces in step over their common length and stops at the first request that differs,
// so answers are weighed only for requests that match. For example, traces of 4 and 6 exchanges
// whose first 4 requests match give at = 4 and same false. Two traces of 5 that are alike except
// for a non-clock answer at index 2 give at = 5, answers_differ = 1, first_answer = 2 and same
// true.
Verdict Judge(const Trace &a, const Trace &b) {
  Verdict v;
  const size_t n = std::min(a.exchanges.size(), b.exchanges.size());
  for (; v.at < n; ++v.at) {
    const Exchange &x = a.exchanges[v.at];
    const Exchange &y = b.exchanges[v.at];
    // The break leaves at on the differing request; without one, at ends at the shorter length.
    if (!hwtrace::SameRequest(x, y)) break;
    if (hwtrace::SameAnswer(x, y)) continue;
    if (x.command == kClockCommand && x.param_length == 0 && x.result == y.result && x.status == y.status) {
      ++v.clock_moved;
    } else if (v.answers_differ++ == 0) {
      v.first_answer = v.at;
    }
  }
  // Matching requests up to n is not enough: both traces must also end there.
  v.same = v.at == a.exchanges.size() && v.at == b.exchanges.size();
  return v;
}

std::string DescribeAt(const Trace &t, size_t k) {
  hwtrace::UserPages pages;
  // Only the exchanges before k teach page names, so k must be below the trace's size, and the
  // cost grows with k.
  for (size_t i = 0; i < k; ++i) pages.Learn(t.exchanges[i]);
  return hwtrace::Describe(t.exchanges[k], pages);
}

std::string CompareReport(const ComparedRuns &runs, const Trace &a, const Trace &b, const Verdict &v) {
  std::string text = "old library: " + runs.old_library + " (" + std::to_string(a.exchanges.size()) +
                     " exchanges, trace " + runs.old_trace + ")\n" + "new library: " + runs.new_library + " (" +
                     std::to_string(b.exchanges.size()) + " exchanges, trace " + runs.new_trace + ")\n";
  std::string notes;
  if (v.answers_differ != 0) {
    // first_answer counts from 0, while the report counts exchanges from 1.
    const size_t j = v.first_answer;
    notes += "the board answered " + std::to_string(v.answers_differ) +
             " of the same requests differently, first at exchange " + std::to_string(j + 1) + " (" +
             hwtrace::Differences(a.exchanges[j], b.exchanges[j]) +
             "): it changed between the runs (was it in use?); run the comparison again while nobody uses it\n";
  }
  if (v.clock_moved != 0) notes += "(the board's clock moved on between the runs: its answer is set aside)\n";
  if (!runs.tried.empty()) {
    text += "NOT clean: asked only to read, a library tried to change the board:\n";
    for (const std::string &line : runs.tried) text += "  " + line + "\n";
  }
  // The wording changes when a library tried to change the board, since the traces then show only
  // what passed the spy.
  if (v.same) {
    return text + (runs.tried.empty() ? "the same: both" : "through the spy, both") + " libraries sent the same " +
           std::to_string(a.exchanges.size()) + " requests" +
           (v.answers_differ == 0 ? " and the board answered them alike\n" : "\n") + notes;
  }
  const size_t k = v.at;
  text += "they differ at exchange " + std::to_string(k + 1) + ":\n";
  // Otherwise at least one trace ended at k, because Judge stops short of n only on a request that
  // differs.
  if (k < a.exchanges.size() && k < b.exchanges.size()) {
    text += "  old sent: " + DescribeAt(a, k) + "\n";
    text += "  new sent: " + DescribeAt(b, k) + "\n";
    text += "  " + hwtrace::Differences(a.exchanges[k], b.exchanges[k]) + "\n";
  } else if (k >= a.exchanges.size()) {
    text += "  the old library's session ends there; the new one goes on\n";
  } else {
    text += "  the new library's session ends there; the old one goes on\n";
  }
  text += "\nbefore it, the same in both:\n";
  // Shows up to kContext exchanges before k: k = 5 starts at index 2, and k = 2 starts at 0.
  text += k == 0 ? "  (nothing: the sessions differ from the first exchange)\n"
                 : hwtrace::ExchangeLines(a, k > kContext ? k - kContext : 0, k, "=", /*with_file_line=*/false);
  text += "from there, old:\n" + (k < a.exchanges.size()
                                      ? hwtrace::ExchangeLines(a, k, k + kContext + 1, "O", /*with_file_line=*/false)
                                      : "  (no more)\n");
  text += "from there, new:\n" + (k < b.exchanges.size()
                                      ? hwtrace::ExchangeLines(b, k, k + kContext + 1, "N", /*with_file_line=*/false)
                                      : "  (no more)\n");
  // Once the requests differ, the board's differing answers are offered as a possible cause,
  // placed ahead of the notes.
  if (v.answers_differ != 0)
    notes = "the difference may follow from the board's answer rather than the libraries: " + notes;
  return text + notes;
}

}  // namespace klia
