#pragma once

// Small text helpers of the speech client: URL and header safety.

#include <cstddef>
#include <string>
#include <string_view>

namespace marlune::api::text {

// Percent-encodes everything but the unreserved characters of RFC 3986. Pure.
std::string percent_encode(std::string_view s);

// `text` with every occurrence of `secret` replaced by "[redacted]"; an empty secret changes
// nothing. For server replies that may echo a token. Pure.
std::string without_secret(std::string text, std::string_view secret);

// True when a header value would break the header block (CR or LF). Pure.
bool has_line_break(std::string_view s);

}  // namespace marlune::api::text
