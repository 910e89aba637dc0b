/*
 * Exercises zip::inflate64 with streams made by zlib and with streams assembled bit by bit for the
 * 64 KB features and for damage. decode feeds a stream in chunks, collects the output and returns
 * the error text. For hand-made streams, BitWriter packs the bits, Code supplies canonical Huffman
 * codes, and fixed_match, stored and dynamic_header turn them into blocks, while copy applies the
 * same match to the expected text. Failure cases look for a phrase within the message, which shows
 * the check that stopped the decoder.
 */
#include "arcfeed/zip/inflate64.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ziptest.h"

namespace {

using ziptest::CrcSink;
using ziptest::MemSource;

std::string decode(const std::string& stream, std::uint64_t size, std::string* out,
                   std::size_t chunk = 4096) {
  MemSource in(stream, chunk);
  CrcSink sink(UINT64_MAX, true);
  std::string err = zip::inflate64(in, size, sink);
  if (out != nullptr) *out = sink.text();
  return err;
}

std::string raw_deflate(const std::string& data, int level, int strategy) {
  z_stream zs{};
  // Negative window bits make zlib write raw deflate with no header or trailer, here with a 32 KB
  // window.
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  // deflateBound leaves room for the whole result, so a single call with Z_FINISH must reach
  // Z_STREAM_END; the string is then cut to the bytes written.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Text of random words: many matches, distances across the whole 32 KB
// window, but never a match as long as 258 (whose code 285 means something
// else in a 64 KB stream).
std::string words(std::size_t n) {
  static const char* const kWords[] = {"news",  "batch", "article", "group", "reply", "subject",
                                       "from",  "path",  "date",    "the",   "of",    "and",
                                       "modem", "board", "sysop",   "echo",  "mail",  "line"};
  // A fixed seed, and raw generator output instead of a library distribution, give the same text
  // on each run and platform.
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 11 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// Bytes with next to no repetition. As the history for far matches they also make a copy from the
// wrong distance show up as a mismatch.
std::string random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Inflate64, DecodesOrdinaryDeflateStreams) {
  struct Case {
    const char* what;
    std::string data;
    int level;
    int strategy;
  };
  // The 200000-byte texts fill the 64 KB window three times, so flushing and wrapping happen in
  // mid-stream; the empty case must succeed without output.
  const Case cases[] = {
      {"empty", "", 6, Z_DEFAULT_STRATEGY},
      {"text, default", words(200000), 6, Z_DEFAULT_STRATEGY},
      {"text, best", words(200000), 9, Z_DEFAULT_STRATEGY},
      {"text, fixed codes", words(50000), 6, Z_FIXED},
      {"text, huffman only", words(50000), 6, Z_HUFFMAN_ONLY},
      {"text, stored blocks", words(150000), 0, Z_DEFAULT_STRATEGY},
      {"random bytes", random_bytes(100000), 9, Z_DEFAULT_STRATEGY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stream = raw_deflate(c.data, c.level, c.strategy);
    std::string out;
    EXPECT_EQ(decode(stream, c.data.size(), &out), "");
    EXPECT_TRUE(out == c.data);
    // Input handed over one byte at a time must give the same result.
    EXPECT_EQ(decode(stream, c.data.size(), &out, 1), "");
    EXPECT_TRUE(out == c.data);
  }
}

// Writes a deflate bit stream by hand, for the 64 KB features and for
// damaged headers that no encoder produces.
class BitWriter {
 public:
  void bits(std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if (count_ % 8 == 0) out_.push_back('\0');
      out_.back() = static_cast<char>(out_.back() | ((value >> i) & 1) << (count_ % 8));
      ++count_;
    }
  }
  // Huffman codes go most significant bit first.
  void code(std::uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) bits((code >> i) & 1, 1);
  }
  // Only the count moves: the skipped bits are already zero in the last byte. From 3 bits it goes
  // to 8, and from 8 it stays.
  void align() { count_ = (count_ + 7) / 8 * 8; }
  void bytes(const std::string& s) {
    align();
    out_ += s;
    count_ += 8 * s.size();
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
  std::size_t count_ = 0;
};

// Canonical code of each symbol from the code lengths.
std::vector<std::uint32_t> canonical(const std::vector<int>& lengths) {
  std::array<std::uint32_t, 16> count{};
  for (int len : lengths) ++count[len];
  // Symbols without a code must not shift the first code of length 1. Lengths 2, 1, 2 then give
  // next[2] = (0 + 1) << 1 = 2 and the codes 10, 0 and 11.
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  for (int len = 1; len < 16; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

struct Code {
  std::vector<int> lengths;
  std::vector<std::uint32_t> codes;
  // lengths must stay declared before codes: members are initialized in declaration order, and
  // codes is computed from lengths once l has been moved into it.
  explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(canonical(lengths)) {}
  void put(BitWriter& w, int symbol) const { w.code(codes[symbol], lengths[symbol]); }
};

const Code& fixed_litlen() {
  static const Code code([] {
    std::vector<int> l(288);
    for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
  }());
  return code;
}
const Code& fixed_dist() {
  static const Code code(std::vector<int>(32, 5));
  return code;
}

// A match in a fixed-code block, given as symbols and extra bits.
void fixed_match(BitWriter& w, int len_sym, int len_bits, std::uint32_t len_extra, int dist_sym,
                 int dist_bits, std::uint32_t dist_extra) {
  fixed_litlen().put(w, len_sym);
  w.bits(len_extra, len_bits);
  fixed_dist().put(w, dist_sym);
  w.bits(dist_extra, dist_bits);
}

void stored(BitWriter& w, const std::string& data, bool last) {
  w.bits(last, 1);
  w.bits(0, 2);
  w.align();
  // The length field has 16 bits, so data may hold at most 65535 bytes; longer input has to be
  // split over several blocks.
  const auto n = static_cast<std::uint32_t>(data.size());
  w.bits(n, 16);
  w.bits(~n & 0xffff, 16);
  w.bytes(data);
}

// Emulates a match on `out`.
void copy(std::string& out, std::size_t dist, std::size_t len) {
  // The end of out moves with each byte, so a match longer than its distance repeats: ab with
  // distance 2 and length 5 becomes abababa.
  for (std::size_t i = 0; i < len; ++i) out += out[out.size() - dist];
}

TEST(Inflate64, LongLengthCodeAndFarDistances) {
  // Length code 285 takes 16 extra bits: 3 + 65535 = 65538 bytes.
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_litlen().put(w, 'a');
    fixed_litlen().put(w, 'b');
    fixed_match(w, 285, 16, 65535, 1, 0, 0);  // distance 2
    fixed_litlen().put(w, 256);
    std::string expect = "ab";
    copy(expect, 2, 65538);
    std::string out;
    EXPECT_EQ(decode(w.str(), expect.size(), &out), "");
    EXPECT_TRUE(out == expect);
  }
  // Distance codes 30 and 31, up to the full 65536, after 70000 stored bytes.
  {
    const std::string head = random_bytes(70000);
    BitWriter w;
    stored(w, head.substr(0, 40000), false);
    stored(w, head.substr(40000), false);
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_match(w, 284, 5, 30, 30, 14, 100);    // length 257, distance 32869
    // Base 49153 plus 16383. At this distance the source slot is the very one about to be
    // overwritten, at first 70257 - 65536 = 4721.
    fixed_match(w, 284, 5, 30, 31, 14, 16383);  // distance 65536
    fixed_match(w, 265, 1, 1, 31, 14, 0);       // length 12, distance 49153
    // With its extra bits zero, code 285 means length 3 here, where plain deflate gives 258.
    fixed_match(w, 285, 16, 0, 29, 13, 8191);   // length 3, distance 32768
    fixed_litlen().put(w, 256);
    std::string expect = head;
    copy(expect, 32869, 257);
    copy(expect, 65536, 257);
    copy(expect, 49153, 12);
    copy(expect, 32768, 3);
    std::string out;
    EXPECT_EQ(decode(w.str(), expect.size(), &out), "");
    EXPECT_TRUE(out == expect);
    EXPECT_EQ(decode(w.str(), expect.size(), &out, 1), "");
    EXPECT_TRUE(out == expect);
  }
}

// A dynamic block header. The code length code gives symbols 0-15 four bits
// each unless `cl_lengths` says otherwise; `cl_symbols` are code length
// symbols with their extra bits (by default the lengths themselves).
struct Dynamic {
  std::vector<int> litlen;
  std::vector<int> dist;
  std::vector<int> cl_lengths;
  std::vector<std::pair<int, std::uint32_t>> cl_symbols;
};

void dynamic_header(BitWriter& w, Dynamic d) {
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  if (d.cl_lengths.empty()) {
    // Sixteen codes of 4 bits fill the code space exactly, so the default table is complete, as
    // dynamic_block demands.
    d.cl_lengths.assign(19, 4);
    d.cl_lengths[16] = d.cl_lengths[17] = d.cl_lengths[18] = 0;
  }
  if (d.cl_symbols.empty()) {
    for (int l : d.litlen) d.cl_symbols.push_back({l, 0});
    for (int l : d.dist) d.cl_symbols.push_back({l, 0});
  }
  w.bits(static_cast<std::uint32_t>(d.litlen.size() - 257), 5);
  w.bits(static_cast<std::uint32_t>(d.dist.size() - 1), 5);
  w.bits(19 - 4, 4);
  for (int s : kOrder) w.bits(static_cast<std::uint32_t>(d.cl_lengths[s]), 3);
  const Code cl(d.cl_lengths);
  for (auto [sym, extra] : d.cl_symbols) {
    cl.put(w, sym);
    // The widths match the reads in dynamic_block: 2 bits for 3 to 6 copies, 3 bits for 3 to 10
    // zeros, 7 bits for 11 to 138 zeros.
    if (sym == 16) w.bits(extra, 2);
    if (sym == 17) w.bits(extra, 3);
    if (sym == 18) w.bits(extra, 7);
  }
}

// Literal/length lengths where the 256 bytes and end-of-block have codes:
// 255 codes of 8 bits and two of 9, a complete code.
std::vector<int> full_litlen(int n = 257) {
  // Counted in 9-bit codes, 255 * 2 + 2 = 512 fills the space of 9 bits exactly.
  std::vector<int> l(static_cast<std::size_t>(n), 0);
  for (int s = 0; s < 257; ++s) l[s] = 8;
  l[0] = l[256] = 9;
  return l;
}

TEST(Inflate64, DynamicBlocksWithPermittedSparseCodes) {
  struct Case {
    const char* what;
    std::vector<int> litlen;
    std::vector<int> dist;
  };
  // A lone 1-bit code is incomplete, yet usable lets it through; the other 29 symbols have no
  // code.
  std::vector<int> one_dist(30, 0);
  one_dist[3] = 1;
  const Case cases[] = {
      {"full codes", full_litlen(), std::vector<int>(32, 5)},
      {"no distance codes", full_litlen(), std::vector<int>(1, 0)},
      {"one distance code of one bit", full_litlen(), one_dist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    dynamic_header(w, {c.litlen, c.dist, {}, {}});
    const Code lit(c.litlen);
    for (char ch : std::string("hi!")) lit.put(w, static_cast<unsigned char>(ch));
    lit.put(w, 256);
    std::string out;
    EXPECT_EQ(decode(w.str(), 3, &out), "");
    EXPECT_EQ(out, "hi!");
  }
  // The whole literal/length code may be a single end-of-block code.
  BitWriter w;
  w.bits(1, 1);
  w.bits(2, 2);
  std::vector<int> only_end(257, 0);
  // As the lone symbol, 256 gets the code 0, so the single zero bit written below ends the block
  // and the entry is empty.
  only_end[256] = 1;
  dynamic_header(w, {only_end, {0}, {}, {}});
  w.bits(0, 1);
  EXPECT_EQ(decode(w.str(), 0, nullptr), "");
}

// A complete code length code: lengths 0-14 and the repeat symbol `repeat`,
// four bits each.
std::vector<int> cl_lengths_with(int repeat) {
  std::vector<int> l(19, 0);
  // Length 15 gives up its code to the repeat symbol, keeping 16 codes of 4 bits; otherwise the
  // header would be rejected before the repeat is reached.
  for (int s = 0; s < 15; ++s) l[s] = 4;
  l[repeat] = 4;
  return l;
}

TEST(Inflate64, DamagedStreamsEndInErrors) {
  auto fixed = [](auto body) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    body(w);
    return w.str();
  };
  auto dynamic = [](Dynamic d) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    dynamic_header(w, std::move(d));
    w.bits(0, 32);  // enough bits that no header error reads as truncation
    return w.str();
  };
  const std::vector<int> dist5(30, 5);
  std::vector<int> one_bit_cl(19, 0);
  // One code of 1 bit is refused here although a distance code may look like that: the code length
  // code must be complete.
  one_bit_cl[8] = 1;
  std::vector<int> three_one_bit_cl(19, 0);
  three_one_bit_cl[0] = three_one_bit_cl[8] = three_one_bit_cl[9] = 1;
  std::vector<int> no_end = full_litlen();
  // This code is incomplete as well, but dynamic_block looks for symbol 256 before it builds the
  // table, so that error comes first.
  no_end[256] = 0;
  std::vector<int> over = full_litlen();
  over[0] = 8;  // 257 codes of 8 bits
  std::vector<int> gap = full_litlen();
  gap[65] = 0;  // one 8-bit slot left unused
  std::vector<int> two_dist(30, 0);
  // Only a single 1-bit code may be incomplete; two codes of 2 bits leave half the space free and
  // are refused.
  two_dist[0] = 2;
  two_dist[1] = 2;
  std::vector<std::pair<int, std::uint32_t>> repeat_first = {{16, 0}};
  std::vector<std::pair<int, std::uint32_t>> repeat_past;
  // The header announces 257 + 30 = 287 lengths, so the third repeat, reaching 414, is the one
  // that fails.
  for (int i = 0; i < 12; ++i) repeat_past.push_back({18, 127});  // 12 * 138 zeros

  struct Case {
    const char* what;
    std::string stream;
    std::uint64_t size;
    const char* error;
  };
  // Binary strings carry explicit lengths because they contain zero bytes. 0x07 is a final block
  // of type 3; 0x01 starts a final stored block, followed by length 5 and its complement 0xfffa,
  // sent as 0xfefa in the mismatch case.
  const Case cases[] = {
      {"no input", "", 0, "truncated"},
      {"reserved block type", std::string(1, '\x07'), 0, "invalid block type"},
      {"stored length mismatch",
       std::string("\x01\x05\x00\xfa\xfe"
                   "abcde",
                   10),
       5, "length mismatch"},
      {"stored block cut short",
       std::string("\x01\x05\x00\xfa\xff"
                   "ab",
                   7),
       5, "truncated"},
      {"non-final block, then nothing", std::string("\x00\x00\x00\xff\xff", 5), 0, "truncated"},
      {"match before any output", fixed([](BitWriter& w) { fixed_match(w, 257, 0, 0, 0, 0, 0); }),
       3, "distance"},
      {"distance past the output", fixed([](BitWriter& w) {
         fixed_litlen().put(w, 'x');
         fixed_match(w, 257, 0, 0, 1, 0, 0);  // distance 2, one byte written
       }),
       4, "distance"},
      {"length code 286", fixed([](BitWriter& w) {
         fixed_litlen().put(w, 'x');
         fixed_litlen().put(w, 286);
       }),
       10, "invalid length code"},
      {"literal past the size", fixed([](BitWriter& w) {
         fixed_litlen().put(w, 'x');
         fixed_litlen().put(w, 'y');
         fixed_litlen().put(w, 256);
       }),
       1, "more data than"},
      {"end before the size", fixed([](BitWriter& w) {
         fixed_litlen().put(w, 'x');
         fixed_litlen().put(w, 256);
       }),
       2, "ends before"},
      {"fixed block cut short", fixed([](BitWriter& w) { fixed_litlen().put(w, 'x'); }), 1,
       "truncated"},
      {"287 literal/length codes", dynamic({std::vector<int>(287, 8), dist5, {}, {}}), 0,
       "too many length codes"},
      {"incomplete code length code", dynamic({full_litlen(), dist5, one_bit_cl, {{8, 0}}}), 0,
       "code length code"},
      {"over-subscribed code length code",
       dynamic({full_litlen(), dist5, three_one_bit_cl, {{8, 0}}}), 0, "code length code"},
      {"repeat with nothing before",
       dynamic({full_litlen(), dist5, cl_lengths_with(16), repeat_first}), 0,
       "repeat with no previous"},
      {"repeat past the last length",
       dynamic({full_litlen(), dist5, cl_lengths_with(18), repeat_past}), 0,
       "too many code lengths"},
      {"no end-of-block code", dynamic({no_end, dist5, {}, {}}), 0, "end-of-block"},
      {"over-subscribed literal/length code", dynamic({over, dist5, {}, {}}), 0,
       "literal/length code lengths"},
      {"incomplete literal/length code", dynamic({gap, dist5, {}, {}}), 0,
       "literal/length code lengths"},
      {"incomplete distance code of two bits", dynamic({full_litlen(), two_dist, {}, {}}), 0,
       "distance code lengths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string err = decode(c.stream, c.size, nullptr);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(Inflate64, RefusedOutputIsAnError) {
  const std::string data = words(100000);
  const std::string stream = raw_deflate(data, 6, Z_DEFAULT_STRATEGY);
  MemSource in(stream, 4096);
  // The first write to the sink comes when the 64 KB window fills, with 34464 bytes still to
  // decode, so a refusal there has to travel up from put through codes to run.
  CrcSink sink(1000);
  EXPECT_EQ(zip::inflate64(in, data.size(), sink), "output failed");
}

}  // namespace
