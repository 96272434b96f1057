#ifndef RELAY_HANDLER_RELAYTEXT_H
#define RELAY_HANDLER_RELAYTEXT_H

#include <cstdint>
#include <string>
#include <string_view>

// Replaces every Separator in Text by a CR LF pair, splits the result into lines as a
// string list splits its text (a line ends at CR, LF or CR LF; the text ends at its first
// NUL; empty lines between two breaks count; a break at the very end adds no empty line)
// and returns line N, counting from 1. Gives "" for N = 0 or when there are fewer than N
// lines. GetNthWord(RawHTTPCommand, 2, ' ') is the target of a well-formed request line.
std::string GetNthWord(const std::string& Text, std::uint8_t N, char Separator);

// Converts UTF-8 text into windows-1251 bytes. A character that has no windows-1251 form,
// and every byte that is not part of a well-formed UTF-8 sequence, becomes "?".
std::string Utf8ToWin1251(std::string_view AText);

// Escapes & < > " ' as &amp; &lt; &gt; &quot; &#39;; every other byte is kept.
std::string HTMLEscape(std::string_view AText);

#endif  // RELAY_HANDLER_RELAYTEXT_H
