/*
 * Decodes, repairs, cuts and cleans UTF-8. The functions that must judge validity rest on decode,
 * which reports how many bytes to step over, at least one even for broken input, so loops that
 * advance by that length end. Counting and cutting skip decoding and only tell continuation bytes
 * from others. Functions that return a view point into the caller's text, which must outlive the
 * view.
 */
#include "common/utf8.h"

#include <fmt/format.h>

namespace marlune::utf8 {
namespace {

// Length of the sequence that lead byte `c` begins; 0 when it begins none.
std::size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could begin only overlong forms, and F5 and above because
  // they would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// `at` must be below s.size(), as the first byte is read unchecked.
Decoded decode(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t len = sequence_length(c);
  if (len == 1) return {c, 1, true};
  if (len == 0) return {0xFFFD, 1, false};
  // Keeps the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for two, three or four bytes. For
  // E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if (at + k >= s.size()) return {0xFFFD, k, false};
    const auto d = static_cast<unsigned char>(s[at + k]);
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      else if (c == 0xED) hi = 0x9F;
      else if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;
    }
    // Length k stops before the offending byte, so the next call starts on it: E2 82 41 gives one
    // invalid step of 2 bytes and then "A".
    if (d < lo || d > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, len, true};
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      out.append(kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

std::string_view prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      // Stops where character n + 1 begins, so the continuation bytes of character n are kept:
      // "aéb" with n = 2 gives the 3 bytes of "aé".
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

std::string_view prefix_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte left out; if it continues a character, the cut moves back to that
  // character's lead byte. "aé" with max = 2 gives "a".
  std::size_t end = max;
  while (end > 0 && is_continuation(s[end])) --end;
  return s.substr(0, end);
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode(s, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start])) --start;
    const auto d = decode(s, start);
    // The length test catches stray continuation bytes: in "x", space, 0x80, the walk back lands
    // on the space, whose one byte does not reach the end, so nothing is trimmed.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

Cleaned without_controls(std::string_view s) {
  Cleaned out;
  out.text.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode(s, i);
    if (!d.valid) {
      ++out.removed;
    } else if (d.code_point == '\r') {
      // Only the CR is dropped here; the LF is copied in the next round. A lone CR is replaced and
      // not counted: "a\r\nb\rc" gives "a\nb\nc" with removed = 1.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++out.removed;
      else out.text += '\n';
    } else if (d.code_point == '\t' || d.code_point == '\n' || !is_control(d.code_point)) {
      out.text.append(s.substr(i, d.length));
    } else {
      ++out.removed;
    }
    i += d.length;
  }
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {  // the common case, byte by byte
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const auto d = decode(s, i);
    if (!d.valid) {
      // Escapes each byte of the broken sequence, so the log shows the raw input and not a
      // replacement character.
      for (std::size_t k = 0; k < d.length; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
    } else if (d.code_point == '\n') {
      out += "\\n";
    } else if (d.code_point == '\r') {
      out += "\\r";
    } else if (d.code_point == '\t') {
      out += "\\t";
    } else if (d.code_point < 0x80 && is_control(d.code_point)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.code_point));
    } else if (is_control(d.code_point)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.code_point));
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace marlune::utf8
