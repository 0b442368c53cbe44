#pragma once

// Secrets kept out of what goes to a log line or an error text. Pure; any thread.

#include <initializer_list>
#include <string>
#include <string_view>

namespace marlune::redact {

// What stands where a secret was.
inline constexpr std::string_view kMark = "[redacted]";

// `text` with every occurrence of `secret` replaced by kMark; an empty secret changes nothing.
// For server replies that may echo a credential.
std::string without_secret(std::string text, std::string_view secret);
std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace marlune::redact
