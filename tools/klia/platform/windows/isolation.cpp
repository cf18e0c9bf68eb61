// A command run where it cannot change a file, on Windows: a restricted token (every privilege
// but change-notify dropped) at low integrity, inside a job object that lets it start no process
// of its own and ends it with klia; only the environment klia gives it, and of klia's handles
// only its standard streams and the channel. A process at low integrity may write only what is
// labelled low: the paths klia leaves writable are given that label; the board's device, the
// board image, the transport and the site's files stay out of its reach, and what it asks of
// the board goes through klia's end of the channel.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/windows/wide_text.h"

namespace klia {
namespace {

// Closes a handle when it goes.
class Owned {
 public:
  Owned() = default;
  explicit Owned(HANDLE handle) : handle_(handle) {}
  ~Owned() { Reset(); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  HANDLE get() const { return handle_; }
  HANDLE *out() {
    Reset();
    return &handle_;
  }
  void Reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::string SystemWords(DWORD error) {
  wchar_t *text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string words = text != nullptr ? WideToUtf8(text) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
  return words;
}

std::string Failed(const std::string &what) { return what + " (" + SystemWords(GetLastError()) + ")"; }

// The low integrity label: a process at low integrity may write a file labelled so.
bool LabelLow(const std::string &path, std::string &why) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Mandatory label: low, no write up.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    why = Failed("the low integrity label cannot be made");
    return false;
  }
  PACL sacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted);
  std::wstring wide = Utf8ToWide(path);
  const DWORD result =
      SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
  LocalFree(descriptor);
  if (result != ERROR_SUCCESS) {
    why = "cannot leave " + path + " writable (" + SystemWords(result) + ")";
    return false;
  }
  return true;
}

// The restricted token at low integrity the command runs with.
bool LowToken(Owned &token, std::string &why) {
  Owned own;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, own.out())) {
    why = Failed("klia's own token cannot be read");
    return false;
  }
  if (!CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0, nullptr, token.out())) {
    why = Failed("the system refuses a restricted token");
    return false;
  }
  PSID low = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-16-4096", &low)) {
    why = Failed("the low integrity level cannot be named");
    return false;
  }
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  label.Label.Sid = low;
  const BOOL set = SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                                       static_cast<DWORD>(sizeof label + GetLengthSid(low)));
  LocalFree(low);
  if (!set) {
    why = Failed("the system refuses a token at low integrity");
    return false;
  }
  return true;
}

// The job: no process of its own, ended with klia (its handle is klia's alone), and an exception
// it does not handle ends it rather than waiting for a debugger.
bool Job(Owned &job, std::string &why) {
  if (!(*job.out() = CreateJobObjectW(nullptr, nullptr))) {
    why = Failed("the system refuses a job object");
    return false;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    why = Failed("the job object's limits cannot be set");
    return false;
  }
  return true;
}

