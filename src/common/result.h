#pragma once

#include <tl/expected.hpp>

namespace marlune {

// Fallible functions return a value or their error.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace marlune
