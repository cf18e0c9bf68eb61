// A library that ends its process while it is being loaded, as MVIAHLP_TEST_END says: "exit"
// (status 3), "abort" or "crash" (SIGSEGV); with MVIAHLP_TEST_SAY_LATIN1 it first writes a line
// in Latin-1 on standard error, as an old library writes in its code page; with
// MVIAHLP_TEST_PRINT it prints two lines on standard output; with MVIAHLP_TEST_LEAVE_BEHIND it
// leaves a process behind that holds klia's door (HWLINK_DOOR) open until klia closes its own
// end; and it is otherwise a proper library.
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

namespace {

struct EndsAtLoad {
  EndsAtLoad() {
    const char *how = std::getenv("MVIAHLP_TEST_END");
    // With MVIAHLP_TEST_PRINT it prints on standard output, as a chatty old library does.
    if (std::getenv("MVIAHLP_TEST_PRINT") != nullptr) {
      std::printf("a library's own line on standard output\n");
      constexpr char kRaw[] = "a line written on descriptor 1\n";
      [[maybe_unused]] const ssize_t written = write(1, kRaw, sizeof kRaw - 1);
    }
    if (const char *door = std::getenv("HWLINK_DOOR"); door != nullptr && std::getenv("MVIAHLP_TEST_LEAVE_BEHIND")) {
      if (fork() == 0) {
        // Holds every descriptor it inherited, the door's two ends among them, reads nothing
        // of the door, and goes when klia's end of it closes.
        for (int fd : {0, 1, 2}) close(fd);
        pollfd door_read{std::atoi(door), 0, 0};
        while (poll(&door_read, 1, -1) == 0 || (door_read.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {}
        _exit(0);
      }
    }
    if (how == nullptr) return;
    if (std::getenv("MVIAHLP_TEST_SAY_LATIN1") != nullptr) {
      constexpr char kLine[] = "caf\xe9 d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\n";
      [[maybe_unused]] const ssize_t written = write(2, kLine, sizeof kLine - 1);
    }
    if (std::strcmp(how, "exit") == 0) _exit(3);
    if (std::strcmp(how, "abort") == 0) std::abort();
    if (std::strcmp(how, "crash") == 0) std::raise(SIGSEGV);
  }
} ends_at_load;

}  // namespace