// An inheritable copy of a handle of klia's, or null when there is none to copy.
HANDLE InheritableCopy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>> &environment) {
  std::wstring block;
  for (const auto &[name, value] : environment) {
    block += Utf8ToWide(name) + L"=" + Utf8ToWide(value);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

bool SameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(static_cast<unsigned char>(a[i])) != std::towupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether this process runs under Wine, which keeps integrity levels but enforces none.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> EnvironmentVariables() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char **entry = _environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=', 1);  // Windows keeps names such as "=C:" for itself
    if (equals == std::string::npos || text[0] == '=') continue;
    variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return variables;
}

int RunIsolatedAndWait(const std::vector<std::string> &command, const Isolation &isolation, std::string &why,
                       int *signal) {
  if (signal != nullptr) *signal = 0;
  if (command.empty()) return -1;
  // Wine refuses the label, and enforces none: there the paths are writable as they are.
  for (const std::string &path : isolation.writable) {
    if (!LabelLow(path, why) && !UnderWine()) return -2;
  }
  why.clear();
  Owned token, job;
  if (!LowToken(token, why) || !Job(job, why)) return -2;

  // The channel: the command reads what klia writes to `to_command`, and writes what klia reads
  // from `from_command`; only the command's ends are inheritable.
  Owned command_reads, klia_writes, klia_reads, command_writes;
  std::vector<std::pair<std::string, std::string>> environment;
  for (const auto &variable : isolation.environment) {
    if (!isolation.channel || !SameName(variable.first, isolation.channel->variable)) environment.push_back(variable);
  }
  if (isolation.channel) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(command_reads.out(), klia_writes.out(), &inherited, 0) ||
        !CreatePipe(klia_reads.out(), command_writes.out(), &inherited, 0) ||
        !SetHandleInformation(klia_writes.get(), HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(klia_reads.get(), HANDLE_FLAG_INHERIT, 0)) {
      why = Failed("the channel to the command cannot be made");
      return -2;
    }
    environment.emplace_back(isolation.channel->variable,
                             std::to_string(reinterpret_cast<uintptr_t>(command_reads.get())) + ";" +
                                 std::to_string(reinterpret_cast<uintptr_t>(command_writes.get())));
  }
  // The command's standard streams: klia's own (standard error as given), inheritable copies.
  HANDLE error_handle = GetStdHandle(STD_ERROR_HANDLE);
  if (isolation.standard_error >= 0) {
    const intptr_t given = _get_osfhandle(isolation.standard_error);
    if (given != -1) error_handle = reinterpret_cast<HANDLE>(given);
  }
  Owned in(InheritableCopy(GetStdHandle(STD_INPUT_HANDLE))), out(InheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE))),
      err(InheritableCopy(error_handle));
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {in.get(), out.get(), err.get(), command_reads.get(), command_writes.get()}) {
    if (handle != nullptr) inherited.push_back(handle);
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes_memory(size);
  auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    why = Failed("the command's handles cannot be named");
    return -2;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  startup.lpAttributeList = attributes;

  std::wstring line;
  for (const std::string &word : command) line += (line.empty() ? L"" : L" ") + Quote(Utf8ToWide(word));
  std::wstring block = EnvironmentBlock(environment);
  PROCESS_INFORMATION process{};
  std::fflush(stdout);
  std::fflush(stderr);
  const BOOL created =
      CreateProcessAsUserW(token.get(), nullptr, line.data(), nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                           nullptr, &startup.StartupInfo, &process);
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) {
    if (create_error == ERROR_FILE_NOT_FOUND || create_error == ERROR_PATH_NOT_FOUND) return -1;
    SetLastError(create_error);
    why = Failed("the system refuses to start the command with a restricted token");
    return -2;
  }
  Owned process_handle(process.hProcess), thread_handle(process.hThread);
  if (!AssignProcessToJobObject(job.get(), process.hProcess)) {
    why = Failed("the command cannot be put into its job object");
    TerminateProcess(process.hProcess, 1);
    return -2;
  }
  ResumeThread(process.hThread);
  // The command's ends are its own now: klia's copies go, so that the channel ends when it does.
  command_reads.Reset();
  command_writes.Reset();
  in.Reset();
  out.Reset();
  err.Reset();
  // Ctrl-C reaches the command, which ends as it should; klia waits for it.
  SetConsoleCtrlHandler(nullptr, TRUE);
  if (isolation.channel) {
    isolation.channel->serve(reinterpret_cast<uintptr_t>(klia_reads.get()),
                             reinterpret_cast<uintptr_t>(klia_writes.get()), UINT64_MAX);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  SetConsoleCtrlHandler(nullptr, FALSE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}

bool IsolationBuilt() { return true; }

bool RunsIsolated(const std::vector<std::string> &) {
  BOOL in_job = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) || !in_job) return false;
  Owned token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  unsigned char buffer[256];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer, sizeof buffer, &size)) return false;
  const auto *label = reinterpret_cast<const TOKEN_MANDATORY_LABEL *>(buffer);
  const DWORD level =
      *GetSidSubAuthority(label->Label.Sid, static_cast<DWORD>(*GetSidSubAuthorityCount(label->Label.Sid) - 1));
  // Wine keeps the level klia started with: there the job is all that can be checked.
  return level <= SECURITY_MANDATORY_LOW_RID || UnderWine();
}

std::string IsolationNotEnforced() {
  return UnderWine() ? "Wine keeps no integrity levels: the command could write what klia may" : "";
}

}  // namespace klia
