/*
 * Escapes text for a URL one byte at a time, so a multi-byte UTF-8 character becomes several
 * escapes.
 */
#include "api/text.h"

namespace marlune::api::text {

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up give an index from 8 to 15 below.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: a space (0x20) becomes %20.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace marlune::api::text
