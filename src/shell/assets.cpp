/*
 * Answers a page's request for a file. The request path is normalised into a table key, the key
 * and two fallback spellings are looked up in an index over the compressed entries, and the hit is
 * decompressed and given a content type from its name and bytes. The index is filled once in the
 * constructor and lookups only read it, so they need no lock. A missing key and data that fails to
 * decompress both come back as nothing, so the caller sees the same miss for either.
 */
#include "shell/assets.h"

#include <array>

#include <brotli/decode.h>

#include "common/log.h"
#include "common/utf8.h"

namespace marlune::shell {
namespace {

spdlog::logger& assets_log() { return log::get("marlune_lib::shell"); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Gives -1 for a character that is not a hex digit, which keeps it distinct from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Signature {
  std::string_view magic;
  size_t offset;
  std::string_view type;
};

// Binary formats recognised by their first bytes; text formats fall through to the extension.
std::optional<std::string_view> sniff(std::string_view bytes) {
  // The signatures that contain a zero byte state their length, since a view built from a bare
  // literal stops at the first zero; the icon's would then be empty and match everything. The wasm
  // literal is split because "a" would otherwise be read as part of the hex escape.
  static constexpr std::array<Signature, 11> kSignatures{{
      {"\x89PNG\r\n\x1a\n", 0, "image/png"},
      {"\xFF\xD8\xFF", 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {"WEBP", 8, "image/webp"},
      {std::string_view("\x00\x00\x01\x00", 4), 0, "image/vnd.microsoft.icon"},
      {"wOFF", 0, "font/woff"},
      {"wOF2", 0, "font/woff2"},
      {"%PDF-", 0, "application/pdf"},
      {std::string_view("\x00" "asm", 4), 0, "application/wasm"},
      {"OggS", 0, "audio/ogg"},
  }};
  for (const auto& s : kSignatures) {
    // The length is tested first because substr throws when the offset lies past the end.
    if (bytes.size() >= s.offset + s.magic.size() && bytes.substr(s.offset, s.magic.size()) == s.magic) {
      if (s.type == "image/webp" && !starts_with(bytes, "RIFF")) continue;
      return s.type;
    }
  }
  return std::nullopt;
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {
  // The index keys are views into the entries, so the entries must outlive the table. For a
  // duplicate key, emplace keeps the first entry.
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return brotli_decompress(entries_[it->second].data);
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  std::array<uint8_t, 4096> buffer{};
  const uint8_t* next_in = compressed.data();
  size_t avail_in = compressed.size();
  // This starting value only lets the loop begin; the decoder's own results drive it from then on.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    // Input is whole: asking for more means the stream is cut short.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0) break;
    // Each round offers the whole buffer again, so its size minus what is left is exactly what
    // this round produced.
    size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string asset_key_for_path(std::string_view path) {
  // Cutting comes before decoding, so an encoded "%3F" stays part of the name. For example
  // "/a%20b/?x=1" becomes "/a%20b/", then "/a%20b", then "/a b".
  path = path.substr(0, path.find_first_of("?#"));
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string raw;
  raw.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "/100%" stays "/100%".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(path[i]);
  }
  std::string decoded = utf8::lossy(raw);
  if (decoded.empty()) return std::string(kDashboardPage);
  if (decoded.front() == '/') return decoded;
  return "/" + decoded;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  struct Ext {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Ext, 5> kExtensions{{
      {".css", "text/css"},
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
  }};
  for (const auto& e : kExtensions)
    if (ends_with(key, e.ext)) return std::string(e.type);
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string key = asset_key_for_path(request_path);
  // The exact key wins over the fallbacks: "/island" misses, then "/island.html" is tried, then
  // "/island/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (auto bytes = table.get(candidate)) {
      // The type is worked out before the bytes are moved into the result, as it may depend on
      // them.
      std::string type = content_type_for(candidate, *bytes);
      return ServedAsset{candidate, std::move(*bytes), std::move(type)};
    }
  }
  assets_log().warn("asset not found: {}", key);
  return std::nullopt;
}

}  // namespace marlune::shell
