/*
 * Checks crc32_update on the digits 1 to 9, whole and in two chained pieces, and on empty input.
 */
#include "arcfeed/zip/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Crc32, KnownValuesAndPieces) {
  const char* text = "123456789";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text);
  EXPECT_EQ(zip::crc32_update(0, p, 9), 0xCBF43926u);
  EXPECT_EQ(zip::crc32_update(zip::crc32_update(0, p, 4), p + 4, 5), 0xCBF43926u);
  EXPECT_EQ(zip::crc32_update(0, p, 0), 0u);
}
