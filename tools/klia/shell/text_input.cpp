// Numbers and hex bytes as a person types them, each refused with a message naming the argument.
#include "shell/text_input.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "platform/text.h"
#include "shell/errors.h"

namespace klia {

// Takes decimal, or hex after "0x"/"0X"; the prefix counts only with a digit after it, so "0x"
// alone is read as decimal and refused at the 'x'.
uint64_t ParseUnsigned(const std::string &text, uint64_t min, uint64_t max, const std::string &what) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  const auto fail = [&]() { return UsageError(what + ": \"" + text + "\" is not a number from " + range); };
  size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Empty text, or a prefix with nothing after it, is refused rather than read as 0.
  if (i >= text.size()) throw fail();
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned digit;
    if (std::isdigit(c)) {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    } else {
      throw fail();
    }
    // Refuses before multiplying, so the value never wraps: it goes on only when value * base +
    // digit <= max. With max 255 in decimal, value 25 and digit 6 fail because (255 - 6) / 10 = 24
    // < 25, while digit 5 passes because 250 / 10 = 25. The first test keeps max - digit from
    // going below zero.
    if (digit > max || value > (max - digit) / base) throw fail();
    value = value * base + digit;
  }
  // The minimum can only be checked once all digits are in, since a number grows with each digit.
  if (value < min) throw fail();
  return value;
}

// With `secret`, messages name "the value" instead of quoting the text.
std::vector<uint8_t> ParseHex(const std::string &text, const std::string &what, bool secret) {
  const std::string shown = secret ? "the value" : "\"" + text + "\"";
  std::string digits;
  size_t i = 0;
  // Unlike ParseUnsigned, a bare "0x" is accepted here and gives no bytes.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c)) {
      digits += static_cast<char>(c);
    } else if (c == ' ' || c == ':' || c == '-' || c == '\t') {
      // A separator may stand only between whole bytes: "ab:cd" passes, "a:bcd" is refused.
      if (digits.size() % 2 != 0) {
        throw UsageError(what + ": " + shown + " splits a byte; give two hex digits per byte");
      }
    } else {
      throw UsageError(what + ": " + shown + " is not hex (character '" + std::string(1, static_cast<char>(c)) + "')");
    }
  }
  // Empty text, or separators alone, give an empty vector, not an error.
  if (digits.size() % 2 != 0) throw UsageError(what + ": " + shown + " has an odd number of hex digits");
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < digits.size(); k += 2) {
    // Each pair is two hex digits, so stoul cannot fail or go past 0xFF here.
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
  }
  return bytes;
}

// A length error reports the byte count only, so it holds nothing of a secret's text.
std::vector<uint8_t> ParseHexExactly(const std::string &text, size_t size, const std::string &what, bool secret) {
  std::vector<uint8_t> bytes = ParseHex(text, what, secret);
  if (bytes.size() != size) {
    throw UsageError(what + ": needs exactly " + std::to_string(size) + " bytes (" + std::to_string(2 * size) +
                     " hex digits), got " + std::to_string(bytes.size()));
  }
  return bytes;
}

// Case-insensitive: "YES" and "On" are accepted.
bool ParseFlag(const std::string &text, const std::string &what) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
  if (t == "0" || t == "no" || t == "false" || t == "off") return false;
  throw UsageError(what + ": \"" + text + "\" is not a flag (1/0, yes/no, true/false, on/off)");
}

// Always lowercase, two digits per byte, high nibble first.
std::string ToHex(const uint8_t *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

namespace {

// The text column's characters for bytes 0x80 to 0xFE in code page 866, in the terminal's
// encoding, converted once. A byte the terminal cannot show stays '.', as does 0xFF (a
// no-break space, and what erased memory reads as).
const std::array<std::string, 0x7F> &Cp866Column() {
  // Filled once, on the first call; entry i is byte 0x80 + i. A conversion that is empty or begins
  // with '\\' shows as '.'.
  static const std::array<std::string, 0x7F> column = [] {
    std::array<std::string, 0x7F> characters;
    for (unsigned byte = 0x80; byte < 0xFF; ++byte) {
      const std::string text = Cp866ToTerminal(std::string(1, static_cast<char>(byte)));
      characters[byte - 0x80] = text.empty() || text[0] == '\\' ? "." : text;
    }
    return characters;
  }();
  return column;
}

}  // namespace

// Each line holds the offset base + line in eight hex digits, then 16 bytes with an extra space
// after the eighth. A short last line is padded with three spaces per missing byte so its text
// column lines up. For example, 20 bytes at base 0 give a line at 00000000 and one at 00000010
// holding 4 bytes and 12 pads.
std::string Hexdump(const uint8_t *data, size_t size, uint64_t base, TextColumn column) {
  std::string text;
  char piece[16];
  for (size_t line = 0; line < size; line += 16) {
    std::snprintf(piece, sizeof piece, "%08llx ", static_cast<unsigned long long>(base + line));
    text += piece;
    for (size_t k = 0; k < 16; ++k) {
      if (k == 8) text += ' ';
      if (line + k < size) {
        std::snprintf(piece, sizeof piece, " %02x", data[line + k]);
        text += piece;
      } else {
        text += "   ";
      }
    }
    text += "  |";
    for (size_t k = 0; k < 16 && line + k < size; ++k) {
      const uint8_t c = data[line + k];
      if (c >= 0x20 && c < 0x7F) {
        text += static_cast<char>(c);
      } else if (column == TextColumn::kCp866 && c >= 0x80 && c < 0xFF) {
        text += Cp866Column()[c - 0x80];
      } else {
        text += '.';
      }
    }
    text += "|\n";
  }
  return text;
}

}  // namespace klia
