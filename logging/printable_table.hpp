// The generated table of printable code points (Unicode 13.0.0 categories L, M, N, P, S, and
// U+0020).
#pragma once

#include <span>

namespace heartbeat {

// An inclusive range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Ascending, disjoint, non-adjacent ranges; generated into printable_table.cpp.
std::span<const CodePointRange> printableRanges();

}  // namespace heartbeat
