// A library that ends its process while it is being loaded, as MVIAHLP_TEST_END says: "exit"
// (status 3), "abort" or "crash" (SIGSEGV); with MVIAHLP_TEST_SAY_LATIN1 it first writes a line
// in Latin-1 on standard error, as an old library writes in its code page; with
// MVIAHLP_TEST_PRINT it prints two lines on standard output, and is otherwise a proper library.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
