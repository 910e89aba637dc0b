// The old-method decoders against real archives: every entry, whole and
// fed a byte at a time, then damaged in a table of ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arcfeed/zip/explode.h"
#include "arcfeed/zip/unreduce.h"
#include "arcfeed/zip/unshrink.h"
#include "tests/support/ziptest.h"

namespace {

using zip::Entry;
using ziptest::CrcSink;
using ziptest::MemSource;

std::string run(const Entry& e, zip::Source& in, zip::Sink& out) {
  switch (e.method) {
    case 1:
      return zip::unshrink(in, e.size, out);
    case 2:
    case 3:
    case 4:
    case 5:
      return zip::unreduce(in, e.size, e.method - 1, out);
    case 6:
      return zip::explode(in, e.size, e.flags, out);
  }
  return "not a legacy method";
}

struct Packed {
  std::string archive;
  Entry entry;
  std::vector<std::uint8_t> data;
};

// Every compressed (methods 1..6) entry of the test archives.
const std::vector<Packed>& packed_entries() {
  static const std::vector<Packed> all = [] {
    std::vector<Packed> v;
    for (const char* name : {"Zip.shrink.zip", "Zip.reduce1.zip", "Zip.reduce2.zip",
                             "Zip.reduce3.zip", "Zip.reduce4.zip", "Zip.implode.zip"}) {
      const std::string path = std::string(ZIP_TEST_DATA) + "/" + name;
      const auto bytes = ziptest::read_bytes(path);
      zip::ZipReader reader;
      EXPECT_EQ(reader.open(path), "");
      for (const Entry& e : reader.entries())
        if (e.method >= 1 && e.method <= 6) v.push_back({name, e, ziptest::packed_bytes(bytes, e)});
    }
    return v;
  }();
  return all;
}

TEST(LegacyArchives, HoldEveryMethod) {
  std::vector<int> seen(7, 0);
  for (const Packed& p : packed_entries()) ++seen[p.entry.method];
  for (int m = 1; m <= 6; ++m) EXPECT_GT(seen[m], 0) << "method " << m;
  // Both kinds of the sixth method: 4 KB with two trees, 8 KB with three.
  bool small = false, big = false;
  for (const Packed& p : packed_entries()) {
    if (p.entry.method != 6) continue;
    if ((p.entry.flags & 6) == 6)
      big = true;
    else if ((p.entry.flags & 6) == 0)
      small = true;
  }
  EXPECT_TRUE(small && big);
}

// The reduced and imploded program images copy from before their first
// byte, so these entries also hold the decoders to reading zeros there.
TEST(LegacyArchives, EveryEntryDecodesWholeAndByteByByte) {
  for (const Packed& p : packed_entries()) {
    SCOPED_TRACE(p.archive + " " + p.entry.name);
    for (std::size_t step : {SIZE_MAX, std::size_t{1}}) {
      MemSource in(p.data, step);
      CrcSink out;
      EXPECT_EQ(run(p.entry, in, out), "");
      EXPECT_EQ(out.count, p.entry.size);
      EXPECT_EQ(out.crc, p.entry.crc);
    }
  }
}

TEST(LegacyArchives, TrailingInputIsIgnored) {
  for (const Packed& p : packed_entries()) {
    SCOPED_TRACE(p.archive + " " + p.entry.name);
    auto data = p.data;
    data.insert(data.end(), 5000, 0xA5);
    MemSource in(data);
    CrcSink out;
    EXPECT_EQ(run(p.entry, in, out), "");
    EXPECT_EQ(out.count, p.entry.size);
    EXPECT_EQ(out.crc, p.entry.crc);
  }
}

TEST(LegacyArchives, TruncatedStreamEndsInError) {
  for (const Packed& p : packed_entries()) {
    SCOPED_TRACE(p.archive + " " + p.entry.name);
    for (std::size_t keep :
         {std::size_t{0}, std::size_t{1}, std::size_t{40}, p.data.size() / 2, p.data.size() - 1}) {
      SCOPED_TRACE(keep);
      MemSource in({p.data.begin(), p.data.begin() + static_cast<long>(keep)});
      CrcSink out;
      EXPECT_EQ(run(p.entry, in, out), "unexpected end of data");
      EXPECT_LT(out.count, p.entry.size);
      // The end of input is sticky: no polling of an empty source.
      EXPECT_LE(in.reads_after_end, 1);
    }
  }
}

// Damage must end in an error or in output whose CRC is wrong, never in a
// crash, a hang, or output of the wrong length.
TEST(LegacyArchives, DamagedStreamsFailSafely) {
  struct Damage {
    const char* what;
    double where;  // fraction of the compressed size
    std::uint8_t xor_mask;
    std::size_t span;  // bytes changed from there on
  };
  const Damage table[] = {
      {"first byte", 0.0, 0xff, 1},    {"early bit", 0.002, 0x10, 1}, {"table area", 0.01, 0x81, 1},
      {"quarter", 0.25, 0x04, 1},      {"middle", 0.5, 0x40, 1},      {"late", 0.9, 0x01, 1},
      {"inverted run", 0.3, 0xff, 64},
  };
  for (const Packed& p : packed_entries()) {
    for (const Damage& d : table) {
      SCOPED_TRACE(p.archive + " " + p.entry.name + " " + d.what);
      auto data = p.data;
      const auto at = static_cast<std::size_t>(d.where * static_cast<double>(data.size() - 1));
      for (std::size_t i = at; i < at + d.span && i < data.size(); ++i) data[i] ^= d.xor_mask;
      MemSource in(data);
      CrcSink out;
      const std::string err = run(p.entry, in, out);
      if (err.empty()) {
        EXPECT_EQ(out.count, p.entry.size);
        EXPECT_NE(out.crc, p.entry.crc);
      } else {
        EXPECT_TRUE(err == "damaged data" || err == "unexpected end of data") << err;
        EXPECT_LE(out.count, p.entry.size);
      }
    }
  }
}

TEST(LegacyArchives, RefusedOutputStopsTheDecoder) {
  for (const Packed& p : packed_entries()) {
    SCOPED_TRACE(p.archive + " " + p.entry.name);
    for (std::uint64_t limit :
         {std::uint64_t{0}, std::uint64_t{10000}, std::uint64_t{p.entry.size - 1}}) {
      MemSource in(p.data);
      CrcSink out(limit);
      EXPECT_EQ(run(p.entry, in, out), "output failed");
      EXPECT_LE(out.count, limit);
    }
  }
}

TEST(LegacyArchives, ShorterSizeStopsEarlyWithThePrefix) {
  for (const Packed& p : packed_entries()) {
    SCOPED_TRACE(p.archive + " " + p.entry.name);
    MemSource whole_in(p.data);
    CrcSink whole(UINT64_MAX, true);
    ASSERT_EQ(run(p.entry, whole_in, whole), "");
    Entry shorter = p.entry;
    shorter.size = 12345;
    MemSource in(p.data);
    CrcSink out(UINT64_MAX, true);
    EXPECT_EQ(run(shorter, in, out), "");
    EXPECT_EQ(out.bytes,
              std::vector<std::uint8_t>(whole.bytes.begin(), whole.bytes.begin() + 12345));
  }
}

}  // namespace
