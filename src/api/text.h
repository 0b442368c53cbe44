#pragma once

// Small text helpers of the speech client: UTF-8 handling, trimming and redaction.

#include <cstddef>
#include <string>
#include <string_view>

namespace marlune::api::text {

// Valid UTF-8, with every invalid or incomplete sequence replaced by U+FFFD. Pure.
std::string utf8_lossy(std::string_view bytes);

// Number of characters (code points) of valid UTF-8. Pure.
std::size_t char_count(std::string_view utf8);

// The first `n` characters of valid UTF-8, never cut inside one. Pure.
std::string_view char_prefix(std::string_view utf8, std::size_t n);

// At most `max_bytes` bytes of UTF-8, cut before a character that would not fit whole. Pure.
std::string_view byte_prefix(std::string_view utf8, std::size_t max_bytes);

// Without Unicode white space at either end (U+3000 and the other blanks included). Pure.
std::string_view trim(std::string_view utf8);

// Percent-encodes everything but the unreserved characters of RFC 3986. Pure.
std::string percent_encode(std::string_view s);

// True when a header value would break the header block (CR or LF). Pure.
bool has_line_break(std::string_view s);

}  // namespace marlune::api::text
