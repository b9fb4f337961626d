#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace tavrel::testing {

// An id of `length` lower-case letters and digits drawn from `random`: client-chosen ids of any
// length, the same for a given seed.
inline std::string RandomId(std::mt19937& random, std::size_t length) {
    std::string id(length, ' ');
    for (auto& c : id) {
        c = "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
    }
    return id;
}

}  // namespace tavrel::testing
