#pragma once

// Pages written for one test, served from the program's own origin like the product's pages.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"
#include "shell/gtk_shell.h"

namespace marlune::shell {

class InlinePages {
 public:
  // (path, page text) pairs; throws when a page cannot be compressed.
  explicit InlinePages(std::vector<std::pair<std::string, std::string>> pages);
  InlinePages(const InlinePages&) = delete;
  InlinePages& operator=(const InlinePages&) = delete;
  // Both windows show `page`.
  GtkShellOptions options(const std::string& page) const;

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> data_;
  std::vector<AssetEntry> entries_;
  std::unique_ptr<AssetTable> table_;
};

}  // namespace marlune::shell
