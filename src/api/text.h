#pragma once

// Small text helpers of the speech client: URL safety.

#include <string>
#include <string_view>

namespace marlune::api::text {

// Percent-encodes everything but the unreserved characters of RFC 3986. Pure.
std::string percent_encode(std::string_view s);

}  // namespace marlune::api::text
