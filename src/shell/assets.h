#pragma once

// The page assets compiled into the program: each file of the front-end build, keyed by its URL
// path and stored Brotli-compressed. Requests decompress their entry afresh.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace marlune::shell {

struct AssetEntry {
  std::string_view key;                 // "/index.html", "/assets/main-XXXXXXXX.js"
  std::span<const unsigned char> data;  // Brotli-compressed
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries);

  // Any thread. The decompressed bytes, or nothing when the key is missing or its data is corrupt.
  std::optional<std::string> get(std::string_view key) const;
  // Every entry in table order.
  std::span<const AssetEntry> entries() const { return entries_; }
  // Hashes a content security policy would list; none, since no policy is configured.
  std::vector<std::string> script_hashes() const { return {}; }

 private:
  std::span<const AssetEntry> entries_;
  std::unordered_map<std::string_view, size_t> index_;
};

// The pages of the product, generated at build time from frontend/dist.
const AssetTable& embedded_assets();

inline constexpr std::string_view kDashboardPage = "/index.html";
inline constexpr std::string_view kIslandPage = "/island.html";

// Whole-buffer Brotli decompression; nothing on any decoder error or trailing garbage.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The table key for the path of a request URL (everything after the origin): cut at the first
// "?" or "#", one trailing "/" dropped, percent-decoded as UTF-8 (bad sequences become U+FFFD);
// empty means the dashboard page.
std::string asset_key_for_path(std::string_view path);

// The Content-Type served for an entry: ".svg" first, then the bytes' signature, then the extension.
std::string content_type_for(std::string_view key, std::string_view bytes);

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// Looks up a request path, retrying a miss with ".html" and "/index.html" appended; logs a miss.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace marlune::shell
