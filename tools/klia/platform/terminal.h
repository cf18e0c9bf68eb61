// The terminal and the standard streams; signals that end the program.
// Each system's answer lies in platform/posix/ or platform/windows/; the build takes one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klia {

// Opens the null device on any of descriptors 0-2 that is closed, so that no file this process
// or a library it loads opens later is given a standard stream's number.
void ReserveStandardStreams();

bool IsTerminal(std::FILE *stream);

// Standard input or output carries bytes as they are: on a system whose C runtime turns line
// ends in text mode, the stream is switched to binary.
void UseBinaryMode(std::FILE *stream);

// std::fopen with `mode` ("rb", "wb"), for klia alone: where the system lets a file be opened
// so, the stream is not handed to programs klia starts. errno says why when it fails.
std::FILE *OpenNotInherited(const std::string &path, const char *mode);

// The permission bits of an open regular file that users other than its owner (its group, the
// rest) may read, as a chmod number (0644); nothing when they may not, or when the system keeps
// no such bits.
std::optional<unsigned> ModeOthersMayRead(std::FILE *file);

// Reads one line from standard input, a terminal, without echo, keeping at most `longest` of its
// bytes: `prompt` goes to the terminal first (even when standard error is sent elsewhere), and
// the echo comes back on every path, an interrupt (Ctrl-C, SIGTERM) included, which then ends
// klia as the signal would have. Returns false when the input ends before a line.
bool ReadWithoutEcho(const std::string &prompt, std::string &line, std::size_t longest);

// The signals that end klia with its work tidied up: Ctrl-C, a kill, and, where the system has
// one, a terminal that went away (SIGHUP). At most kMaxTidyEndingSignals of them.
inline constexpr std::size_t kMaxTidyEndingSignals = 3;
std::span<const int> TidyEndingSignals();
// Whether `signal` is the one of a terminal that went away (SIGHUP).
bool IsHangUpSignal(int signal);

// From now on, each signal that would end klia at once (a kill, a crash, Ctrl-C), and that klia
// was started with the default action for, first runs `last_words` and then ends klia as it
// would have. `last_words` runs in a signal handler: it may only write.
void RunBeforeEndingSignals(void (*last_words)());

// A file in the temporary folder, open for reading and writing, that no other program finds and
// that is gone however klia ends (never named where the system allows, else removed from its
// folder at once or when klia closes it). A descriptor, or -1.
int OpenUnnamedTemporaryFile();

// Descriptor 2 pointed at `file` (and, where the system keeps a standard error handle of its
// own, that handle too, so that a library whose C runtime starts later writes there as well).
// `own` is a copy of what descriptor 2 was (klia's own standard error, or -1 where no copy could
// be made) and `own_stream` a stream on it. When it cannot be done, `file` and the copy are
// closed and descriptor 2 is left as it was.
struct StandardErrorMoved {
  bool moved = false;
  int own = -1;
  std::FILE *own_stream = nullptr;
};
StandardErrorMoved MoveStandardErrorTo(int file);
// Descriptor 2 (and the system's handle) pointed back at `own`, from MoveStandardErrorTo.
void PutBackStandardError(int own);
// The same for descriptor 1: a copy of it made (`own`, with a stream), then descriptor 1 (and the
// system's standard output handle) pointed at `file`, which stays open either way.
StandardErrorMoved MoveStandardOutputTo(int file);
// Descriptor 1 (and the system's handle) pointed at `descriptor`.
void PointStandardOutputAt(int descriptor);

// Descriptor calls that may be made from a signal handler. ReadDescriptorAt reads at most `size`
// bytes at `offset` and returns how many (0 at the end, -1 on failure); WriteToDescriptor writes
// all of `size` bytes, or stops at the first failure.
long long ReadDescriptorAt(int descriptor, long long offset, char *buffer, unsigned size);
void WriteToDescriptor(int descriptor, const char *text, std::size_t size);
// Removes the file at `path`; may be called from a signal handler.
void RemoveFileFromSignalHandler(const char *path);

}  // namespace klia
