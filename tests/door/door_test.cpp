// klia's door: its messages, and a whole exchange through the door transport (loaded as an
// isolated library loads it) to a server with a transport of the test's own.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "door_protocol.h"
#include "door_server.h"

namespace {

using ::testing::HasSubstr;

TEST(DoorMessages, RequestAndAnswerHeadersComeBackAsTheyWent) {
  hwdoor::Request request;
  request.entry = hwdoor::kEntryTransferEx;
  request.command = 22;
  request.param_length = 6;
  request.out_length = 0x1234;
  request.in_length = 0x0201;
  request.has_status = true;
  request.status = 0xA5;
  request.aux = 0x5A;
  uint8_t header[hwdoor::kRequestHeaderSize];
  hwdoor::EncodeRequestHeader(request, header);
  const uint8_t expected[hwdoor::kRequestHeaderSize] = {1, 0xEA, 0x03, 22, 6, 0x34, 0x12, 0x01, 0x02, 1, 0xA5, 0x5A};
  EXPECT_EQ(0, std::memcmp(header, expected, sizeof header));
  hwdoor::Request back;
  ASSERT_EQ(hwdoor::DecodeRequestHeader(header, back), "");
  EXPECT_EQ(back.entry, request.entry);
  EXPECT_EQ(back.out_length, request.out_length);
  EXPECT_EQ(back.in_length, request.in_length);
  EXPECT_TRUE(back.has_status);
  EXPECT_FALSE(back.has_aux);
  EXPECT_EQ(back.BodySize(), 6u + 0x1234 + 0x0201);

  const hwdoor::Answer answer{0xDEADBEEF, 7, 9, 12};
  uint8_t answer_header[hwdoor::kAnswerHeaderSize];
  hwdoor::EncodeAnswerHeader(answer, answer_header);
  hwdoor::Answer answer_back;
  ASSERT_TRUE(hwdoor::DecodeAnswerHeader(answer_header, answer_back));
  EXPECT_EQ(answer_back.result, 0xDEADBEEFu);
  EXPECT_EQ(answer_back.status, 7);
  EXPECT_EQ(answer_back.aux, 9);
  EXPECT_EQ(answer_back.message_length, 12u);
  answer_header[0] = 2;
  EXPECT_FALSE(hwdoor::DecodeAnswerHeader(answer_header, answer_back));
}

TEST(DoorMessages, ARequestThisSideDoesNotTakeIsNamed) {
  const struct {
    size_t at;
    uint8_t value;
    const char *words;
  } cases[] = {
      {0, 2, "door version 2"},
      {1, 0xE9, "transport entry 1001"},
      {9, 0x80, "unknown flags"},
      {6, 0x01, "longer than HwTransfer carries"},  // entry 1000 with 256 bytes going out
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words);
    hwdoor::Request request;
    uint8_t header[hwdoor::kRequestHeaderSize];
    hwdoor::EncodeRequestHeader(request, header);
    header[c.at] = c.value;
    EXPECT_THAT(hwdoor::DecodeRequestHeader(header, request), HasSubstr(c.words));
  }
}

TEST(DoorMessages, TheDoorVariableNamesExactlyTwoEnds) {
  uint64_t read_end = 0, write_end = 0;
  ASSERT_TRUE(hwdoor::ParseDoorValue(hwdoor::DoorValue(3, 1234).c_str(), read_end, write_end));
  EXPECT_EQ(read_end, 3u);
  EXPECT_EQ(write_end, 1234u);
  for (const char *bad : {"", "3", "3;", ";4", "3;4;", "a;4", "3 ;4", "-3;4", "99999999999999999999;1"}) {
    EXPECT_FALSE(hwdoor::ParseDoorValue(bad, read_end, write_end)) << bad;
  }
  EXPECT_FALSE(hwdoor::ParseDoorValue(nullptr, read_end, write_end));
}

// A transport of the test's own behind the server: it records what reached it and answers.
struct Seen {
  uint16_t entry = 0;
  uint8_t command = 0;
  std::vector<uint8_t> param, out;
  bool status_given = false, aux_given = false;
  uint32_t calls = 0;
} g_seen;

