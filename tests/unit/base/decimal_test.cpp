// Decimal texts of numbers, against the standard library's, with and without zeros in front.
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace heartbeat {
namespace {

std::string decimal(std::uint64_t value, int minDigits) {
  char text[24];
  return std::string(text, putDecimal(text, value, minDigits));
}

std::string zeroFilled(std::uint64_t value, int minDigits) {
  std::string text = std::to_string(value);
  while (static_cast<int>(text.size()) < minDigits) text.insert(0, 1, '0');
  return text;
}

TEST(Decimal, EveryNumberOfDigitsAndItsBorders) {
  // Every value up to 100,000, then each power of ten and its neighbours up to the largest.
  std::vector<std::uint64_t> values;
  for (std::uint64_t value = 0; value <= 100'000; ++value) values.push_back(value);
  for (std::uint64_t power = 1'000'000; power <= 10'000'000'000'000'000'000u; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1, power * 3 + 7});
    if (power > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  values.push_back(std::numeric_limits<std::uint64_t>::max());
  for (const std::uint64_t value : values) {
    for (const int minDigits : {1, 2, 4, 20}) {
      ASSERT_EQ(decimal(value, minDigits), zeroFilled(value, minDigits))
          << value << " " << minDigits;
    }
  }
}

TEST(Decimal, AppendedBehindWhatTheTextHolds) {
  std::string text = "Content-Length: ";
  appendDecimal(text, 1'048'576);
  appendDecimal(text, 7, 2);
  EXPECT_EQ(text, "Content-Length: 104857607");
}

}  // namespace
}  // namespace heartbeat
