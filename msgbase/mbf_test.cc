/*
 * Checks the stored number format byte by byte and by reading written values back. Fixed rows pin
 * the exact bytes, a sweep covers many values against the machine's own float rounding, and the
 * last tests feed in bytes that dectobs would not write.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "msgbase/mbf.h"

namespace {

// read_back differs from value where 24 bits cannot hold it: 16777219 lies halfway between
// 16777218 and 16777220 and goes to the one with the even mantissa, 16777220.
struct Row {
  std::uint32_t value;
  std::uint8_t b[4];
  std::uint32_t read_back;
};

// The worked examples: value, stored bytes in file order, value read back.
const Row kRows[] = {
    {0, {0x00, 0x00, 0x00, 0x00}, 0},
    {1, {0x00, 0x00, 0x00, 0x81}, 1},
    {2, {0x00, 0x00, 0x00, 0x82}, 2},
    {3, {0x00, 0x00, 0x40, 0x82}, 3},
    {4, {0x00, 0x00, 0x00, 0x83}, 4},
    {10, {0x00, 0x00, 0x20, 0x84}, 10},
    {128, {0x00, 0x00, 0x00, 0x88}, 128},
    {1000, {0x00, 0x00, 0x7A, 0x8A}, 1000},
    {65535, {0x00, 0xFF, 0x7F, 0x90}, 65535},
    {65536, {0x00, 0x00, 0x00, 0x91}, 65536},
    {16777215, {0xFF, 0xFF, 0x7F, 0x98}, 16777215},
    {16777216, {0x00, 0x00, 0x00, 0x99}, 16777216},
    {16777217, {0x00, 0x00, 0x00, 0x99}, 16777216},
    {16777218, {0x01, 0x00, 0x00, 0x99}, 16777218},
    {16777219, {0x02, 0x00, 0x00, 0x99}, 16777220},
    {33554431, {0x00, 0x00, 0x00, 0x9A}, 33554432},
    {100000000, {0x20, 0xBC, 0x3E, 0x9B}, 100000000},
    {2147483647, {0x00, 0x00, 0x00, 0xA0}, 2147483648u},
};

std::uint32_t read_back(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4) {
  // Starts at a value that no expected result uses, so a bstodec that failed to set it would be
  // noticed.
  std::uint32_t v = 12345;
  bstodec(b1, b2, b3, b4, v);
  return v;
}

}  // namespace

TEST(Mbf, WorkedExamplesRoundTrip) {
  for (const Row& r : kRows) {
    // The 9s make sure that dectobs writes all its outputs, the closing zero included, also for
    // the value 0.
    std::uint8_t b1 = 9, b2 = 9, b3 = 9, b4 = 9, s[5] = {9, 9, 9, 9, 9};
    dectobs(b1, b2, b3, b4, r.value, s);
    const std::uint8_t got[4] = {b1, b2, b3, b4};
    EXPECT_EQ(0, std::memcmp(got, r.b, 4)) << r.value;
    EXPECT_EQ(0, std::memcmp(s, r.b, 4)) << r.value;
    EXPECT_EQ(s[4], 0) << r.value;
    EXPECT_EQ(read_back(b1, b2, b3, b4), r.read_back) << r.value;
  }
}

TEST(Mbf, PowersOfTwoAndEveryWrittenValueReadBack) {
  for (int p = 0; p <= 30; ++p) {
    std::uint8_t b1, b2, b3, b4, s[5];
    dectobs(b1, b2, b3, b4, 1u << p, s);
    // A power of two is all implied leading 1, so the three mantissa bytes are zero and only the
    // exponent byte moves.
    EXPECT_EQ(b1 | b2 | b3, 0) << p;
    EXPECT_EQ(b4, 129 + p) << p;
  }
  // Exact up to 2^24; above it the value read back is the value rounded to 24 bits.
  for (std::uint32_t v = 0; v < 20000000; v += (v < 70000 ? 1 : 997)) {
    std::uint8_t b1, b2, b3, b4, s[5];
    dectobs(b1, b2, b3, b4, v, s);
    // A float also keeps 24 significant bits and rounds ties to even, so the cast gives the
    // expected value independently of dectobs. The sweep takes every value up to 70000, then steps
    // of 997 to get past 2^24, where rounding begins.
    const std::uint32_t expected = static_cast<std::uint32_t>(static_cast<float>(v));
    ASSERT_EQ(read_back(b1, b2, b3, b4), expected) << v;
  }
}

TEST(Mbf, ReadingOddBytes) {
  struct Case {
    std::uint8_t b[4];
    std::uint32_t value;
  } cases[] = {
      {{0x00, 0x00, 0x40, 0x81}, 1},            // 1.5 truncates
      {{0x00, 0x00, 0x80, 0x81}, 2},            // the sign bit is a mantissa bit here
      {{0xFF, 0xFF, 0x7F, 0xA0}, 4294967040u},  // the largest
      {{0x00, 0x00, 0x00, 0xA1}, 0},            // 2^32 leaves the 32 bits
      {{0x00, 0x00, 0x00, 0x80}, 0},            // below 1: no number of ours
  };
  // For the second case the mantissa bits are 0x800000, which is 8388608, so the mantissa is
  // 8388608 / 8388608 + 1 = 2, times 2^0. The largest case is 2^32 - 256.
  for (const auto& c : cases) EXPECT_EQ(read_back(c.b[0], c.b[1], c.b[2], c.b[3]), c.value);
}

TEST(Mbf, MyexpTable) {
  EXPECT_EQ(myexp(2, 0), 1u);
  EXPECT_EQ(myexp(2, 1), 2u);
  EXPECT_EQ(myexp(2, 31), 2147483648u);
  // Power 32 passes the guard in myexp and becomes 0 by wrapping in the multiplication; from 33 on
  // the guard itself returns 0.
  EXPECT_EQ(myexp(2, 32), 0u);
  EXPECT_EQ(myexp(3, 3), 27u);
  EXPECT_EQ(myexp(2, -1), 0u);
}

// Bytes whose exponent no number has read as 0, and their power is there
// for the caller to report.
TEST(Mbf, PowerAbove32GivesZeroAndIsReported) {
  std::uint32_t v = 7;
  bstodec(0, 0, 0, 0xFF, v);
  EXPECT_EQ(v, 0u);
  const std::uint8_t bytes[4] = {0, 0, 0, 0xFF};
  // 255 - 129 = 126. The value alone could not tell these bytes from a real 0, which is why the
  // power is checked as well.
  EXPECT_EQ(mbf_power(bytes), 126);
  EXPECT_FALSE(mbf_read(bytes).has_value());
  const std::uint8_t zero[4] = {};
  EXPECT_EQ(mbf_power(zero), 0);
  // Here the optional holds 0, unlike the empty result above.
  EXPECT_EQ(mbf_read(zero), 0u);
}
