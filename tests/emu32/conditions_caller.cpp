// A native caller of the face that makes, once each, the calls the altered DLLs of broken/ spoil
// (KLIAGetInfo above all, into a buffer of exactly the record's size), on a fresh virtual board.
// It exits 0 when every call returned; a breach ends it through the face, naming the function.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mviahlp.h"
#include "vboard.h"

int main() {
  VBoardGeometry geometry{};
  VBoardMakeGeometry(7, 20, 4, 256, &geometry);
  if (!VBoardCreate(&geometry)) {
    std::fprintf(stderr, "no virtual board\n");
    return 2;
  }
  if ((KLIADriverPresent() & 0xFF) != 1) {
    std::fprintf(stderr, "KLIADriverPresent failed\n");
    return 1;
  }
  std::vector<uint8_t> info(KLIA_INFO_RECORD_SIZE);
  std::vector<uint8_t> data(600);
  uint16_t done = 0;
  const bool passed = (KLIAGetInfo(info.data()) & 0xFF) == 1 && info[0] == 0x0A &&
                      (KLIAReadDataEx(KLIA_AREA_DATA, data.data(), 100, 600, &done) & 0xFF) == 1 && done == 600;
  KLIAFlush();
  std::printf("%s\n", passed ? "every call returned and kept the contract" : "a call failed");
  return passed ? 0 : 1;
}
