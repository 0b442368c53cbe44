/*
 * Converts bytes to and from Base64 by way of OpenSSL's block coder, which knows the standard
 * padded alphabet only. The URL forms are built on top: encode_url rewrites the standard output,
 * and decode_url checks its input strictly, turns it back into the standard form and hands it to
 * decode. Failures come back as short texts that leave the input out. No state is kept between
 * calls.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace marlune::base64 {
namespace {

// Gives -1 for '=', '+' and '/' as well, which is how decode_url refuses padding and the standard
// alphabet.
int url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// The buffer holds four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3)
// = 8, plus one for the NUL that the resize cuts off again.
std::string encode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode_url(std::string_view bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return unexpected(std::string("invalid input length"));
  // OpenSSL takes padding inside the text too and writes zero bytes for it.
  if (const auto pad = text.find('='); pad != std::string_view::npos &&
      (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos))
    return unexpected(std::string("invalid input"));
  std::string out(text.size() / 4 * 3, '\0');
  // For "QUI=" OpenSSL reports 3 bytes; taking off one for the padding leaves the 2 bytes "AB".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return unexpected(std::string("invalid input"));
  // The decoder counts the padding as bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (static_cast<std::size_t>(n) < padding) return unexpected(std::string("invalid input"));
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Result<std::string, std::string> decode_url(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (url_value(static_cast<unsigned char>(text[i])) < 0)
      return unexpected(fmt::format("invalid symbol at offset {}", i));
  // One leftover symbol carries 6 bits, too few for a byte, so no input has this length.
  if (text.size() % 4 == 1) return unexpected(std::string("invalid input length"));
  // The bits after the last whole byte must be zero, or two texts would mean the same bytes.
  if (const std::size_t rest = text.size() % 4; rest != 0) {
    const int last = url_value(static_cast<unsigned char>(text.back()));
    // Two leftover symbols hold 12 bits for one byte, so 4 are unused; three hold 18 for two
    // bytes, so 2 are. "QQ" passes (Q is 16, low four bits zero), while "QR" fails at offset 1.
    const int unused = rest == 2 ? 0x0F : 0x03;
    if ((last & unused) != 0) return unexpected(fmt::format("invalid last symbol at offset {}", text.size() - 1));
  }
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // The outer remainder turns 4 into 0 when the length is already a multiple of four; 6 symbols
  // get two '='.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return decode(standard);
}

}  // namespace marlune::base64
