#pragma once

// The p-th quantile (0 to 1) of a load's latencies, for the load clients.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace veltrox::bench {

// Reorders `values` partly; 0 when there are none.
inline float Percentile(std::vector<float>& values, double p) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace veltrox::bench
