#pragma once

// UTF-8 text: validation, repair, counting, cutting and trimming by character. Everything here
// is pure and may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace marlune::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step through text: the code point at a position and the bytes it takes. An invalid or
// cut sequence is `valid == false`, `length` being its longest well-formed start (at least 1).
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};
Decoded decode(std::string_view s, std::size_t at);

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid(std::string_view s);

// Valid UTF-8 with each invalid or cut sequence (its longest well-formed start) replaced by one
// U+FFFD.
std::string lossy(std::string_view bytes);

// Characters of valid UTF-8; in broken text every byte that is not a continuation byte counts.
std::size_t char_count(std::string_view s);

// The first `n` characters, never cut inside one.
std::string_view prefix(std::string_view s, std::size_t n);
// At most `max` bytes, cut before a character rather than inside one.
std::string_view prefix_bytes(std::string_view s, std::size_t max);

// Appends `cp` encoded as UTF-8.
void append(std::string& out, char32_t cp);

// Unicode white space (U+0085, U+00A0, U+3000 and the other blanks too).
bool is_white_space(char32_t cp);
// Without white space at either end; invalid bytes are never white space.
std::string_view trim(std::string_view s);

// C0 (U+0000..U+001F), DEL and C1 (U+0080..U+009F).
bool is_control(char32_t cp);

// Text fit to paste into any window: CR LF and a lone CR become LF; every other control
// character but tab and LF, and every invalid byte, is taken out. `removed` counts what was
// taken out (the CR of a CR LF too).
struct Cleaned {
  std::string text;
  std::size_t removed = 0;
};
Cleaned without_controls(std::string_view s);

// One line for a log: each control character and invalid byte written as an escape (\n, \r,
// \t, \x1b; \u0085 for C1), a backslash as it is.
std::string escape_controls(std::string_view s);

}  // namespace marlune::utf8