uint32_t KLIA_CALL TestTransfer(uint8_t command, uint8_t param_length, const void *param, uint8_t out_length,
                                const void *out, uint8_t in_length, void *in, uint8_t *status, uint8_t *aux) {
  ++g_seen.calls;
  g_seen.entry = 1000;
  g_seen.command = command;
  g_seen.param.assign(static_cast<const uint8_t *>(param), static_cast<const uint8_t *>(param) + param_length);
  g_seen.out.assign(static_cast<const uint8_t *>(out), static_cast<const uint8_t *>(out) + out_length);
  g_seen.status_given = status != nullptr;
  g_seen.aux_given = aux != nullptr;
  if (command == 99) return 0;  // "no exchange": nothing written
  for (uint8_t i = 0; i < in_length; ++i) static_cast<uint8_t *>(in)[i] = static_cast<uint8_t>(0xC0 + i);
  if (status != nullptr) *status = 0;
  if (aux != nullptr) *aux = 0x42;
  return 1;
}

uint32_t KLIA_CALL TestTransferEx(uint8_t command, uint8_t param_length, const void *param, uint16_t out_length,
                                  const void *out, uint16_t in_length, void *in, uint8_t *status, uint8_t *aux) {
  ++g_seen.calls;
  g_seen.entry = 1002;
  g_seen.command = command;
  g_seen.param.assign(static_cast<const uint8_t *>(param), static_cast<const uint8_t *>(param) + param_length);
  g_seen.out.assign(static_cast<const uint8_t *>(out), static_cast<const uint8_t *>(out) + out_length);
  if (in_length != 0) std::memset(in, 0x77, in_length);
  if (status != nullptr) *status = 5;
  (void)aux;
  return 0x101;
}

using Transfer = uint32_t (*)(uint8_t, uint8_t, const void *, uint8_t, const void *, uint8_t, void *, uint8_t *,
                              uint8_t *);
using TransferEx = uint32_t (*)(uint8_t, uint8_t, const void *, uint16_t, const void *, uint16_t, void *, uint8_t *,
                                uint8_t *);

