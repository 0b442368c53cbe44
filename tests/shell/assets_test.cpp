/*
 * Checks the path from a request address to served bytes: the address becomes a table key, the
 * Brotli data stored under it is decompressed, and a content type is picked from the key and the
 * bytes. The key and type rules are first tried alone, then together through serve_asset on a
 * small table the fixture compresses itself. The last test reads the table built into the program
 * and follows the script and style references in its two pages.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlune::shell {
namespace {

// The buffer starts at the encoder's own upper bound plus 16 spare bytes. `size` goes in as that
// capacity and comes back as the number of bytes written, so the final resize must use it or the
// data would end in stray zeros.
std::vector<unsigned char> compress(std::string_view data) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The length 16 has to be given: 8 signature bytes, 4 length bytes and "IHDR". Built from a plain
// C string, the text would stop at the first zero byte, after 8.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

struct Fixture {
  std::vector<unsigned char> index = compress("<!doctype html><title>dashboard</title>");
  std::vector<unsigned char> island = compress("<!doctype html><title>island</title>");
  std::vector<unsigned char> script = compress("export const x = 1;");
  std::vector<unsigned char> png = compress(kPng);
  std::vector<unsigned char> svg = compress(kSvg);
  // Half of a real stream: it starts as valid Brotli and then runs out of input, which is a
  // different failure from `garbage`, whose bytes were never compressed at all.
  std::vector<unsigned char> corrupt = [] {
    auto c = compress(std::string(5000, 'a') + "tail");
    c.resize(c.size() / 2);
    return c;
  }();
  std::vector<unsigned char> garbage{0xff, 0x00, 0x13, 0x37};
  // Members initialise in the order they are declared, so this list must stay below the byte
  // vectors it names and above the table built from it.
  std::vector<AssetEntry> entries{
      {"/index.html", index},       {"/island.html", island},   {"/assets/main-AbCd1234.js", script},
      {"/app-icon.png", png},       {"/favicon.svg", svg},      {"/docs/index.html", island},
      {"/cut.js", corrupt},         {"/garbage.css", garbage},  {"/中文.html", island},
  };
  AssetTable table{entries};
};

TEST(AssetKey, RequestPathsMapToTableKeys) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Query and fragment are cut first, so "/?x=1" is left as "/" and becomes the index page. One
  // trailing slash goes, not all: "/dir//" gives "/dir/". A broken escape such as "%zz" stays as
  // written, while an escape that decodes to invalid UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/main.js?v=3", "/assets/main.js"},
      {"/assets/main.js#frag", "/assets/main.js"},
      {"/?x=1", "/index.html"},
      {"/#/settings", "/index.html"},
      {"/assets%2Fmain.js", "/assets/main.js"},
      {"/%E4%B8%AD%E6%96%87.html", "/中文.html"},
      {"/%FF.js", "/\xEF\xBF\xBD.js"},
      {"/%zz.js", "/%zz.js"},
      {"/a%2", "/a%2"},
      {"/dir//", "/dir/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(asset_key_for_path(c.path), c.key);
  }
}

TEST(AssetContentType, SvgFirstThenSignatureThenExtension) {
  struct Case {
    std::string_view key;
    std::string bytes;
    std::string_view type;
  };
  // PNG bytes under "/renamed.bin" still give image/png, so the signature beats the extension.
  // Plain text under "/odd.ico" has no known signature and falls back to the extension, and an
  // unknown or absent extension ends at application/octet-stream.
  const Case cases[] = {
      {"/favicon.svg", kSvg, "image/svg+xml"},
      {"/app-icon.png", kPng, "image/png"},
      {"/renamed.bin", kPng, "image/png"},
      {"/photo.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/a.css", "body{}", "text/css"},
      {"/a.html", "<!doctype html>", "text/html"},
      {"/assets/a.js", "export {}", "text/javascript"},
      {"/a.json", "{}", "application/json"},
      {"/favicon.ico", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
      {"/odd.ico", "text", "image/vnd.microsoft.icon"},
      {"/font.woff2", "wOF2....", "font/woff2"},
      {"/readme.txt", "hello", "application/octet-stream"},
      {"/noext", "hello", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(content_type_for(c.key, c.bytes), c.type);
  }
}

TEST(AssetTable, ServesEntriesAndTreatsCorruptDataAsMissing) {
  Fixture f;
  struct Case {
    std::string_view path;
    // No key means that nothing may be served for the path.
    std::optional<std::string_view> key;
    std::string_view type;
  };
  // The fallbacks show here: "/island" has no entry of its own and finds "/island.html", and
  // "/docs" finds "/docs/index.html". The two damaged entries get the same answer as a path that
  // is not in the table.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/assets/main-AbCd1234.js?x#y", "/assets/main-AbCd1234.js", "text/javascript"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/island", "/island.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/cut.js", std::nullopt, ""},
      {"/garbage.css", std::nullopt, ""},
      {"/missing.js", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto served = serve_asset(f.table, c.path);
    ASSERT_EQ(served.has_value(), c.key.has_value());
    // The assertion above made both sides agree, so past this point `c.key` holds a value too.
    if (!served) continue;
    EXPECT_EQ(served->key, *c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->bytes, *f.table.get(*c.key));
  }
  EXPECT_EQ(f.table.get("/app-icon.png"), kPng);
  // Damaged entries are still listed, so the count stays at nine; they count as missing only when
  // their bytes are asked for.
  EXPECT_EQ(f.table.entries().size(), f.entries.size());
  EXPECT_EQ(f.table.entries()[2].key, "/assets/main-AbCd1234.js");
}

TEST(EmbeddedAssets, HoldTheTwoPagesAndTheirScripts) {
  const auto& table = embedded_assets();
  auto index = table.get("/index.html");
  auto island = table.get("/island.html");
  ASSERT_TRUE(index && island);
  EXPECT_NE(index->find("id=\"root\""), std::string::npos);
  EXPECT_NE(island->find("lang=\"zh-CN\""), std::string::npos);
  // Every script and style sheet the pages name is in the table.
  for (const std::string* page : {&*index, &*island}) {
    // Takes the text from "/assets/" up to the closing quote as a key, then searches again one
    // character further on, so the same reference is not found twice.
    for (size_t at = page->find("/assets/"); at != std::string::npos; at = page->find("/assets/", at + 1)) {
      const std::string key = page->substr(at, page->find('"', at) - at);
      SCOPED_TRACE(key);
      EXPECT_TRUE(table.get(key).has_value());
    }
  }
}

}  // namespace
}  // namespace marlune::shell
