#pragma once

// The WHATWG URL Standard's parser for URLs of the program's own kind: an absolute URL of a
// non-special scheme ("marlune://..."), without a base URL; and its
// application/x-www-form-urlencoded parser for query strings. No Debian library implements the
// WHATWG rules, and deep links must read exactly as a browser would write them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace marlune {

struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // none: no authority
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;     // segments, when the path is not opaque
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;     // serialised, without "?"
  std::optional<std::string> fragment;  // serialised, without "#"

  // The serialisation ("href"); `pathname` the path's.
  std::string href() const;
  std::string pathname() const;
};

// Pure. Fails for special schemes (http, https, ws, wss, ftp, file) and for what the Standard
// refuses; the text names the failure's kind only, never the input.
Result<WebUrl, std::string> parse_web_url(std::string_view input);

// A configured service address: without blanks and trailing "/", "https://" in front when it
// names no scheme; empty when nothing is configured. Pure.
std::string normalized_base_url(std::string_view configured);

// Name-value pairs in order: "+" is a space, percent escapes decoded, invalid UTF-8 replaced. Pure.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Outside text for a URL's query or path: everything but the unreserved characters of RFC 3986
// percent-encoded, so it cannot change what the URL does. Pure.
std::string percent_encode(std::string_view s);

}  // namespace marlune
