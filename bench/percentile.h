#pragma once

// The benchmarks' one statistic.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace marlune::bench {

// The figure at fraction `p` (0.5: the median) of the sorted ones, by nearest rank; -1 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace marlune::bench
