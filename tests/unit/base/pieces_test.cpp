// Gathered pieces: texts and numbers in order, and a constant made at compile time.
#include "base/pieces.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace heartbeat {
namespace {

TEST(PiecesTest, TextsAndNumbersInOrder) {
  Pieces<64> pieces;
  pieces.put("Content-Length: ");
  pieces.putDecimal(0);
  pieces.put(" ");
  pieces.putDecimal(std::numeric_limits<std::uint64_t>::max());
  pieces.put("\r\n");
  EXPECT_EQ(pieces.view(), "Content-Length: 0 18446744073709551615\r\n");
}

TEST(PiecesTest, MadeAtCompileTime) {
  static constexpr auto kPiece = [] {
    Pieces<8> piece{};
    piece.put("ab");
    piece.put("");
    piece.put("cde");
    return piece;
  }();
  EXPECT_EQ(kPiece.view(), "abcde");
}

}  // namespace
}  // namespace heartbeat
