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

// For klia probe: when this process is not isolated yet, runs the same klia command again
// isolated, every file system read-only to it but for the traces the spy in front of the library
// and the virtual board write (each only when it is a trace, as the spy would open it), and returns its exit status (a signal that ended it ends this process the same way);
// -1 when this process is isolated already and the probe is to run here.
// Throws SpyNotPinned when the system cannot isolate it (--no-isolation runs it as before).
int RunProbeIsolated(const Context &context);

}  // namespace klia
