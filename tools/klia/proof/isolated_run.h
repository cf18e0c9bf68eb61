// The library under test and the commands run under a replay, run where the system keeps them
// from changing the board: the environment they keep, and klia probe run again isolated.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shell/app.h"

namespace klia {

// What a run isolated keeps of klia's environment: who and where it runs and how it speaks, the
// board's, the library's and the spy's settings, a sanitizer's options, the loader's library
// path, and its preload list only when `keep_preload` (klia set it: the spy of a replay).
// Anything else (LD_AUDIT, an inherited LD_PRELOAD, the shell's variables, TMPDIR) stays
// outside.
std::vector<std::pair<std::string, std::string>> IsolatedEnvironment(bool keep_preload);

// Creates a new, empty file in the temporary folder, readable by its owner only, named
// `prefix`-PID-RANDOM.jsonl, for a trace klia asks for (`what` names it in the error). Made here,
// exclusively, so that nobody can put a file or a link of their own in its place before it is
// written. Throws UsageError when none can be made.
std::string NewTemporaryTrace(const std::string &prefix, const std::string &what);

// For klia probe: when this process is not isolated yet, runs the same klia command again
// isolated, every file system read-only to it but for the traces the spy in front of the library
// and the virtual board write (each only when it is a trace, as the spy would open it), and
// returns its exit status (a signal that ended it ends this process the same way); -1 when this
// process is isolated already and the probe is to run here. The virtual board always keeps its
// own trace there (a temporary one when none is asked for), from which the isolated probe tells
// what reached the board around the spy.
// Throws SpyNotPinned when the system cannot isolate it (--no-isolation runs it as before).
int RunProbeIsolated(const Context &context);

}  // namespace klia
