#pragma once

// Which shell operations the pages may call. Program commands are not listed here: every page
// of the embedded origin may call every one of them.

#include <string_view>

namespace marlune::shell {

enum class PageOrigin { Local, Remote };

// Any thread. True when `family`/`operation` is granted to a page in window `label` of `origin`.
bool shell_operation_allowed(std::string_view label, std::string_view family, std::string_view operation,
                             PageOrigin origin);

// Any thread. True when the URL opener may open `url` (mailto:, tel:, http://, https://).
bool opener_allows(std::string_view url);

// The number of granted operations (for the table's own test).
size_t granted_operation_count();

}  // namespace marlune::shell
