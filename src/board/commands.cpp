/*
 * Each routine packs its arguments into a small block in its own frame and calls one of two
 * wrappers: RunCommand for the 8-bit transport entry, RunCommandEx when a data length needs 16
 * bits. When the caller has no use for the aux byte, the routine passes a local scratch byte. The
 * wrappers turn the transport's result into a CommandStatus: a low byte of 0 means no exchange
 * took place and gives TransportFailed; otherwise the board's own status byte is returned.
 * Multi-byte parameters go out little-endian through put_le16.
 */
#include "board/commands.h"

#include "board/hwlink.h"
#include "support/bytes.h"

namespace mviahlp {

// Only the low byte of the transport's 32-bit result is tested, so a result of 0x100 counts as
// failed. The status is read only after a successful exchange has filled it.
CommandStatus RunCommand(uint8_t code, uint8_t param_length, const void *param, uint8_t out_length, const void *out,
                         uint8_t in_length, void *in, uint8_t *aux) {
  uint8_t status = 0;
  if ((HwTransfer(code, param_length, param, out_length, out, in_length, in, &status, aux) & 0xFF) == 0)
    return TransportFailed;
  return status;
}

CommandStatus RunCommandEx(uint8_t code, uint8_t param_length, const void *param, uint16_t out_length, const void *out,
                           uint16_t in_length, void *in, uint8_t *aux) {
  uint8_t status = 0;
  if ((HwTransferEx(code, param_length, param, out_length, out, in_length, in, &status, aux) & 0xFF) == 0)
    return TransportFailed;
  return status;
}

// Example: page 0x0102, offset 0x0010, count 0x0040 give the bytes 02 01 10 00 40 00.
void EncodeMemoryAddress(uint16_t page, uint16_t offset, uint16_t count, uint8_t block[kMemoryAddressBlockSize]) {
  put_le16(block + 0, page);
  put_le16(block + 2, offset);
  put_le16(block + 4, count);
}

namespace {

// A command with neither parameters nor data.
CommandStatus RunBare(uint8_t code) {
  // The transport may write one byte through aux, so it gets a local byte that is then discarded.
  uint8_t aux = 0;
  return RunCommand(code, 0, nullptr, 0, nullptr, 0, nullptr, &aux);
}

}  // namespace

CommandStatus BoardSetDeviceAccess(uint8_t device) {
  uint8_t aux = 0;
  const uint8_t param[1] = {device};
  return RunCommand(kCmdSetDeviceAccess, sizeof param, param, 0, nullptr, 0, nullptr, &aux);
}

CommandStatus BoardSetIaResult(uint8_t kind, uint8_t length, const uint8_t *data) {
  uint8_t aux = 0;
  // The kind goes out with its high bit set (kind 1 becomes 0x81). The same length is sent twice:
  // as the second parameter byte and as the outgoing data length.
  const uint8_t param[2] = {static_cast<uint8_t>(kind | 0x80), length};
  return RunCommand(kCmdSetIaResult, sizeof param, param, length, data, 0, nullptr, &aux);
}

CommandStatus BoardReadInfo(uint8_t buffer[kBoardInfoSize]) {
  uint8_t aux = 0;
  return RunCommand(kCmdReadInfo, 0, nullptr, 0, nullptr, kBoardInfoSize, buffer, &aux);
}

CommandStatus BoardLogin(const uint8_t block[kCredentialBlockSize]) {
  uint8_t aux = 0;
  return RunCommand(kCmdLogin, 0, nullptr, kCredentialBlockSize, block, 0, nullptr, &aux);
}

CommandStatus BoardLogout() { return RunBare(kCmdLogout); }

CommandStatus BoardChangePassword(const uint8_t block[kPasswordBlockSize]) {
  uint8_t aux = 0;
  return RunCommand(kCmdChangePassword, 0, nullptr, kPasswordBlockSize, block, 0, nullptr, &aux);
}

CommandStatus BoardAppendLog(uint16_t length, const uint8_t *data) {
  uint8_t aux = 0;
  uint8_t param[2];
  // The length needs 16 bits, so it is sent through the Ex entry, both in the parameter block and
  // as the outgoing data length.
  put_le16(param, length);
  return RunCommandEx(kCmdAppendLog, sizeof param, param, length, data, 0, nullptr, &aux);
}

// The count appears twice: in the address block and as the incoming length, so `buffer` must hold
// `count` bytes.
CommandStatus BoardReadMemory(uint16_t page, uint16_t offset, uint16_t count, uint8_t *buffer, uint8_t *aux) {
  uint8_t param[kMemoryAddressBlockSize];
  EncodeMemoryAddress(page, offset, count, param);
  return RunCommandEx(kCmdReadMemory, sizeof param, param, 0, nullptr, count, buffer, aux);
}

CommandStatus BoardReadMemory(uint16_t page, uint16_t offset, uint16_t count, uint8_t *buffer) {
  uint8_t aux = 0;
  return BoardReadMemory(page, offset, count, buffer, &aux);
}

CommandStatus BoardWriteMemory(uint16_t page, uint16_t offset, uint16_t count, const uint8_t *data) {
  uint8_t aux = 0;
  uint8_t param[kMemoryAddressBlockSize];
  EncodeMemoryAddress(page, offset, count, param);
  return RunCommandEx(kCmdWriteMemory, sizeof param, param, count, data, 0, nullptr, &aux);
}

// These commands carry nothing but their code.
CommandStatus BoardInitPages() { return RunBare(kCmdInitPages); }
CommandStatus BoardClearLog() { return RunBare(kCmdClearLog); }
CommandStatus BoardConnectDatabase() { return RunBare(kCmdConnectDatabase); }

// KLIAMakeUserXID rejects lengths above 255 before calling here, so the two copies agree; 300
// would go out as 300 in the block but as 44 for the data.
CommandStatus BoardMakeUserXid(uint16_t length, const uint8_t *data, uint8_t result[kUserXidSize]) {
  uint8_t aux = 0;
  uint8_t param[2];
  put_le16(param, length);
  // The board takes the length twice: 16-bit in the parameter block, and its low 8 bits as the
  // outgoing length of the 8-bit transport entry.
  return RunCommand(kCmdMakeUserXid, sizeof param, param, static_cast<uint8_t>(length), data, kUserXidSize, result,
                    &aux);
}

// ClockBlock: second, minute, hour, day, month, year within the century, all BCD.
CommandStatus BoardSetClock(uint8_t hour, uint8_t minute, uint8_t second, uint8_t day, uint8_t month, uint8_t year) {
  uint8_t aux = 0;
  // The block is ordered seconds first, the reverse of the argument order. Set and get share code
  // 28: set sends this parameter block, get only asks for an incoming block.
  const uint8_t param[kClockBlockSize] = {second, minute, hour, day, month, year};
  return RunCommand(kCmdClock, sizeof param, param, 0, nullptr, 0, nullptr, &aux);
}

CommandStatus BoardGetClock(uint8_t &hour, uint8_t &minute, uint8_t &second, uint8_t &day, uint8_t &month,
                            uint8_t &year) {
  uint8_t aux = 0;
  uint8_t block[kClockBlockSize] = {};
  // The block starts zeroed, and on a nonzero status the caller's variables are left as they were.
  const CommandStatus status = RunCommand(kCmdClock, 0, nullptr, 0, nullptr, sizeof block, block, &aux);
  if (status == 0) {
    second = block[0];
    minute = block[1];
    hour = block[2];
    day = block[3];
    month = block[4];
    year = block[5];
  }
  return status;
}

CommandStatus BoardSetWatchdog(uint16_t timeout) {
  uint8_t aux = 0;
  uint8_t param[2];
  put_le16(param, timeout);
  // Setting sends the timeout little-endian. Getting copies the board's two bytes unconverted into
  // the caller's buffer.
  return RunCommand(kCmdWatchdog, sizeof param, param, 0, nullptr, 0, nullptr, &aux);
}

CommandStatus BoardGetWatchdog(void *value) {
  uint8_t aux = 0;
  return RunCommand(kCmdWatchdog, 0, nullptr, 0, nullptr, 2, value, &aux);
}

}  // namespace mviahlp
