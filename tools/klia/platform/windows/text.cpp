// Text on Windows: code page 866 converted through the Windows code-page functions, the
// console switched to UTF-8 while klia runs, the command line taken in UTF-16, and klia's
// UTF-8 to and from the system's UTF-16.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <vector>

#include "platform/text.h"
#include "platform/text_conversion.h"
#include "platform/windows/wide_text.h"

namespace klia {
namespace {

constexpr UINT kBoardCodePage = 866;

// Zero means klia never switched the console, so RestoreConsoleCodePage leaves it as it is.
UINT g_console_code_page = 0;  // the console's own, put back at exit

void RestoreConsoleCodePage() {
  if (g_console_code_page != 0) SetConsoleOutputCP(g_console_code_page);
}

// klia writes UTF-8 to the terminal on Windows (InitTerminalEncoding).
UINT CodePage(TextEncoding encoding) { return encoding == TextEncoding::kBoard ? kBoardCodePage : CP_UTF8; }

// Goes through UTF-16 in two passes each way: a first call with no buffer measures, a second
// fills. Input that is not valid UTF-8 fails, and so does a character the target code page cannot
// hold (lossy), rather than being replaced. Empty text returns early because a zero length makes
// the Windows calls fail, which would read as an error.
std::optional<std::string> Convert(std::string_view text, UINT from, UINT to) {
  if (text.empty()) return std::string();
  const DWORD strict = (from == CP_UTF8) ? MB_ERR_INVALID_CHARS : 0;
  const int wide_size = MultiByteToWideChar(from, strict, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_size <= 0) return std::nullopt;
  std::vector<wchar_t> wide(static_cast<size_t>(wide_size));
  MultiByteToWideChar(from, strict, text.data(), static_cast<int>(text.size()), wide.data(), wide_size);
  BOOL lossy = FALSE;
  // The default-character flag must be null when converting to UTF-8 or UTF-7, or
  // WideCharToMultiByte fails.
  BOOL *lossy_flag = (to == CP_UTF8 || to == CP_UTF7) ? nullptr : &lossy;
  const int size = WideCharToMultiByte(to, 0, wide.data(), wide_size, nullptr, 0, nullptr, lossy_flag);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(to, 0, wide.data(), wide_size, out.data(), size, nullptr, lossy_flag);
  if (lossy) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> ConvertText(std::string_view text, TextEncoding from, TextEncoding to) {
  return Convert(text, CodePage(from), CodePage(to));
}

void InitTerminalEncoding() {
  const UINT console = GetConsoleOutputCP();
  // A zero code page means there is no console. The old page is saved, and its restore registered
  // at exit, only when the switch to UTF-8 succeeded.
  if (console != 0 && console != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    g_console_code_page = console;
    std::atexit(RestoreConsoleCodePage);
  }
}

std::vector<std::string> CommandLineArguments(int argc, char **argv) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the wide command line cannot be split, the runtime's argv is used as it came.
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
  }
  for (int i = 0; i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // With a length of -1 the size counts the terminating zero. On failure a one-character buffer
    // is used, so the resize below leaves an empty argument.
    std::string argument(size > 0 ? static_cast<size_t>(size) : 1u, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument.data(), size, nullptr, nullptr);
    argument.resize(argument.size() - 1);  // the terminating zero
    arguments.push_back(argument);
  }
  LocalFree(wide);
  return arguments;
}

std::wstring Quote(const std::wstring &word) {
  // Words without a space, tab or quote go as they are; an empty word becomes "".
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

std::wstring Utf8ToWide(const std::string &text) {
  // Conversion failure yields an empty string; the resize drops the terminating zero counted by
  // -1.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
  wide.resize(wide.size() - 1);
  return wide;
}

std::string WideToUtf8(const std::wstring &wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

std::string ShellQuoted(const std::string &word) {
  // A file name cannot hold '"'; in double quotes cmd reads only '%' (and '!' with delayed
  // expansion), which a pasted command cannot escape either way.
  if (!word.empty() && word.find_first_of(" \t&|<>^(),;=!'`%") == std::string::npos) return word;
  return "\"" + word + "\"";
}

}  // namespace klia
