// A count with its noun in the right number: "1 point", "0 points", "5 points".
#pragma once

#include <cstdint>
#include <string>

namespace lsc::base {

inline std::string count_text(std::uint64_t n, const char* singular, const char* plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace lsc::base
