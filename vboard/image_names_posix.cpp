// The POSIX half of image_names.h: this process, and whether another one still runs.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "image_names.h"

namespace vboard {

unsigned long ThisProcess() { return static_cast<unsigned long>(::getpid()); }

bool ProcessAlive(unsigned long process) { return ::kill(static_cast<pid_t>(process), 0) == 0 || errno == EPERM; }

}  // namespace vboard
