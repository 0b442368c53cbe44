#pragma once

#include <cstddef>

namespace marlune::testing {

// Heap bytes this process holds, counted by the test binary's own global operator new.
std::size_t heap_in_use();
// The most held at once since the last reset_heap_peak().
std::size_t heap_peak();
void reset_heap_peak();

}  // namespace marlune::testing
