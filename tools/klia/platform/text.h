// Text: code page 866, the terminal's encoding, the command line, words for the system's shell.
// Each system's answer lies in platform/posix/ or platform/windows/; the build takes one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klia {

// Settles the terminal's encoding. On POSIX it is the locale's; on Windows klia writes UTF-8 and
// switches the console to it for as long as it runs. Call once at start-up.
void InitTerminalEncoding();

// The command line in the terminal's encoding. On Windows it is taken from the system in UTF-16,
// so that text outside the ANSI code page survives.
std::vector<std::string> CommandLineArguments(int argc, char **argv);

// Board text (code page 866) for display. Bytes that cannot be shown are written as \xNN.
std::string Cp866ToTerminal(std::string_view cp866);
// Board text as UTF-8 (for JSON).
std::string Cp866ToUtf8(std::string_view cp866);
// Typed text (terminal encoding) as code page 866; nothing when a character has no place in
// code page 866.
std::optional<std::string> TerminalToCp866(std::string_view text);

// A word as the system's command shell takes it back whole, to put into a command a person
// pastes: POSIX shells get it in single quotes unless it holds only characters no shell reads
// (letters, digits, and _ @ % + = : , . / -), Windows' cmd in double quotes when it holds a space
// or a character cmd reads (& | < > ^ ( ) and the like).
std::string ShellQuoted(const std::string &word);

}  // namespace klia
