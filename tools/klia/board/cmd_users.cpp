// klia user current|read|write|list|password, login, logout, xid.
#include <algorithm>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "board/commands.h"
#include "library/board_failure.h"
#include "library/board_session.h"
#include "library/record_view.h"
#include "platform/text.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/errors.h"
#include "shell/output.h"
#include "shell/process.h"
#include "shell/secret_input.h"
#include "shell/text_input.h"

namespace klia {
namespace {

// Both logon blocks are 8 bytes. The password change block is two of them, the current password
// and then the new one. An XID is 4 bytes, derived from at most 255 bytes of data.
constexpr size_t kLogonBlockSize = 8;
constexpr size_t kPasswordBlockSize = 16;
constexpr size_t kXidSize = 4;
constexpr size_t kXidDataMax = 255;

// Statuses of a password change, as the operation keeps them in LastError.
constexpr uint16_t kTransportFailed = 255;  // the transport call made no exchange
// ChangePassword compares these against the last error. Login matches the same two numbers against
// the device status.
constexpr uint16_t kNobodyLoggedOnStatus = 0x50;
constexpr uint16_t kWrongPasswordStatus = 0x60;

// The 0-65535 bound makes the narrowing cast exact. 0 is accepted here and resolved later to the
// logged-on user.
uint16_t ParseUserNumber(const std::string &text) {
  return static_cast<uint16_t>(ParseUnsigned(text, 0, 0xFFFF, "user number"));
}

// Filled by KLIAGetCurrentUser. user 0 means nobody is logged on, and the flag is only reported as
// set or clear.
struct CurrentUser {
  uint16_t user = 0;
  uint8_t flag = 0;
};

CurrentUser ReadCurrentUser() {
  CurrentUser current;
  Require(KLIAGetCurrentUser(&current.user, &current.flag), "KLIAGetCurrentUser");
  return current;
}

// Turns 0 into the logged-on user and checks the number against the board's user count,
// before any user command is sent.
uint16_t ResolveUserNumber(uint16_t user) {
  const Info info = DecodeInfo(ReadInfo());
  if (user == 0) {
    user = ReadCurrentUser().user;
    if (user == 0) throw UsageError("user 0 stands for the logged-on user, and nobody is logged on");
  }
  if (user > info.user_count) {
    throw UsageError("user " + std::to_string(user) + " is out of range: this board has users 1 to " +
                     std::to_string(info.user_count));
  }
  return user;
}

// The record is zero-initialised before the library fills it. Require names the user in any
// failure it reports.
UserBytes ReadUser(uint16_t user) {
  UserBytes record{};
  Require(KLIAReadUserData(user, record.data()), "KLIAReadUserData(" + std::to_string(user) + ")");
  return record;
}

// Text and JSON report the same state. JSON adds logged_on, which is derived from the user number.
std::string CurrentUserText(const CurrentUser &current) {
  if (current.user == 0) return "nobody is logged on\n";
  return "logged on: user " + std::to_string(current.user) + (current.flag != 0 ? " (flag set)\n" : " (flag clear)\n");
}

nlohmann::json CurrentUserJson(const CurrentUser &current) {
  return {{"user", current.user}, {"flag", current.flag}, {"logged_on", current.user != 0}};
}

int ShowCurrentUser(const Context &context) {
  Open(context, Access::kRead);
  const CurrentUser current = ReadCurrentUser();
  Emit(CurrentUserText(current), CurrentUserJson(current));
  return kExitOk;
}

// The logon blocks of a user record, the key (data28, data32) and the password (data36, data40):
// whoever reads them can log on as the user, so a record is shown without them unless the
// person asks (--show-secrets). A block of eight 0x00 bytes (empty) or eight 0xFF bytes (erased
// memory, which names nobody) hides nothing and is shown as it is.
struct LogonBlock {
  // what names the block in states and notes. The two fields are the DATA fields that hold its
  // halves, and offset is where its 8 bytes start in the record.
  const char *what;
  const char *first_field;
  const char *second_field;
  size_t offset;
};
constexpr LogonBlock kLogonBlocks[] = {{"key", "data28", "data32", KLIA_USER_DATA28},
                                       {"password", "data36", "data40", KLIA_USER_DATA36}};

// "set", "empty" or "erased".
std::string BlockState(const UserBytes &record, const LogonBlock &block) {
  // Looks at the 8 bytes from the block's offset. All 0x00 means empty, all 0xFF means erased, and
  // any other mix means set, the only state whose fields get hidden.
  const auto first = record.begin() + static_cast<std::ptrdiff_t>(block.offset);
  const auto last = first + kLogonBlockSize;
  if (std::all_of(first, last, [](uint8_t b) { return b == 0x00; })) return "empty";
  if (std::all_of(first, last, [](uint8_t b) { return b == 0xFF; })) return "erased";
  return "set";
}

constexpr const char *kShowSecretsFlag = "--show-secrets";

// A user record as text or JSON; `lead` goes before the text. JSON gives each block's state as
// "key" and "password" ("set", "empty", "erased"); a withheld field reads "hidden".
void PrintUser(uint16_t user, const UserBytes &record, bool show_secrets, const std::string &lead = "") {
  // Both logon blocks are classified. Fields of a block that is set are withheld unless secrets
  // are asked for: text explains how to show them, while JSON just says "hidden". The block states
  // are then merged into the JSON under the block names, beside the decoded fields.
  const bool in_use = !UserRecordLooksErased(record);
  Withheld text_withheld;
  Withheld json_withheld;
  nlohmann::json states = nlohmann::json::object();
  for (const LogonBlock &block : kLogonBlocks) {
    const std::string state = BlockState(record, block);
    states[block.what] = state;
    if (show_secrets || state != "set") continue;
    for (const char *field : {block.first_field, block.second_field}) {
      text_withheld[field] = std::string("hidden: the ") + block.what + " is set (" + kShowSecretsFlag + " shows it)";
      json_withheld[field] = "hidden";
    }
  }
  nlohmann::json json = RecordJson(UserFields(), record.data(), json_withheld);
  json.update(states);
  json["user"] = user;
  json["in_use"] = in_use;
  // in_use comes from UserRecordLooksErased, so a deleted user reads as not in use.
  Emit(lead + "User " + std::to_string(user) + (in_use ? " (in use)" : " (not in use: never written, or deleted)") +
           "\n" + RecordText(UserFields(), record.data(), text_withheld),
       json);
}

// Said on standard error when a command is asked to show the logon blocks.
void NoticeSecretsShown(bool show_secrets) {
  // The notice goes to standard error through Notice, before the record is printed.
  if (!show_secrets) return;
  Notice(std::string("the user's key and password are shown (") + kShowSecretsFlag +
         "): whoever sees this output, or a log of it, can log on as the user");
}

int ReadUserCommand(const Context &context, const std::string &number, bool show_secrets) {
  // The number is parsed before Open. Resolving it needs the board, so that comes after Open.
  uint16_t user = ParseUserNumber(number);
  Open(context, Access::kRead);
  user = ResolveUserNumber(user);
  const UserBytes record = ReadUser(user);
  NoticeSecretsShown(show_secrets);
  PrintUser(user, record, show_secrets);
  return kExitOk;
}

struct WriteOptions {
  std::string number;
  // Field name to typed text. SplitLogonBlock adds the key and password halves here before the
  // values are applied.
  std::map<std::string, std::string> fields;                              // option name -> typed value, in table order
  SecretValue key{"user's key", kLogonBlockSize, "--key", "--key-file"};  // bytes 28-35
  SecretValue password{"user's password", kLogonBlockSize, "--password", "--password-file"};  // bytes 36-43
  bool blank = false;
  bool show_secrets = false;
  // With needed false, ObtainSecrets does not prompt for a block that was not given, so a write
  // can leave both blocks as stored.
  WriteOptions() {
    // Each block changes only when given: neither is asked for unless its file is -.
    key.needed = false;
    password.needed = false;
  }
};

// The key and the password are the logon blocks, 8 bytes each, kept in the four DATA fields
// from byte 28: the board compares them with the two blocks of a logon. A block given refuses
// those fields given too, before the block is read or asked for.
void CheckLogonBlockFields(const SecretValue &block, const char *first_field, const char *second_field,
                           const std::map<std::string, std::string> &fields) {
  // A block given neither typed nor from a file allows any fields. For example, --key together
  // with --data28 is refused, because both would set the same bytes.
  if (!block.typed_given && !block.file_given) return;
  for (const char *field : {first_field, second_field}) {
    if (fields.count(field) != 0) {
      throw UsageError((block.typed_given ? block.argument : block.file_option) + " sets --" + field +
                       " already: give one or the other");
    }
  }
}

void SplitLogonBlock(const SecretValue &block, const char *first_field, const char *second_field,
                     std::map<std::string, std::string> &fields) {
  // The block's first four bytes become the first field's hex and the last four the second
  // field's. From there they are checked and applied like any typed field.
  if (!block.present()) return;
  fields[first_field] = ToHex(block.bytes.data(), 4);
  fields[second_field] = ToHex(block.bytes.data() + 4, 4);
}

// The key (the first logon block, bytes 28-35) as eight 0xFF bytes: what erased memory holds,
// and what the virtual board takes as naming nobody at logon.
bool KeyNamesNobody(const UserBytes &record) {
  // Only the first logon block, the key, is tested.
  return std::all_of(record.begin() + KLIA_USER_DATA28, record.begin() + KLIA_USER_DATA28 + kLogonBlockSize,
                     [](uint8_t b) { return b == 0xFF; });
}

// The steps run in order: check the options, obtain the secrets, turn blocks into fields, validate
// everything on a scratch record, and only then open the board. After that the user is resolved,
// the base record is read or blanked, the fields are applied, the record is written, and it is
// read back for the output.
int WriteUserCommand(const Context &context, WriteOptions &options) {
  uint16_t user = ParseUserNumber(options.number);
  CheckLogonBlockFields(options.key, "data28", "data32", options.fields);
  CheckLogonBlockFields(options.password, "data36", "data40", options.fields);
  const bool blocks_given =
      options.key.typed_given || options.key.file_given || options.password.typed_given || options.password.file_given;
  // --blank alone is accepted and writes an all-zero record.
  if (options.fields.empty() && !blocks_given && !options.blank) {
    throw UsageError("user write: give at least one field to change, or --blank (see --help)");
  }
  // Secrets are obtained before Open, so a prompt or secret file failing leaves the board
  // untouched.
  ObtainSecrets("user write", {&options.key, &options.password});
  SplitLogonBlock(options.key, "data28", "data32", options.fields);
  SplitLogonBlock(options.password, "data36", "data40", options.fields);
  // Every typed value is checked before the board is touched.
  UserBytes scratch{};
  for (const RecordField &field : UserFields()) {
    auto typed = options.fields.find(field.name);
    if (typed != options.fields.end()) ApplyField(field, typed->second, scratch.data());
  }
  Open(context, Access::kWrite);
  user = ResolveUserNumber(user);
  UserBytes record{};
  std::string note;
  // With --blank the stored record is not read, and every field not given ends up zero.
  if (!options.blank) {
    record = ReadUser(user);
    // An erased stored record is replaced by zeros, so fields not given start empty rather than as
    // 0xFF bytes.
    if (UserRecordLooksErased(record)) {
      record = UserBytes{};
      note = "user " + std::to_string(user) + " was not in use: the fields not given start empty\n";
    }
  }
  for (const RecordField &field : UserFields()) {
    auto typed = options.fields.find(field.name);
    if (typed != options.fields.end()) ApplyField(field, typed->second, record.data());
  }
  Require(KLIAWriteUserData(user, record.data()), "KLIAWriteUserData(" + std::to_string(user) + ")");
  // The write succeeded, so this is only a warning. The record stays as written.
  if (KeyNamesNobody(record)) {
    Notice("warning: user " + std::to_string(user) +
           "'s key is eight 0xFF bytes, what erased memory holds: the virtual board takes a logon with that key as "
           "naming nobody, so this user can never log on to it; give another key with --key-file");
  }
  // The record is read back, and the output shows what the board stored.
  const UserBytes written = ReadUser(user);
  NoticeSecretsShown(options.show_secrets);
  PrintUser(user, written, options.show_secrets,
            note + "wrote user " + std::to_string(user) + "; the board now holds:\n");
  return kExitOk;
}

// The caller record that erased memory reads as: strings of twelve 0xFF characters, DATA
// fields 0xFF, the flags that erased bits read as. Written back, it reads as a record not in
// use. The stored bytes are not erased memory (the library stores some flag bits its own way,
// so the virtual board counts the record as in use), but its key is eight 0xFF bytes, which
// the virtual board takes as naming nobody at logon.
UserBytes ErasedUserRecord() {
  // Starts as all 0xFF. Each string field then gets KLIA_USER_STRING_MAX in its first byte, with
  // the other bytes left at 0xFF. Single flags become 1, and each 8-byte flag group becomes eight
  // 1 bytes. Other kinds, including the DATA fields, stay 0xFF.
  UserBytes record;
  record.fill(0xFF);
  for (const RecordField &field : UserFields()) {
    uint8_t *p = record.data() + field.offset;
    switch (field.kind) {
      case FieldKind::kString: p[0] = KLIA_USER_STRING_MAX; break;
      case FieldKind::kFlag: p[0] = 1; break;
      case FieldKind::kFlags8:
        for (int k = 0; k < 8; ++k) p[k] = 1;
        break;
      default: break;
    }
  }
  // Stored inverted, so erased memory reads 0.
  record[KLIA_USER_FLAG114] = 0;
  // These two bytes are set to 0 after the loop, because they are stored inverted.
  record[KLIA_USER_NIBBLE115] = 0;
  return record;
}

struct DeleteOptions {
  std::string number;
  bool yes = false;
};

// Unlike read and write, delete refuses 0, so the logged-on user cannot be deleted by that
// shortcut. A user already not in use leaves the board unchanged, and the command still exits
// successfully.
int DeleteUser(const Context &context, const DeleteOptions &options) {
  const uint16_t number = ParseUserNumber(options.number);
  if (number == 0) throw UsageError("user delete: name the user by number (1 to UserCount), not 0");
  Open(context, Access::kWrite);
  const uint16_t user = ResolveUserNumber(number);
  const UserBytes before = ReadUser(user);
  if (UserRecordLooksErased(before)) {
    Emit("user " + std::to_string(user) + " is not in use (never written, or deleted already): nothing to delete\n",
         {{"user", user}, {"in_use", false}, {"deleted", false}});
    return kExitOk;
  }
  // Confirmation comes after the record is read, so the prompt can name the user being
  // overwritten.
  ConfirmDestruction("user delete overwrites user " + std::to_string(user) + " (" +
                         FieldText(FieldNamed(UserFields(), "name"), before.data()) + ") with an erased record",
                     options.yes, "Delete?", "not deleted: nothing was changed");
  Require(KLIAWriteUserData(user, ErasedUserRecord().data()), "KLIAWriteUserData(" + std::to_string(user) + ")");
  // The record is read back with secrets hidden, so the output shows the erased record as the
  // board holds it.
  PrintUser(user, ReadUser(user), false, "deleted user " + std::to_string(user) + "; the board now holds:\n");
  return kExitOk;
}

// Reads every record from 1 to the user count, one library call each, and skips those that look
// erased. The total in the first line counts only the users listed.
int ListUsers(const Context &context) {
  Open(context, Access::kRead);
  const Info info = DecodeInfo(ReadInfo());
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  for (uint32_t user = 1; user <= info.user_count; ++user) {
    const UserBytes record = ReadUser(static_cast<uint16_t>(user));
    if (UserRecordLooksErased(record)) continue;
    nlohmann::json entry = RecordJson(UserFields(), record.data());
    // Only the four identifying values go into each JSON entry, taken from the full decoded record
    // so they match 'user read'.
    list.push_back({{"user", user},
                    {"name", entry["name"]},
                    {"name2", entry["name2"]},
                    {"access_word", entry["access_word"]}});  // as 'user read' gives it
    char line[64];
    // %5u right-aligns the number in five columns, which keeps the text rows lined up.
    std::snprintf(line, sizeof line, "%5u  ", user);
    text += line + FieldText(FieldNamed(UserFields(), "name"), record.data()) + "  " +
            FieldText(FieldNamed(UserFields(), "name2"), record.data()) + "  access " +
            FieldText(FieldNamed(UserFields(), "access-word"), record.data()) + "\n";
  }
  Emit(std::to_string(list.size()) + " of " + std::to_string(info.user_count) + " users in use\n" + text,
       {{"user_count", info.user_count}, {"users", list}});
  return kExitOk;
}

// Here the typed values are positional arguments (KEY, PASSWORD) rather than options, and each has
// its own file option.
struct LoginOptions {
  SecretValue key{"logon key", kLogonBlockSize, "KEY", "--key-file"};                // the first logon block
  SecretValue password{"password", kLogonBlockSize, "PASSWORD", "--password-file"};  // the second
};

// Secrets are obtained before Open. On failure, an unreported state gets no explanation. A
// reported one is explained from the board's device status, and the last error is not used for
// this.
int Login(const Context &context, LoginOptions &options) {
  ObtainSecrets("login", {&options.key, &options.password});
  Open(context, Access::kWrite);
  if (!Succeeded(KLIALogin(options.key.bytes.data(), options.password.bytes.data(), 0))) {
    const ErrorState state = ReadErrorState();
    if (!state.reported) throw BoardFailure("KLIALogin", state);  // no status to explain
    std::string note;
    switch (state.device_status) {
      case 0x50: note = "no user in use holds this key: check it with 'klia user read N'"; break;
      case 0x60: note = "the key names a user, but the password block differs"; break;
      case 0x61: note = "someone is logged on already: 'klia logout' first"; break;
      case 0x30: note = "the board's database is not ready: format it with 'klia format'"; break;
      default:
        // For any other status, the last error is not this logon's result, and the note says so.
        note =
            "for this board status the library sets no code of its own: LastError is left from an earlier "
            "operation";
    }
    throw BoardFailure("KLIALogin", state, note);
  }
  // After a successful logon the current user is read back, so the output names whoever the board
  // now holds.
  const CurrentUser current = ReadCurrentUser();
  Emit(CurrentUserText(current), CurrentUserJson(current));
  return kExitOk;
}

// Says whom it logged out, or that nobody was logged on; JSON: "logged_out" is that user (0:
// nobody), beside the logon state afterwards.
int Logout(const Context &context) {
  // The logon state is read before and after KLIALogout. A user logged on both times counts as a
  // refusal.
  Open(context, Access::kWrite);
  const CurrentUser before = ReadCurrentUser();
  KLIALogout();
  const CurrentUser current = ReadCurrentUser();
  if (current.user != 0 && before.user != 0) {
    // KLIALogout returns nothing: that the user is still logged on is how a refusal shows.
    throw BoardFailure("KLIALogout", ReadErrorState(), "user " + std::to_string(current.user) + " is still logged on");
  }
  std::string text = CurrentUserText(current);
  if (before.user == 0) {
    // The text depends on the state before the logout: nobody logged on before takes precedence
    // over the state afterwards.
    text = "nobody was logged on: nothing to log out\n";
  } else if (current.user == 0) {
    text = "logged out: user " + std::to_string(before.user) + "; nobody is logged on\n";
  }
  nlohmann::json json = CurrentUserJson(current);
  // For example, user 5 logged on before and nobody after gives logged_out 5. Nobody before gives
  // 0.
  json["logged_out"] = current.user == 0 ? before.user : 0;
  Emit(text, json);
  return kExitOk;
}

struct PasswordOptions {
  std::string number;
  SecretValue block{"password block", kPasswordBlockSize, "--block", "--block-file"};
  // The two parts name the block's halves, which ObtainSecrets uses when it asks for the block.
  PasswordOptions() { block.parts = {"current password", "new password"}; }
};

// Secrets are obtained before Open. The number given must be 0 or the logged-on user, because the
// board changes only that user's password. The current user is then range-checked, and its number
// is what is passed to the library.
int ChangePassword(const Context &context, PasswordOptions &options) {
  uint16_t user = ParseUserNumber(options.number);
  ObtainSecrets("user password", {&options.block});
  const std::vector<uint8_t> &block = options.block.bytes;
  Open(context, Access::kWrite);
  // The board changes the password of the logged-on user only.
  const CurrentUser current = ReadCurrentUser();
  if (current.user == 0) {
    throw Failure("logon",
                  "nobody is logged on: the board changes only the logged-on user's password; log the user "
                  "on first with 'klia login'");
  }
  if (user != 0 && user != current.user) {
    throw Failure("logon", "user " + std::to_string(user) + " is not the logged-on user (user " +
                               std::to_string(current.user) +
                               " is); the board changes only the logged-on user's password: 'klia logout', then "
                               "'klia login' as user " +
                               std::to_string(user));
  }
  user = ResolveUserNumber(current.user);
  const std::string operation = "KLIAChangeUserPassword(" + std::to_string(user) + ")";
  if (!Succeeded(KLIAChangeUserPassword(user, block.data()))) {
    // The operation keeps the board's own status in LastError; 255 is the library's word for
    // a transport call that made no exchange, so the board never saw the block.
    const ErrorState state = ReadErrorState();
    std::string note;
    // Without a reported state the library gives no status, so the two causes cannot be told
    // apart.
    if (!state.reported) {
      note = "the board refused the block, or the transport made no exchange: the library does not say which";
    } else if (state.last_error == kTransportFailed) {
      note =
          "the block was never sent: the transport made no exchange with the board, so the password is "
          "unchanged; check the board's connection and try again";
    } else if (state.last_error == kWrongPasswordStatus) {
      // The board's status for a block whose first half is not the current password.
      note = "the board refused the block: its first 8 bytes must be the current password";
    } else if (state.last_error == kNobodyLoggedOnStatus) {
      note = "the board says nobody is logged on (the logon ended meanwhile): 'klia login', then try again";
    } else {
      note = "the board refused the block; the password is unchanged";
    }
    throw BoardFailure(operation, state, note);
  }
  // Success is reported without reading anything back, because the password is not shown.
  Emit("password block accepted for user " + std::to_string(user) + "\n", {{"user", user}, {"password_changed", true}});
  return kExitOk;
}

struct XidOptions {
  std::string hex;
  std::string text;
  // Raised by the each callbacks below, once per value given. Giving --hex twice counts 2 and is
  // refused.
  int given = 0;  // how many of --hex and --text are on the command line
};

// Exactly one data source is required. Text is converted to code page 866 as in log append. The
// 255-byte limit is checked before Open. The board is opened for reading only, since deriving an
// XID writes nothing.
int MakeXid(const Context &context, const XidOptions &options) {
  std::vector<uint8_t> data;
  if (options.given != 1) throw UsageError("xid: give the data with one of --hex and --text");
  if (!options.text.empty()) {
    const auto bytes = TerminalToCp866(options.text);
    if (!bytes) throw UsageError("--text: \"" + options.text + "\" has characters that code page 866 cannot hold");
    data.assign(bytes->begin(), bytes->end());
  } else {
    data = ParseHex(options.hex, "--hex");
  }
  if (data.size() > kXidDataMax) {
    throw UsageError("xid: " + std::to_string(data.size()) + " bytes of data; the board takes at most 255");
  }
  Open(context, Access::kRead);
  uint8_t xid[kXidSize] = {};
  Require(KLIAMakeUserXID(static_cast<uint16_t>(data.size()), data.data(), xid), "KLIAMakeUserXID");
  char value[16];
  // The four XID bytes are also read as one little-endian number. For example, bytes 78 56 34 12
  // print as 0x12345678.
  std::snprintf(value, sizeof value, "0x%08X", GetLe32(xid));
  Emit("XID " + ToHex(xid, kXidSize) + "  (as a little-endian number " + value + ") of " + std::to_string(data.size()) +
           " bytes\n",
       {{"length", data.size()}, {"xid", ToHex(xid, kXidSize)}, {"value", GetLe32(xid)}});
  return kExitOk;
}

}  // namespace

// As in the other command groups, callbacks only set context.run. Option storage is held in
// shared_ptrs captured by those closures.
void AddUserCommands(CLI::App &app, Context &context) {
  CLI::App *users = app.add_subcommand("user", "Read, write and list user records; the logged-on user");
  users->require_subcommand(1);

  CLI::App *current = users->add_subcommand("current", "Show the logged-on user");
  current->callback([&context] { context.run = [&context] { return ShowCurrentUser(context); }; });

  // Local to this function because only the read command uses it. The shared_ptr keeps it alive
  // for the closure.
  struct ReadOptions {
    std::string number;
    bool show_secrets = false;
  };
  auto read_options = std::make_shared<ReadOptions>();
  CLI::App *read = users->add_subcommand(
      "read", "Show a user record, every field decoded (the key and the password only with --show-secrets)");
  read->add_option("number", read_options->number, "user number, 1 to UserCount (0 = the logged-on user)")
      ->type_name(kNumberLabel)
      ->required();
  read->add_flag(kShowSecretsFlag, read_options->show_secrets,
                 "show the key (data28, data32) and the password (data36, data40) instead of whether they are set");
  read->callback([&context, read_options] {
    context.run = [&context, read_options] {
      return ReadUserCommand(context, read_options->number, read_options->show_secrets);
    };
  });

  auto write_options = std::make_shared<WriteOptions>();
  CLI::App *write =
      users->add_subcommand("write",
                            "Write a user record: the fields given change, the others keep what the board holds");
  write->add_option("number", write_options->number, "user number, 1 to UserCount (0 = the logged-on user)")
      ->type_name(kNumberLabel)
      ->required();
  // The typed --key option and its SecretValue are passed together to AddSecretOptions, which the
  // write, password and login commands share.
  AddSecretOptions(write,
                   write
                       ->add_option("--key", write_options->key.typed,
                                    "the user's key: 8 bytes (16 hex digits), the first logon block; seen by other "
                                    "users of this computer, prefer --key-file")
                       ->type_name(kHexLabel),
                   write_options->key);
  AddSecretOptions(write,
                   write
                       ->add_option("--password", write_options->password.typed,
                                    "the user's password: 8 bytes (16 hex digits), the second logon block; seen by "
                                    "other users of this computer, prefer --password-file")
                       ->type_name(kHexLabel),
                   write_options->password);
  // The field options come after the block options. CheckLogonBlockFields rejects a block given
  // together with its own DATA fields.
  AddFieldOptions(write, UserFields(), write_options->fields);
  write->add_flag("--blank", write_options->blank, "start from an empty record instead of the stored one");
  write->add_flag(kShowSecretsFlag, write_options->show_secrets,
                  "show the key and the password in the record written back instead of whether they are set");
  write->footer(
      "A key or password file holds the value alone, in hex; with - it is read from standard input, one "
      "value a line (the key first), or asked for without echo on a terminal.");
  write->callback([&context, write_options] {
    context.run = [&context, write_options] { return WriteUserCommand(context, *write_options); };
  });

  auto delete_options = std::make_shared<DeleteOptions>();
  CLI::App *remove = users->add_subcommand(
      "delete", "Delete a user: overwrite the record with what an erased one reads as (names, key and password 0xFF)");
  remove->footer(
      "The record then reads as not in use. Its key is eight 0xFF bytes, which the virtual board takes as naming "
      "nobody, so nobody can log on as the deleted user. A user not in use is left alone.");
  remove->add_option("number", delete_options->number, "user number, 1 to UserCount")
      ->type_name(kNumberLabel)
      ->required();
  // --yes is passed to ConfirmDestruction, which otherwise asks for confirmation.
  remove->add_flag("--yes", delete_options->yes, "do not ask for confirmation (needed off a terminal)");
  remove->callback([&context, delete_options] {
    context.run = [&context, delete_options] { return DeleteUser(context, *delete_options); };
  });

  CLI::App *list = users->add_subcommand("list", "List the users whose records are in use (not erased)");
  list->callback([&context] { context.run = [&context] { return ListUsers(context); }; });

  auto password_options = std::make_shared<PasswordOptions>();
  CLI::App *password =
      users->add_subcommand("password",
                            "Change a user's password with a 16-byte block: the current password, then the new one");
  password->add_option("number", password_options->number, "the logged-on user's number (0 = whoever is logged on)")
      ->type_name(kNumberLabel)
      ->required();
  AddSecretOptions(password,
                   password
                       ->add_option("--block", password_options->block.typed,
                                    "16 bytes hex: the current password, then the new one; seen by other users "
                                    "of this computer, prefer --block-file")
                       ->type_name(kHexLabel),
                   password_options->block);
  password->footer(
      "Without --block or --block-file, klia asks on the terminal, without echo, for the current "
      "password and for the new one twice; off a terminal give --block-file (- reads standard input). "
      "The file holds the block alone, in hex.");
  password->callback([&context, password_options] {
    context.run = [&context, password_options] { return ChangePassword(context, *password_options); };
  });

  auto login_options = std::make_shared<LoginOptions>();
  CLI::App *login = app.add_subcommand("login", "Log a user on with two 8-byte logon blocks: the key and the password");
  // Both logon blocks are optional positionals. When left out, they are asked for or read from
  // their files by ObtainSecrets.
  CLI::Option *key = login
                         ->add_option("key", login_options->key.typed,
                                      "first logon block: the user's key, 8 bytes hex (seen by other users of this "
                                      "computer: prefer --key-file, or leave it out to be asked)")
                         ->type_name(kHexLabel);
  CLI::Option *secret = login
                            ->add_option("password", login_options->password.typed,
                                         "second logon block: the password, 8 bytes hex (seen by other users of "
                                         "this computer: prefer --password-file, or leave it out to be asked)")
                            ->type_name(kHexLabel);
  AddSecretOptions(login, key, login_options->key);
  AddSecretOptions(login, secret, login_options->password);
  login->footer(
      "Without KEY and PASSWORD, klia asks for them on the terminal, without echo; off a terminal give "
      "--key-file and --password-file. A file holds the value alone, in hex (whitespace and a final "
      "newline do not count); - reads standard input, where the key and the password, when both come "
      "from it, are one line each, the key first.");
  login->callback([&context, login_options] {
    context.run = [&context, login_options] { return Login(context, *login_options); };
  });

  CLI::App *logout = app.add_subcommand("logout", "End the board's logon");
  logout->callback([&context] { context.run = [&context] { return Logout(context); }; });

  auto xid_options = std::make_shared<XidOptions>();
  CLI::App *xid = app.add_subcommand("xid", "Have the board derive a 4-byte user XID from data");
  // The lambda runs once for each value of either option, so MakeXid can refuse both options
  // given, or one option given twice.
  const auto count = [xid_options](const std::string &) { ++xid_options->given; };
  xid->add_option("--hex", xid_options->hex, "the data as hex, up to 255 bytes")->type_name(kHexLabel)->each(count);
  xid->add_option("--text", xid_options->text, "the data as text, stored in code page 866")
      ->type_name(kTextLabel)
      ->each(count);
  xid->footer("Give one of --hex and --text.");
  xid->callback(
      [&context, xid_options] { context.run = [&context, xid_options] { return MakeXid(context, *xid_options); }; });
}

}  // namespace klia
