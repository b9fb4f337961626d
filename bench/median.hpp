#pragma once

#include <algorithm>
#include <vector>

namespace tavrel::bench {

// The middle of `values`: one slow or lucky container start must not move a figure.
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tavrel::bench
