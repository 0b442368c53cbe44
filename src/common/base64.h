#pragma once

// Base64 (RFC 4648): the standard padded alphabet for payloads, and base64url without padding
// for tokens. Everything here is pure and may be called from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace marlune::base64 {

// Standard padded Base64, in one line.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// base64url without padding.
std::string encode_url(std::string_view bytes);

// Standard padded Base64; the error names its kind only, never the input.
Result<std::string, std::string> decode(std::string_view text);

// base64url, strictly without padding, and the bits after the last whole byte zero, so that one
// text means one byte string; the error names its kind and offset only.
Result<std::string, std::string> decode_url(std::string_view text);

}  // namespace marlune::base64
