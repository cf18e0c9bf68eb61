// How a child process ended: the same on every system, from the fields that each system's
// RunChild fills in (platform/posix/process.cpp, platform/windows/process.cpp).
#include <csignal>

#include "platform/processes.h"

namespace klia {
// On Windows no signal ends a child (`signal` stays 0): only its exit status says Ctrl-C.
bool ChildEnd::Interrupted() const { return (exited && status == kExitInterrupted) || (!exited && signal == SIGINT); }

}  // namespace klia
