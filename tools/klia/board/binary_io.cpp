/*
 * Reads and writes whole byte buffers for files and the standard streams, reporting failures with
 * the path or stream named. Reads go through ReadAll, which stops once the data exceeds a limit;
 * file writes check both the write and the close.
 */
#include "board/binary_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/terminal.h"
#include "shell/errors.h"
#include "shell/output.h"

namespace klia {
namespace {

std::vector<uint8_t> ReadAll(std::FILE *file, size_t limit, const std::string &what) {
  std::vector<uint8_t> data;
  uint8_t buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    data.insert(data.end(), buffer, buffer + got);
    // The limit is checked after each chunk, so a buffer of exactly `limit` bytes is accepted and
    // the data grows at most one chunk past it before the throw.
    if (data.size() > limit) throw UsageError(what + " holds more than " + std::to_string(limit) + " bytes");
  }
  // fread returns 0 both at end of file and on error, so ferror tells the two apart.
  if (std::ferror(file)) throw UsageError("cannot read " + what);
  return data;
}

}  // namespace

std::vector<uint8_t> ReadFileBytes(const std::string &path, size_t limit) {
  std::FILE *file = OpenNotInherited(path, "rb");
  if (file == nullptr) throw UsageError("cannot open " + path + " for reading: " + std::strerror(errno));
  // The file is closed on the normal path and before any exception is rethrown.
  try {
    std::vector<uint8_t> data = ReadAll(file, limit, path);
    std::fclose(file);
    return data;
  } catch (...) {
    std::fclose(file);
    throw;
  }
}

std::vector<uint8_t> ReadStandardInput(size_t limit) {
  UseBinaryMode(stdin);
  return ReadAll(stdin, limit, "standard input");
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &data) {
  std::FILE *file = OpenNotInherited(path, "wb");
  if (file == nullptr) throw UsageError("cannot open " + path + " for writing: " + std::strerror(errno));
  const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  // errno is saved straight after fwrite because fclose may change it; the message uses fwrite's
  // errno if the write fell short, and otherwise fclose's.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    throw Failure("output", "cannot write " + path + ": " + std::strerror(written ? errno : write_errno));
  }
}

void WriteStandardOutput(const std::vector<uint8_t> &data) {
  // Anything already buffered on stdout is flushed first, so it comes before these bytes.
  std::fflush(stdout);
  std::FILE *out = OwnStandardOutput();
  UseBinaryMode(out);
  std::fwrite(data.data(), 1, data.size(), out);
  std::fflush(out);
}

}  // namespace klia