// One process is both sides here: the door transport is loaded with HWLINK_DOOR naming the
// test's pipe ends, and the server runs on a thread of its own.
TEST(Door, ACallGoesThroughTheDoorAndItsAnswerComesBack) {
  int to_server[2], to_client[2];
  ASSERT_EQ(pipe(to_server), 0);
  ASSERT_EQ(pipe(to_client), 0);
  setenv(hwdoor::kDoorVariable, hwdoor::DoorValue(to_client[0], to_server[1]).c_str(), 1);
  hwdoor::Served served;
  // What the server's transport says reaches the caller's standard error, once.
  std::string said = "the transport's line\n";
  std::thread server([&] {
    served = hwdoor::Serve(to_server[0], to_client[1], {TestTransfer, TestTransferEx}, [&said](bool) {
      std::string text;
      text.swap(said);
      return text;
    });
  });
  void *door = dlopen(HWLINK_DOOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(door, nullptr) << dlerror();
  auto transfer = reinterpret_cast<Transfer>(dlsym(door, "HwTransfer"));
  auto transfer_ex = reinterpret_cast<TransferEx>(dlsym(door, "HwTransferEx"));
  ASSERT_NE(transfer, nullptr);
  ASSERT_NE(transfer_ex, nullptr);

  // HwTransfer: parameters and data out reach the transport; its answer reaches the caller.
  const uint8_t param[3] = {1, 2, 3};
  const uint8_t out[2] = {0xAA, 0xBB};
  uint8_t in[4] = {};
  uint8_t status = 0xFF, aux = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(transfer(16, sizeof param, param, sizeof out, out, sizeof in, in, &status, &aux), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the transport's line\n");
  EXPECT_EQ(g_seen.entry, 1000);
  EXPECT_EQ(g_seen.command, 16);
  EXPECT_EQ(g_seen.param, std::vector<uint8_t>(param, param + 3));
  EXPECT_EQ(g_seen.out, std::vector<uint8_t>(out, out + 2));
  EXPECT_EQ(std::vector<uint8_t>(in, in + 4), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(aux, 0x42);

  // "No exchange": the caller's status, aux byte and buffer stay as they were; a missing aux
  // address stays missing on the other side.
  uint8_t untouched[2] = {0x11, 0x22};
  status = 0x33;
  EXPECT_EQ(transfer(99, 0, nullptr, 0, nullptr, sizeof untouched, untouched, &status, nullptr), 0u);
  EXPECT_FALSE(g_seen.aux_given);
  EXPECT_TRUE(g_seen.status_given);
  EXPECT_EQ(status, 0x33);
  EXPECT_EQ(untouched[0], 0x11);
  EXPECT_EQ(untouched[1], 0x22);

  // HwTransferEx with 16-bit lengths.
  std::vector<uint8_t> big_out(1000, 0x5C), big_in(3000, 0);
  EXPECT_EQ(transfer_ex(22, 0, nullptr, 1000, big_out.data(), 3000, big_in.data(), &status, &aux), 0x101u);
  EXPECT_EQ(g_seen.entry, 1002);
  EXPECT_EQ(g_seen.out, big_out);
  EXPECT_EQ(big_in, std::vector<uint8_t>(3000, 0x77));
  EXPECT_EQ(status, 5);

  // A call the spy in front of the door kept from the board goes to klia to be recorded, marked
  // as kept; nothing of klia's answer reaches the caller's buffers.
  using Kept = uint32_t (*)(uint16_t, uint8_t, uint8_t, const void *, uint16_t, const void *, uint16_t, const void *,
                            const uint8_t *, const uint8_t *);
  auto kept = reinterpret_cast<Kept>(dlsym(door, "HwDoorKept"));
  ASSERT_NE(kept, nullptr);
  const uint8_t kept_in[2] = {0x11, 0x22};
  const uint8_t kept_status = 0x33;
  kept(1000, 17, sizeof param, param, sizeof out, out, sizeof kept_in, kept_in, &kept_status, nullptr);
  EXPECT_EQ(g_seen.command, 17);
  EXPECT_EQ(g_seen.out, std::vector<uint8_t>(out, out + 2));
  EXPECT_EQ(kept_in[0], 0x11);
  EXPECT_EQ(kept_status, 0x33);
  // An entry the door does not know goes nowhere.
  const uint32_t calls_before = g_seen.calls;
  EXPECT_EQ(kept(1001, 17, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(g_seen.calls, calls_before);

  // klia closes its end: every call after it answers "no exchange".
  close(to_server[1]);  // the server sees the end of its requests
  server.join();
  EXPECT_EQ(served.calls, 4u);
  EXPECT_EQ(served.kept_by_its_spy, 1u);
  EXPECT_EQ(served.refused, "");
  close(to_client[1]);
  close(to_server[0]);
  testing::internal::CaptureStderr();
  status = 0x33;
  EXPECT_EQ(transfer(16, 0, nullptr, 0, nullptr, 0, nullptr, &status, &aux), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("hwlink door: no exchange: klia's door closed"));
  EXPECT_EQ(status, 0x33);
  close(to_client[0]);
}

// What the isolated side sends is checked before anything reaches the transport.
TEST(Door, AMalformedRequestEndsTheServiceBeforeTheTransport) {
  const struct {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *refused;
  } cases[] = {
      {"another version", {9, 0xE8, 0x03, 16, 0, 0, 0, 51, 0, 1, 0, 0}, "door version 9"},
      {"a header cut short", {1, 0xE8, 0x03}, "cut short"},
      {"a body cut short", {1, 0xEA, 0x03, 22, 6, 0, 0, 0, 0, 0, 0, 0, 1, 2}, "cut short"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int to_server[2], to_client[2];
    ASSERT_EQ(pipe(to_server), 0);
    ASSERT_EQ(pipe(to_client), 0);
    ASSERT_EQ(write(to_server[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(to_server[1]);
    g_seen.calls = 0;
    const hwdoor::Served served = hwdoor::Serve(to_server[0], to_client[1], {TestTransfer, TestTransferEx});
    EXPECT_THAT(served.refused, HasSubstr(c.refused));
    EXPECT_EQ(served.calls, 0u);
    EXPECT_EQ(g_seen.calls, 0u);
    for (int fd : {to_server[0], to_client[0], to_client[1]}) close(fd);
  }
}

}  // namespace
