/*
 * Compresses every page with Brotli once, at construction, and builds one asset table over the
 * results, which options() hands to the shell. The table goes out as a raw pointer, so this object
 * must outlive the shell that uses it.
 */
#include "inline_pages.h"

#include <brotli/encode.h>

#include <stdexcept>

namespace marlune::shell {

InlinePages::InlinePages(std::vector<std::pair<std::string, std::string>> pages) {
  for (auto& [key, text] : pages) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Capacity going in, compressed length coming out; the buffer is cut to it afterwards.
    size_t size = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()))
      throw std::runtime_error("cannot compress the page " + key);
    out.resize(size);
    keys_.push_back(std::move(key));
    data_.push_back(std::move(out));
  }
  for (size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], data_[i]});
  table_ = std::make_unique<AssetTable>(entries_);
}

GtkShellOptions InlinePages::options(const std::string& page) const {
  GtkShellOptions o;
  o.assets = table_.get();
  for (auto& w : o.windows) w.page = page;
  return o;
}

}  // namespace marlune::shell
