// The board trace format, its decoding and comparison, and the spy's settings: the parts
// that the spy, the virtual board and klia share, tested without a transport.
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spy_config.h"
#include "trace_decode.h"
#include "trace_format.h"

namespace {

using hwtrace::Block;
using hwtrace::Exchange;
using ::testing::HasSubstr;

const std::string kHeader =
    R"({"type":"header","format":"hwlink-trace","version":"1.0","writer":"w","source":"spy","pid":1,"start_us":5})"
    "\n";

// Builds a successful read-memory exchange (command 21 through kEntryTransferEx, result 1, status
// 0) whose fixed seq, pid and times let tests check that they come back from a written trace.
Exchange ReadMemory(uint16_t page, std::vector<uint8_t> answer) {
  Exchange x;
  x.seq = 7;
  x.pid = 4711;
  x.start_us = 1765375200123456;
  x.duration_us = 42;
  x.entry = hwtrace::kEntryTransferEx;
  x.command = 21;
  // Page low byte, page high byte, two zero offset bytes, then the answer's length low and high:
  // page 0x0108 with a 4-byte answer gives 08 01 00 00 04 00, which the decoder reads as "page
  // 264, offset 0, 4 bytes".
  const uint8_t block[6] = {static_cast<uint8_t>(page),          static_cast<uint8_t>(page >> 8),         0, 0,
                            static_cast<uint8_t>(answer.size()), static_cast<uint8_t>(answer.size() >> 8)};
  x.param_length = 6;
  x.param = Block::Bytes(block, 6);
  // An empty block that is present, which is not the same as Block::Absent().
  x.out = Block::Bytes(nullptr, 0);
  // in_length and the length of the in block agree, as the parser requires of every block.
  x.in_length = static_cast<uint16_t>(answer.size());
  x.in = Block::Bytes(answer.data(), static_cast<uint32_t>(answer.size()));
  x.status = 0;
  x.aux = 0;
  x.result = 1;
  return x;
}

// The note mixes a quote, a backslash and a byte above 0x7F so that all three must survive JSON
// escaping; the high byte comes back as the two UTF-8 bytes of U+00E9, not as the byte written.
TEST(TraceFormat, AnExchangeReadsBackAsItWasWritten) {
  Exchange x = ReadMemory(0x0108, {0x00, 0xFF, 0x7F, 0x80});
  hwtrace::Note note{4711, 9, "a \"quoted\" path C:\\x and a byte \xE9", 0};
  const std::string text = kHeader + hwtrace::EncodeExchange(x) + hwtrace::EncodeNote(note);
  const hwtrace::Trace trace = hwtrace::ParseTrace(text);
  ASSERT_EQ(trace.exchanges.size(), 1u);
  const Exchange &y = trace.exchanges[0];
  // SameExchange passes here, and the lines below check the fields it does not compare, such as
  // seq and times, one by one.
  EXPECT_TRUE(hwtrace::SameExchange(x, y));
  EXPECT_EQ(y.seq, 7u);
  EXPECT_EQ(y.pid, 4711u);
  EXPECT_EQ(y.start_us, 1765375200123456u);
  EXPECT_EQ(y.duration_us, 42u);
  EXPECT_EQ(y.param.data, (std::vector<uint8_t>{0x08, 0x01, 0, 0, 4, 0}));
  EXPECT_EQ(y.line, 2u);
  ASSERT_EQ(trace.notes.size(), 1u);
  EXPECT_EQ(trace.notes[0].text, "a \"quoted\" path C:\\x and a byte \xC3\xA9");  // bytes above 0x7F as U+00XX
  EXPECT_TRUE(trace.warning.empty());
}

// A call the spy's guard kept from the board is marked; a record without the mark (every
// writer before the guard) reads as not guarded, and a mark that is not true/false is refused.
TEST(TraceFormat, TheGuardedMarkIsWrittenOnlyWhenSetAndReadBack) {
  Exchange x = ReadMemory(0x0108, {1, 2, 3, 4});
  // An unguarded record has no "guarded" key at all, so its text is that of a writer that knows
  // nothing of the guard.
  EXPECT_EQ(hwtrace::EncodeExchange(x).find("guarded"), std::string::npos);
  x.guarded = true;
  // Result must be 0: a guarded record that says it was answered is refused as "a guarded exchange
  // never reached the board".
  x.result = 0;
  const hwtrace::Trace trace = hwtrace::ParseTrace(kHeader + hwtrace::EncodeExchange(x));
  ASSERT_EQ(trace.exchanges.size(), 1u);
  EXPECT_TRUE(trace.exchanges[0].guarded);
  EXPECT_THAT(hwtrace::StatusWords(trace.exchanges[0]), HasSubstr("guarded: not sent to the board"));
  EXPECT_FALSE(hwtrace::ParseTrace(kHeader + hwtrace::EncodeExchange(ReadMemory(8, {1}))).exchanges[0].guarded);
  std::string bad = hwtrace::EncodeExchange(x);
  // 14 is the length of "guarded":true with its quotes; the replacement gives the mark a number
  // instead of a boolean.
  bad.replace(bad.find("\"guarded\":true"), 14, "\"guarded\":1");
  try {
    hwtrace::ParseTrace(kHeader + bad);
    // Reached only when ParseTrace returns instead of throwing TraceError.
    ADD_FAILURE() << "a guarded mark of 1 was read";
  } catch (const hwtrace::TraceError &e) {
    EXPECT_THAT(e.what(), HasSubstr("\"guarded\" is not true or false"));
  }
}

// A withheld block is written as {"redacted":N} and keeps its length N; an absent block and an
// unset status are both written as null and read back as not present.
TEST(TraceFormat, WithheldAndMissingBlocksKeepTheirLengths) {
  Exchange x;
  x.command = 17;
  x.out_length = 16;
  x.out = Block::Redacted(16);
  x.param = Block::Bytes(nullptr, 0);
  x.in_length = 0;
  x.in = Block::Absent();  // the call failed: nothing came in
  x.result = 0;
  const std::string line = hwtrace::EncodeExchange(x);
  EXPECT_THAT(line, HasSubstr(R"("out":{"redacted":16})"));
  EXPECT_THAT(line, HasSubstr(R"("in":null)"));
  EXPECT_THAT(line, HasSubstr(R"("status":null)"));
  const Exchange y = hwtrace::ParseTrace(kHeader + line).exchanges.at(0);
  EXPECT_TRUE(y.out.redacted());
  EXPECT_EQ(y.out.length, 16u);
  EXPECT_FALSE(y.in.present());
  EXPECT_FALSE(y.status.has_value());
}

// A call that the spy's guard kept from the board: marked in its record (and its writer's
// header); without the mark the record is the "no exchange" that the caller saw, which is
// what a reader of format 1.0 makes of it.
TEST(TraceFormat, AGuardedExchangeIsMarkedAndOtherwiseANoExchange) {
  Exchange x;
  x.command = 22;
  const uint8_t block[6] = {1, 0, 0, 0, 2, 0};
  x.entry = hwtrace::kEntryTransferEx;
  x.param_length = 6;
  x.param = Block::Bytes(block, 6);
  x.out_length = 2;
  x.out = Block::Bytes(block, 2);
  x.aux = 0;
  x.guarded = true;
  hwtrace::Header header;
  header.writer = "hwlink-spy test";
  header.source = "spy";
  header.guard = "read-only";
  const std::string line = hwtrace::EncodeExchange(x);
  EXPECT_THAT(line, HasSubstr(R"("result":0,"guarded":true})"));
  // The header carries the guard setting of its writer; a header written without one, like
  // kHeader, reads back with an empty guard.
  const hwtrace::Trace trace = hwtrace::ParseTrace(hwtrace::EncodeHeader(header) + line);
  EXPECT_THAT(hwtrace::EncodeHeader(header), HasSubstr(R"("version":"1.2")"));
  EXPECT_EQ(trace.headers.at(0).guard, "read-only");
  const Exchange &y = trace.exchanges.at(0);
  EXPECT_TRUE(y.guarded);
  EXPECT_TRUE(hwtrace::SameExchange(x, y));

  std::string unmarked = line;
  // 15 is the length of ,"guarded":true including the leading comma, so the rest of the record
  // stays valid JSON.
  unmarked.erase(unmarked.find(",\"guarded\":true"), 15);
  const Exchange z = hwtrace::ParseTrace(kHeader + unmarked).exchanges.at(0);
  EXPECT_FALSE(z.guarded);
  // Without the mark, result 0 and a null status read as a failed transport call.
  EXPECT_FALSE(z.succeeded());
  EXPECT_FALSE(z.status.has_value());
  // The request is identical, so only the answer side tells a guarded call from a failed one.
  EXPECT_TRUE(hwtrace::SameRequest(y, z));
  EXPECT_FALSE(hwtrace::SameAnswer(y, z));  // kept from the board is not the same as a failed transport
  EXPECT_THAT(hwtrace::Differences(y, z), HasSubstr("guarded (not sent to the board), came sent"));
  EXPECT_EQ(hwtrace::StatusWords(y),
            "guarded: not sent to the board (the spy lets only reads through), answered \"no exchange\"");
  EXPECT_EQ(hwtrace::EncodeExchange(z).find("guarded"), std::string::npos);  // unguarded records as before
  EXPECT_TRUE(hwtrace::ParseTrace(kHeader).headers.at(0).guard.empty());
}

// Every hostile input is refused with a message naming the line, never a crash.
TEST(TraceFormat, HostileInputIsRefusedWithTheLineAndTheReason) {
  // Each hostile case is one change to this valid encoded record, so the refusal it gets is due to
  // that change alone.
  const std::string good = hwtrace::EncodeExchange(ReadMemory(3, {1, 2}));
  auto with = [&good](const std::string &from, const std::string &to) {
    std::string line = good;
    const size_t at = line.find(from);
    // Names the pattern that no longer occurs in the encoded record, so a change in how records
    // are written shows up here and not as a puzzling refusal.
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  // Each case is a name for the failure message, the whole text given to ParseTrace, and a piece
  // the refusal's message must contain.
  const struct {
    const char *name;
    std::string text;
    const char *message;
  } cases[] = {
      {"empty file", "", "empty"},
      {"no header", good, "does not begin with a header"},
      {"binary garbage", std::string("\x00\xFF\x13\x37garbage\n", 12), "not a board trace"},
      {"another format",
       R"({"type":"header","format":"other","version":"1.0","writer":"w","source":"s","pid":1,"start_us":1})"
       "\n",
       "format is not hwlink-trace"},
      {"newer major version",
       R"({"type":"header","format":"hwlink-trace","version":"2.0","writer":"w","source":"s","pid":1,"start_us":1})"
       "\n",
       "newer than this reader knows"},
      {"version not a number",
       R"({"type":"header","format":"hwlink-trace","version":"one","writer":"w","source":"s","pid":1,"start_us":1})"
       "\n",
       "MAJOR.MINOR"},
      {"truncated line in the middle", kHeader + good.substr(0, 40) + "\n" + good, "line 2: not a JSON object"},
      {"string for a number", kHeader + with("\"command\":21", "\"command\":\"21\""),
       "\"command\" is not a whole number"},
      {"negative number", kHeader + with("\"seq\":7", "\"seq\":-7"), "\"seq\" is not a whole number"},
      {"fraction", kHeader + with("\"seq\":7", "\"seq\":7.5"), "\"seq\" is not a whole number"},
      {"huge number", kHeader + with("\"seq\":7", "\"seq\":123456789012345678901234567890"),
       "\"seq\" is not a whole number"},
      {"command above 255", kHeader + with("\"command\":21", "\"command\":256"), "more than 255"},
      {"unknown entry point", kHeader + with("\"entry\":1002", "\"entry\":1001"), "neither 1000 nor 1002"},
      {"8-bit entry with a 16-bit length",
       kHeader +
           with("\"entry\":1002,", "\"entry\":1000,").replace(good.find("\"in_length\":2"), 13, "\"in_length\":256"),
       "\"in_length\" is 256, more than 255"},
      {"hex shorter than its length", kHeader + with("\"in\":\"0102\"", "\"in\":\"01\""),
       "holds 1 bytes where its length says 2"},
      {"not hex", kHeader + with("\"in\":\"0102\"", "\"in\":\"01zz\""), "is not hex"},
      {"wrong redacted length", kHeader + with("\"in\":\"0102\"", "\"in\":{\"redacted\":3}"), "{\"redacted\":2}"},
      {"array for a block", kHeader + with("\"in\":\"0102\"", "\"in\":[1,2]"), "neither hex bytes"},
      {"missing field", kHeader + with(",\"aux\":0", ""), "\"aux\" is missing"},
      {"a JSON array line", kHeader + "[1,2,3]\n", "not a JSON object"},
      {"guarded not a boolean", kHeader + with("\"result\":1", "\"result\":0,\"guarded\":\"yes\""),
       "\"guarded\" is not true or false"},
      {"guarded and answered", kHeader + with("\"result\":1", "\"result\":1,\"guarded\":true"),
       "a guarded exchange never reached the board"},
      {"guard not a text",
       R"({"type":"header","format":"hwlink-trace","version":"1.1","writer":"w","source":"s","guard":1,"pid":1,"start_us":1})"
       "\n",
       "\"guard\" is not a text"},
      {"deeply nested", kHeader + std::string(100000, '[') + "\n", "not a JSON object"},
  };
  // Every case must throw TraceError; a normal return is a failure, and any other exception
  // escapes and fails the test.
  for (const auto &c : cases) {
    try {
      hwtrace::ParseTrace(c.text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const hwtrace::TraceError &e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
}

// The second record is cut to 50 characters without a newline; at the end of the text that is
// tolerated with a warning, while the same cut in the middle (the "truncated line in the middle"
// case) is refused.
TEST(TraceFormat, AnIncompleteLastRecordIsLeftOutWithAWarning) {
  const std::string whole = kHeader + hwtrace::EncodeExchange(ReadMemory(3, {1, 2}));
  const std::string cut = hwtrace::EncodeExchange(ReadMemory(4, {1, 2})).substr(0, 50);
  const hwtrace::Trace trace = hwtrace::ParseTrace(whole + cut);
  EXPECT_EQ(trace.exchanges.size(), 1u);
  EXPECT_THAT(trace.warning, HasSubstr("line 3 is an incomplete record"));
}

// Two header-led sessions follow one another in one text, with a record of an unknown type between
// them that is passed over without error.
TEST(TraceFormat, SessionsOfSeveralProcessesAndUnknownRecordTypesAreRead) {
  const std::string text = kHeader + hwtrace::EncodeExchange(ReadMemory(3, {1})) + "{\"type\":\"later\",\"x\":1}\n" +
                           kHeader + hwtrace::EncodeExchange(ReadMemory(4, {2}));
  const hwtrace::Trace trace = hwtrace::ParseTrace(text);
  EXPECT_EQ(trace.headers.size(), 2u);
  EXPECT_EQ(trace.exchanges.size(), 2u);
}

// Which blocks are withheld: logon and password blocks always; page data of pages that may
// hold user records, all pages from 8 on until an information block has been seen.
TEST(Redaction, SecretBlocksFollowTheUserPagesOfTheLastInformationBlock) {
  // SecretBlocks takes the command, the parameter length, the parameter block and the pages learnt
  // so far, and says whether the out and in blocks are withheld.
  hwtrace::UserPages pages;
  auto page_block = [](uint16_t page) {
    // One static buffer shared by all calls: each call overwrites it, which holds only because
    // every SecretBlocks call reads it before the next page_block call.
    static uint8_t block[6];
    block[0] = static_cast<uint8_t>(page);
    block[1] = static_cast<uint8_t>(page >> 8);
    return block;
  };
  // Commands 17 and 19 withhold their outgoing block without any parameters.
  EXPECT_TRUE(hwtrace::SecretBlocks(17, 0, nullptr, pages).out);
  EXPECT_TRUE(hwtrace::SecretBlocks(19, 0, nullptr, pages).out);
  EXPECT_FALSE(hwtrace::SecretBlocks(20, 2, page_block(0), pages).out);
  // Page 7 is below the user pages and page 8 is the first of them, so before any information
  // block pages 8 and up, even 60000, count as user pages.
  EXPECT_FALSE(hwtrace::SecretBlocks(21, 6, page_block(7), pages).in);
  EXPECT_TRUE(hwtrace::SecretBlocks(21, 6, page_block(8), pages).in);
  EXPECT_TRUE(hwtrace::SecretBlocks(22, 6, page_block(60000), pages).out);
  EXPECT_TRUE(hwtrace::SecretBlocks(21, 0, nullptr, pages).in);  // no page number: any page

  // 51 bytes is the length of an information block, the same length IsBoardRead accepts for
  // command 16.
  uint8_t info[51] = {};
  info[16] = 4;  // UserCount 4: users in pages 8-11
  // Command 16 with success teaches the count: users start at page 8, so user n lies on page 7 + n
  // and count 4 covers pages 8 to 11.
  pages.Learn(16, true, info, sizeof info);
  EXPECT_TRUE(hwtrace::SecretBlocks(21, 6, page_block(11), pages).in);
  EXPECT_FALSE(hwtrace::SecretBlocks(21, 6, page_block(12), pages).in);
  EXPECT_TRUE(hwtrace::SecretBlocks(22, 6, page_block(8), pages).out);
  // Page 11 is 7 + 4, so user 4; page 12 is past the last user, so 0.
  EXPECT_EQ(pages.UserOfPage(11), 4);
  EXPECT_EQ(pages.UserOfPage(12), 0);
  pages.Learn(16, false, info, sizeof info);  // a failed read teaches nothing
  // Page 12 stays readable after the failed read, so the count learnt from the earlier successful
  // read still holds.
  EXPECT_FALSE(hwtrace::SecretBlocks(21, 6, page_block(12), pages).in);
}

// seq, pid, start time and duration are left out of the comparison, so two runs of the same calls
// match.
TEST(Comparison, TimesAndProcessesAsideAndAWithheldBlockMatchesAnyOfItsLength) {
  Exchange a = ReadMemory(9, {1, 2, 3});
  Exchange b = a;
  b.seq = 99;
  b.pid = 1;
  b.start_us = 0;
  b.duration_us = 12345;
  EXPECT_TRUE(hwtrace::SameExchange(a, b));
  // A withheld answer matches any answer of the same length, here 3, and no answer of another
  // length.
  b.in = Block::Redacted(3);
  EXPECT_TRUE(hwtrace::SameExchange(a, b));
  b.in = Block::Redacted(2);
  EXPECT_FALSE(hwtrace::SameAnswer(a, b));
  b = a;
  b.in.data[2] = 4;
  EXPECT_TRUE(hwtrace::SameRequest(a, b));
  EXPECT_FALSE(hwtrace::SameAnswer(a, b));
  // Byte positions count from 0 and bytes are shown as two hex digits: the answer 01 02 03 against
  // 01 02 04 differs first at byte 2.
  EXPECT_THAT(hwtrace::Differences(a, b), HasSubstr("first at byte 2: 03, came 04"));
  b = a;
  b.param.data[0] = 10;
  EXPECT_FALSE(hwtrace::SameRequest(a, b));
  b = a;
  // The entry point is part of the request, so the same command and blocks through the other entry
  // do not match.
  b.entry = hwtrace::kEntryTransfer;
  EXPECT_FALSE(hwtrace::SameRequest(a, b));
}

TEST(Decoding, CommandsReadInTheBoardsTerms) {
  hwtrace::UserPages pages;
  uint8_t info[51] = {};
  // A user count of 32 covers pages 8 to 39, so page 264 lies past the users and is shown without
  // a user, while page 8 is user 1.
  info[16] = 32;
  pages.Learn(16, true, info, sizeof info);
  EXPECT_EQ(hwtrace::Describe(ReadMemory(0x0108, std::vector<uint8_t>(256)), pages),
            "read memory [21] page 264, offset 0, 256 bytes -> success");
  EXPECT_EQ(hwtrace::CommandWords(ReadMemory(8, {}), pages), "page 8 (user 1), offset 0, 0 bytes");

  Exchange clock;
  clock.command = 28;
  // Read as two-digit BCD pairs: seconds 05, minutes 30, hours 14, day 31, month 12, year 24,
  // which the decoder shows as 2024-12-31 14:30:05.
  const uint8_t block[6] = {0x05, 0x30, 0x14, 0x31, 0x12, 0x24};
  clock.param_length = 6;
  clock.param = Block::Bytes(block, 6);
  clock.result = 1;
  clock.status = 0;
  EXPECT_EQ(hwtrace::CommandName(clock), "set clock");
  EXPECT_EQ(hwtrace::CommandWords(clock, pages), "to 2024-12-31 14:30:05");

  Exchange login;
  login.command = 17;
  login.out_length = 16;
  login.result = 1;
  login.status = 0x60;
  // Status 0x60 is shown in decimal and hex with its meaning for a logon.
  EXPECT_EQ(hwtrace::StatusWords(login), "board status 96 (0x60): logon refused");
  // 0x100 has a low byte of 0, so the call counts as failed although the whole value is not 0.
  login.result = 0x100;  // only the low byte counts
  EXPECT_EQ(hwtrace::StatusWords(login), "no exchange (the transport call failed)");
}

// The spy's settings: the environment wins over the file beside the spy; the file's
// relative trace lies beside the file; wrong settings are named and left out.
TEST(SpySettings, EnvironmentWinsOverTheFileBesideTheSpy) {
  std::map<std::string, std::string> environment;
  // Stands in for the process environment: a name not in the map reads as unset, which
  // ResolveSettings receives as null.
  auto lookup = [&environment](const char *name) -> const char * {
    const auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  const std::string folder = "/opt/spy";

  // With no file and nothing set, the defaults: the default target, a trace named
  // hwlink-trace.jsonl beside the spy's folder, and secrets withheld.
  spy::Settings s = spy::ResolveSettings(lookup, nullptr, folder);
  EXPECT_EQ(s.target, spy::kDefaultTargetName);
  EXPECT_EQ(s.target_origin, "default");
  EXPECT_EQ(s.trace, spy::JoinPath(folder, "hwlink-trace.jsonl"));
  EXPECT_FALSE(s.keep_secrets);

  // Spaces around a name and value are trimmed, comment lines are skipped but still counted, and
  // bad lines are reported with their line number while the good ones still apply.
  const std::string file =
      "# site settings\n target = /srv/real/libhwlink32.so \ntrace=session.jsonl\nsecrets = keep\n"
      "colour = blue\nno equals sign\n";
  s = spy::ResolveSettings(lookup, &file, folder);
  EXPECT_EQ(s.target, "/srv/real/libhwlink32.so");
  EXPECT_EQ(s.target_origin, "hwlink-spy.conf");
  // A relative trace from the file is joined to the folder it was found in.
  EXPECT_EQ(s.trace, spy::JoinPath(folder, "session.jsonl"));
  EXPECT_TRUE(s.keep_secrets);
  ASSERT_EQ(s.problems.size(), 2u);
  EXPECT_THAT(s.problems[0], HasSubstr("line 5: unknown setting \"colour\""));
  EXPECT_THAT(s.problems[1], HasSubstr("line 6 is not \"setting = value\""));

  // Environment values replace the file's, and a trace from the environment is used as given,
  // without joining it to the folder.
  environment = {{"HWLINK_SPY_TARGET", "real.so"}, {"HWLINK_SPY_TRACE", "here.jsonl"}, {"HWLINK_SPY_SECRETS", "maybe"}};
  s = spy::ResolveSettings(lookup, &file, folder);
  EXPECT_EQ(s.target, "real.so");
  EXPECT_EQ(s.target_origin, "HWLINK_SPY_TARGET");
  EXPECT_EQ(s.trace, "here.jsonl");
  EXPECT_FALSE(s.keep_secrets);  // not "keep": withheld, and said
  EXPECT_THAT(s.problems.back(), HasSubstr("neither \"keep\" nor \"withhold\""));
}

// The guard: off unless asked for; on when the file or the environment asks for it, and
// nothing lowers what the file asks for; a value that is neither "read-only" nor "off" guards
// all the same, and says so.
TEST(SpySettings, TheGuardIsOnWhenAskedAndAMisspeltGuardStillGuards) {
  // Each case gives HWLINK_SPY_GUARD, the file text, whether the guard should end on, and whether
  // one problem should be reported.
  struct Case {
    const char *environment;  // HWLINK_SPY_GUARD, or null
    const char *file;         // hwlink-spy.conf
    bool read_only;
    bool problem;
  };
  // Worked cases: environment off with file read-only stays on and reports it; environment
  // read-only with file off is on without complaint; off in both is off; a misspelt value in
  // either place turns the guard on and reports it.
  for (const Case &c : {Case{nullptr, "", false, false}, Case{nullptr, "guard = read-only\n", true, false},
                        Case{"read-only", "", true, false}, Case{"off", "guard = read-only\n", true, true},
                        Case{"read-only", "guard = off\n", true, false}, Case{"off", "guard = off\n", false, false},
                        Case{"readonly", "", true, true}, Case{nullptr, "guard = yes please\n", true, true}}) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " / " + c.file);
    const std::string file = c.file;
    // The lookup answers only for HWLINK_SPY_GUARD, so every other setting keeps its default.
    const spy::Settings s = spy::ResolveSettings(
        [&c](const char *name) { return std::string(name) == "HWLINK_SPY_GUARD" ? c.environment : nullptr; }, &file,
        "/opt/spy");
    EXPECT_EQ(s.read_only, c.read_only);
    EXPECT_EQ(s.problems.size(), c.problem ? 1u : 0u);
    if (c.problem) {
      EXPECT_THAT(s.problems[0], HasSubstr("the guard is on (read-only)"));
    }
  }
}

// Settings files that someone wrote carelessly, or that someone wants to slip a write past
// the guard with: each keeps the guard on, names the file, the line and the cause, and says
// why the guard is on. Setting names are matched without regard to case, and a byte-order
// mark is not part of the first setting's name.
TEST(SpySettings, AFileTheSpyCannotReadWholeKeepsTheGuardOn) {
  // Each case gives HWLINK_SPY_GUARD, the file text, the problem expected ("" for none) and a
  // piece the guard reason must contain.
  const std::string path = spy::JoinPath("/opt/prog", "hwlink-spy.conf");
  struct Case {
    const char *name;
    const char *environment;  // HWLINK_SPY_GUARD, or null
    const char *file;         // null: the file exists and cannot be read
    const char *problem;      // "" when nothing is wrong
    const char *reason;       // in guard_reason
  };
  // Every case, clean or damaged, must end with the guard on, so a damaged file never loses a
  // guard it may have asked for.
  const Case cases[] = {
      {"capitalised", nullptr, "Guard = read-only\n", "", "guard = read-only in "},
      {"upper case", nullptr, "GUARD = read-only\n", "", "guard = read-only in "},
      {"byte-order mark", nullptr, "\xEF\xBB\xBFguard = read-only\r\n", "", "guard = read-only in "},
      // Lines ended by a CR alone (an old Mac editor): the guard line is not a comment's tail.
      {"CR line ends", nullptr, "# site settings\rguard = read-only\r", "", "guard = read-only in "},
      {"CR LF counted once", nullptr, "# a\r\n# b\r\nguard: read-only\r\n", " line 3 is not \"setting = value\"",
       " line 3 is not"},
      {"colon", nullptr, "guard: read-only\n", " line 1 is not \"setting = value\"", " line 1 is not"},
      {"read-only, then off", nullptr, "guard = read-only\nguard = off\n",
       " line 2: guard is set again (first on line 1)", " line 2: guard is set again"},
      {"off, then read-only", nullptr, "# site\nguard = off\n\nguard = read-only\n",
       " line 4: guard is set again (first on line 2)", " line 4: guard is set again"},
      {"unknown setting", nullptr, "target = /srv/real.so\ncolour = blue\n", " line 2: unknown setting \"colour\"",
       " line 2: unknown setting \"colour\""},
      {"guard without a value", nullptr, "guard =\n", " line 1: guard has no value", " line 1: guard has no value"},
      {"secrets misspelt", nullptr, "secrets = maybe\n", " line 1: secrets \"maybe\" is neither",
       "\"maybe\" is not known"},
      {"unreadable", nullptr, nullptr, " cannot be read (Permission denied)", " cannot be read: Permission denied"},
      {"environment off", "off", "guard = read-only\n", "HWLINK_SPY_GUARD=off does not lower the guard",
       "guard = read-only in "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    spy::ConfigFile config;
    config.path = path;
    // A null file text stands for a file that exists but could not be read; the error text is set
    // for every case and only the unreadable one expects it in the messages.
    config.state = c.file != nullptr ? spy::ConfigFile::State::kRead : spy::ConfigFile::State::kUnreadable;
    config.text = c.file != nullptr ? c.file : "";
    config.error = "Permission denied";
    const spy::Settings s = spy::ResolveSettings(
        [&c](const char *name) { return std::string(name) == "HWLINK_SPY_GUARD" ? c.environment : nullptr; }, config,
        "/opt/prog");
    EXPECT_TRUE(s.read_only);
    EXPECT_THAT(s.guard_reason, HasSubstr(c.reason));
    if (*c.problem == '\0') {
      // The streamed problems[0] is evaluated only when the expectation fails, that is, when there
      // is a problem to print.
      EXPECT_TRUE(s.problems.empty()) << s.problems[0];
      continue;
    }
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_THAT(s.problems[0], HasSubstr(c.problem));
    // When HWLINK_SPY_GUARD=off is the cause, the problem is about the environment, so the file's
    // path is checked only for file faults.
    if (c.environment == nullptr) {
      EXPECT_THAT(s.problems[0], HasSubstr(path));
      EXPECT_THAT(s.problems[0], HasSubstr("the guard is on (read-only)"));
      EXPECT_THAT(s.guard_reason, HasSubstr(path));
    }
  }
}

// The rest of a damaged file applies as it was read, guard on; a setting given twice keeps
// its first value for the transport and the trace, and withholds secrets.
TEST(SpySettings, TheOtherSettingsOfADamagedFileApplyWithTheGuardOn) {
  const auto unset = [](const char *) -> const char * { return nullptr; };
  const std::string file =
      "target = /srv/first.so\nTrace = t.jsonl\ncolour = blue\ntarget = /srv/second.so\n"
      "trace = other.jsonl\nsecrets = keep\nSECRETS = keep\n";
  const spy::Settings s = spy::ResolveSettings(unset, &file, "/opt/prog");
  EXPECT_TRUE(s.read_only);
  // The first value of a repeated setting is taken; a repeated secrets setting withholds even
  // though both lines say keep.
  EXPECT_EQ(s.target, "/srv/first.so");
  EXPECT_EQ(s.trace, spy::JoinPath("/opt/prog", "t.jsonl"));
  EXPECT_FALSE(s.keep_secrets);
  ASSERT_EQ(s.problems.size(), 4u);
  EXPECT_THAT(s.problems[1],
              HasSubstr("line 4: target is set again (first on line 1); the first line's value is taken"));
  EXPECT_THAT(s.problems[3], HasSubstr("line 7: secrets is set again (first on line 6); secrets are withheld"));

  // Nothing asks for the guard: off, and said why.
  const std::string quiet = "guard = off\n";
  // With the guard off, the reason names the file's setting and that the environment does not set
  // it.
  EXPECT_EQ(spy::ResolveSettings(unset, &quiet, "/opt/prog").guard_reason,
            "not asked for: guard = off in " + spy::JoinPath("/opt/prog", "hwlink-spy.conf") +
                "; HWLINK_SPY_GUARD is not set");
  // Without a file or an environment setting the guard is off.
  EXPECT_FALSE(spy::ResolveSettings(unset, nullptr, "/opt/prog").read_only);
}

// Only the exact shapes in which the library reads pass the guard; the same codes in another
// shape, and every other command, do not.
// The lines around a difference name a page's user from the information block that came
// before them, even when that block lies before the first line listed.
TEST(Decoding, ExchangeLinesKnowTheUsersFromTheExchangesBeforeThem) {
  // The information block at index 0 says one user, so page 8 belongs to user 1 and page 9 to no
  // one.
  hwtrace::Trace trace;
  Exchange info;
  info.line = 2;
  info.command = 16;
  std::vector<uint8_t> record(51);
  record[16] = 1;  // one user: page 8
  info.in_length = 51;
  info.in = Block::Bytes(record.data(), 51);
  info.result = 1;
  info.status = 0;
  trace.exchanges.push_back(info);
  trace.exchanges.push_back(ReadMemory(8, {}));
  trace.exchanges.back().line = 3;
  trace.exchanges.push_back(ReadMemory(9, {}));
  trace.exchanges.back().line = 5;

  // The second argument is the zero-based index of the first exchange listed, shown one-based (#2
  // for index 1), and the file line is shown only when asked; the user of page 8 comes from index
  // 0, which is not listed.
  EXPECT_EQ(hwtrace::ExchangeLines(trace, 1, 3, "=", /*with_file_line=*/true),
            "  = #2 (line 3)  read memory [21] page 8 (user 1), offset 0, 0 bytes -> success\n"
            "  = #3 (line 5)  read memory [21] page 9, offset 0, 0 bytes -> success\n");
  // Past the trace's end nothing is listed.
  EXPECT_EQ(hwtrace::ExchangeLines(trace, 2, 10, "N", /*with_file_line=*/false),
            "  N #3  read memory [21] page 9, offset 0, 0 bytes -> success\n");
  // Index 3 is past the last exchange, so nothing is listed.
  EXPECT_EQ(hwtrace::ExchangeLines(trace, 3, 10, "N", false), "");
}

TEST(Decoding, OnlyTheShapesOfReadsAreBoardReads) {
  // The last two bytes are the count in little-endian order: 00 01 is 256, 00 04 is 1024 and 00 00
  // is 0.
  const uint8_t read_page[6] = {0x08, 0x01, 0, 0, 0, 1};  // page 0x108, offset 0, 256 bytes
  const uint8_t whole_page[6] = {9, 0, 0, 0, 0, 4};       // page 9, offset 0, 1024 bytes
  const uint8_t no_bytes[6] = {9, 0, 0, 0, 0, 0};         // page 9, offset 0, 0 bytes
  struct Case {
    const char *what;
    uint16_t entry;
    uint8_t command, param_length;
    const uint8_t *param;
    uint16_t out_length, in_length;
    bool reads;
  };
  // Only four shapes pass: command 16 through 1000 with no parameters, no outgoing bytes and a
  // 51-byte answer; command 21 through 1002 with a 6-byte block, no outgoing bytes and an answer
  // as long as the block's non-zero count; command 28 through 1000 with only a 6-byte answer;
  // command 30 through 1000 with only a 2-byte answer.
  for (const Case &c : {
           Case{"read information", 1000, 16, 0, nullptr, 0, 51, true},
           Case{"read memory", 1002, 21, 6, read_page, 0, 256, true},
           Case{"read clock", 1000, 28, 0, nullptr, 0, 6, true},
           Case{"read watchdog", 1000, 30, 0, nullptr, 0, 2, true},
           Case{"set clock", 1000, 28, 6, read_page, 0, 0, false},
           Case{"set watchdog", 1000, 30, 2, read_page, 0, 0, false},
           Case{"read memory whose count is not its length", 1002, 21, 6, read_page, 0, 255, false},
           Case{"read memory through entry 1000", 1000, 21, 6, read_page, 0, 256, false},
           Case{"read memory with outgoing bytes", 1002, 21, 6, read_page, 1, 256, false},
           Case{"read memory without its address block", 1002, 21, 6, nullptr, 0, 256, false},
           Case{"read information of another length", 1000, 16, 0, nullptr, 0, 50, false},
           Case{"write memory", 1002, 22, 6, read_page, 256, 0, false},
           Case{"user XID", 1000, 27, 2, read_page, 2, 4, false},
           Case{"log on", 1000, 17, 0, nullptr, 16, 0, false},
           Case{"log off", 1000, 18, 0, nullptr, 0, 0, false},
           Case{"format: init pages", 1000, 23, 0, nullptr, 0, 0, false},
           Case{"append log", 1002, 20, 2, read_page, 2, 0, false},
           Case{"device access", 1000, 6, 1, read_page, 0, 0, false},
           Case{"read memory of a whole 1024-byte page", 1002, 21, 6, whole_page, 0, 1024, true},
           Case{"read memory of no bytes", 1002, 21, 6, no_bytes, 0, 0, false},
           Case{"read memory asking more than its block counts", 1002, 21, 6, read_page, 0, 257, false},
           Case{"read memory with a 5-byte block", 1002, 21, 5, read_page, 0, 256, false},
           Case{"read information through 1002", 1002, 16, 0, nullptr, 0, 51, false},
           Case{"read information with parameters", 1000, 16, 1, read_page, 0, 51, false},
           Case{"read information sending a byte", 1000, 16, 0, nullptr, 1, 51, false},
           Case{"read clock of 7 bytes", 1000, 28, 0, nullptr, 0, 7, false},
           Case{"read clock through 1002", 1002, 28, 0, nullptr, 0, 6, false},
           Case{"clock with a block both ways", 1000, 28, 6, read_page, 0, 6, false},
           Case{"watchdog with a block both ways", 1000, 30, 2, read_page, 0, 2, false},
           Case{"read watchdog sending data", 1000, 30, 0, nullptr, 2, 2, false},
           Case{"IA result", 1000, 13, 2, read_page, 4, 0, false},
           Case{"change password", 1000, 19, 0, nullptr, 16, 0, false},
           Case{"clear log", 1000, 24, 0, nullptr, 0, 0, false},
           Case{"connect database", 1000, 25, 0, nullptr, 0, 0, false},
           Case{"a command the library does not send", 1000, 99, 0, nullptr, 0, 4, false},
       }) {
    EXPECT_EQ(hwtrace::IsBoardRead(c.entry, c.command, c.param_length, c.param, c.out_length, c.in_length), c.reads)
        << c.what;
  }
}

TEST(SpySettings, ATargetIsAFullPathOrABareName) {
  // A bare name holds no path separator and is not "..", so it is looked up by name rather than as
  // a file path.
  EXPECT_TRUE(spy::IsBareName("libhwlink32-real.so"));
  EXPECT_FALSE(spy::IsBareName("lib/libhwlink32.so"));
  EXPECT_FALSE(spy::IsBareName(".."));
  EXPECT_FALSE(spy::IsFullPath("lib/libhwlink32.so"));
  EXPECT_TRUE(spy::IsFullPath("/usr/lib/libhwlink32.so"));
#ifdef _WIN32
  // A drive path and a UNC share path count as full paths on Windows, while "C:HWLINK32.DLL" is
  // relative to the drive's current folder and so is neither bare nor full.
  EXPECT_TRUE(spy::IsFullPath("C:\\board\\HWLINK32.DLL"));
  EXPECT_TRUE(spy::IsFullPath("\\\\server\\share\\HWLINK32.DLL"));
  EXPECT_FALSE(spy::IsBareName("sub\\HWLINK32.DLL"));
  EXPECT_FALSE(spy::IsBareName("C:HWLINK32.DLL"));
#endif
}

}  // namespace
