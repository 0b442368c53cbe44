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

// Without Unicode white space at either end (U+3000 and the other blanks included). Pure.
std::string_view trim(std::string_view utf8);

// Percent-encodes everything but the unreserved characters of RFC 3986. Pure.
std::string percent_encode(std::string_view s);

// `text` with every occurrence of `secret` replaced by "[redacted]"; an empty secret changes
// nothing. For server replies that may echo a token. Pure.
std::string without_secret(std::string text, std::string_view secret);

// True when a header value would break the header block (CR or LF). Pure.
bool has_line_break(std::string_view s);

}  // namespace marlune::api::text
