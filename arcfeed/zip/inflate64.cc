/*
 * Decodes a raw deflate-like bit stream with 64 KB of history into a sink. run takes blocks one
 * after another until one is marked last; the Huffman kinds build two tables and pass them to
 * codes, while stored blocks copy bytes directly. Output goes through put, which enforces the
 * entry's size and fills a circular window that is both output buffer and source for matches.
 * Input passes from a byte buffer to a bit buffer, which bits and decode consume. A failure is
 * noted in error_, travels up as false and becomes run's return text.
 */
#include "arcfeed/zip/inflate64.h"

#include <array>
#include <memory>

namespace zip {
namespace {

constexpr int kMaxBits = 15;          // longest Huffman code
constexpr int kMaxLitLenCodes = 288;  // the fixed code defines 288, 286 are usable
constexpr int kMaxDistCodes = 32;
constexpr std::size_t kWindowSize = 65536;
constexpr std::size_t kInputSize = 4096;

// Indexed by symbol - 257, with the extra bits added to the base. Symbol 266 is entry 9: base 13
// and one extra bit, so length 13 or 14.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, kMaxDistCodes> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kMaxDistCodes> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which the code length code's lengths are stored.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: how many codes of each length, and the symbols
// ordered by code.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, kMaxLitLenCodes> symbol{};
};

// Builds `h` from the code lengths of `n` symbols. Returns 0 for a complete
// code (or one with no codes at all), a positive number for an incomplete one
// and a negative number for an over-subscribed one.
int build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  // With no codes, decode can match nothing and fails, so a block with an empty distance code may
  // hold literals but no matches.
  if (h.count[0] == n) return 0;
  // Free codes at the current length, doubling with each added bit. Lengths 2, 1, 2 give 2 - 1 =
  // 1, then 2 - 2 = 0, a complete code.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - h.count[len];
    if (left < 0) return left;
  }
  std::array<std::uint16_t, kMaxBits + 1> offset{};
  for (int len = 1; len < kMaxBits; ++len) offset[len + 1] = offset[len] + h.count[len];
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }
  return left;
}

// An incomplete code is allowed only when it holds a single code of length 1.
bool usable(const Huffman& h, int result, int n) {
  // With 30 lengths, one of them 1 and the rest 0, left ends at 16384 but count[0] + count[1] is
  // 30, so the code passes.
  return result == 0 || (result > 0 && h.count[0] + h.count[1] == n);
}

// State of one decode, good for a single run, as nothing resets it. The source and sink are held
// by reference and must outlive it.
class Inflater {
 public:
  Inflater(Source& in, std::uint64_t size, Sink& out)
      : in_(in), out_(out), size_(size), window_(new std::uint8_t[kWindowSize]) {}

  std::string run();

 private:
  // Keeps the first message and returns false so callers can return it directly; the pointer
  // itself is stored, so pass string literals.
  bool fail(const char* what) {
    if (error_ == nullptr) error_ = what;
    return false;
  }
  int next_byte();
  bool bits(int n, std::uint32_t& v);
  void refill();
  bool decode(const Huffman& h, int& symbol);
  bool put(std::uint8_t b);
  bool flush();
  bool stored_block();
  bool fixed_block();
  bool dynamic_block();
  bool codes(const Huffman& litlen, const Huffman& dist);

  Source& in_;
  Sink& out_;
  const std::uint64_t size_;
  std::array<std::uint8_t, kInputSize> input_{};
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool in_end_ = false;
  // The next bit is bit 0. Bits from bit_count_ up must stay zero, because new bytes are merged in
  // with OR.
  std::uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  std::unique_ptr<std::uint8_t[]> window_;
  std::size_t win_pos_ = 0;      // next byte to write in the window
  std::size_t win_flushed_ = 0;  // window bytes before this are already written out
  std::uint64_t total_ = 0;      // bytes produced so far
  const char* error_ = nullptr;
};

int Inflater::next_byte() {
  if (in_pos_ == in_len_) {
    if (in_end_) return -1;
    in_len_ = in_.read(input_.data(), input_.size());
    in_pos_ = 0;
    if (in_len_ == 0 || in_len_ > input_.size()) {
      in_len_ = 0;
      in_end_ = true;
      return -1;
    }
  }
  return input_[in_pos_++];
}

// Takes `n` (at most 16) bits, least significant first.
bool Inflater::bits(int n, std::uint32_t& v) {
  while (bit_count_ < n) {
    const int b = next_byte();
    if (b < 0) return fail("damaged data: truncated");
    bit_buf_ |= static_cast<std::uint64_t>(b) << bit_count_;
    bit_count_ += 8;
  }
  // With n = 0 the mask is 0, so v becomes 0 and nothing is consumed; codes depends on that for
  // symbols without extra bits.
  v = static_cast<std::uint32_t>(bit_buf_ & ((1u << n) - 1));
  bit_buf_ >>= n;
  bit_count_ -= n;
  return true;
}

// Loads whole bytes into the bit buffer while input is left, so that a
// symbol can usually be decoded without going back to the input.
void Inflater::refill() {
  // At 56 bits one more byte just fits in 64. Running out is no error here, since the bits held
  // may still complete a code.
  while (bit_count_ <= 56) {
    const int b = next_byte();
    if (b < 0) return;
    bit_buf_ |= static_cast<std::uint64_t>(b) << bit_count_;
    bit_count_ += 8;
  }
}

// Reads one symbol; codes are stored most significant bit first.
bool Inflater::decode(const Huffman& h, int& symbol) {
  if (bit_count_ < kMaxBits) refill();
  std::uint64_t buf = bit_buf_;
  int left = bit_count_;
  int code = 0;
  // first is the lowest code of the current length and index the place of its symbol. With lengths
  // 2, 1, 2, the bits 1 1 miss at length 1, then first = 2, index = 1 and code = 3 give symbol[2].
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    if (left == 0) return fail("damaged data: truncated");
    code |= static_cast<int>(buf & 1);
    buf >>= 1;
    --left;
    const int count = h.count[len];
    if (code - count < first) {
      symbol = h.symbol[index + (code - first)];
      bit_buf_ = buf;
      bit_count_ = left;
      return true;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return fail("damaged data: invalid code");
}

bool Inflater::put(std::uint8_t b) {
  if (total_ == size_) return fail("more data than the entry's size");
  window_[win_pos_++] = b;
  ++total_;
  return win_pos_ < kWindowSize || flush();
}

bool Inflater::flush() {
  if (win_pos_ > win_flushed_ &&
      !out_.write(window_.get() + win_flushed_, win_pos_ - win_flushed_)) {
    return fail("output failed");
  }
  if (win_pos_ == kWindowSize) win_pos_ = 0;
  win_flushed_ = win_pos_;
  return true;
}

bool Inflater::stored_block() {
  // The lengths start at the next byte boundary.
  std::uint32_t v = 0;
  // Bytes enter the buffer whole, so the remainder is what is left of the current byte, even after
  // read-ahead: 61 bits held means 5 to drop. That many are present, so this cannot fail.
  bits(bit_count_ % 8, v);
  std::uint32_t len = 0;
  std::uint32_t nlen = 0;
  if (!bits(16, len) || !bits(16, nlen)) return false;
  if (len != (~nlen & 0xffffu)) return fail("damaged data: stored block length mismatch");
  // Data bytes come through bits, not straight from input_, as refill may already have moved some
  // into the bit buffer.
  while (len-- > 0) {
    if (!bits(8, v) || !put(static_cast<std::uint8_t>(v))) return false;
  }
  return true;
}

bool Inflater::fixed_block() {
  std::array<std::uint8_t, kMaxLitLenCodes> lengths{};
  for (int s = 0; s < kMaxLitLenCodes; ++s) {
    lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  }
  Huffman litlen;
  // The result can be ignored: 24 codes of 7 bits, 152 of 8 and 112 of 9 fill the space exactly,
  // 96 + 304 + 112 = 512, as do the 32 distance codes of 5 bits.
  build(litlen, lengths.data(), kMaxLitLenCodes);
  lengths.fill(5);
  Huffman dist;
  build(dist, lengths.data(), kMaxDistCodes);
  return codes(litlen, dist);
}

bool Inflater::dynamic_block() {
  std::uint32_t v = 0;
  if (!bits(5, v)) return false;
  const int nlen = static_cast<int>(v) + 257;
  if (!bits(5, v)) return false;
  const int ndist = static_cast<int>(v) + 1;
  if (!bits(4, v)) return false;
  const int ncode = static_cast<int>(v) + 4;
  if (nlen > 286) return fail("damaged data: too many length codes");

  std::array<std::uint8_t, kMaxLitLenCodes + kMaxDistCodes> lengths{};
  for (int i = 0; i < ncode; ++i) {
    if (!bits(3, v)) return false;
    lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
  }
  Huffman lencode;
  if (build(lencode, lengths.data(), 19) != 0) {
    return fail("damaged data: bad code length code");
  }

  lengths.fill(0);
  // Both sets of lengths form one sequence, and a repeat may run from the literal/length part into
  // the distance part.
  for (int index = 0; index < nlen + ndist;) {
    int symbol = 0;
    if (!decode(lencode, symbol)) return false;
    if (symbol < 16) {
      lengths[index++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t len = 0;
    int repeat = 0;
    if (symbol == 16) {
      if (index == 0) return fail("damaged data: repeat with no previous length");
      len = lengths[index - 1];
      if (!bits(2, v)) return false;
      repeat = 3 + static_cast<int>(v);
    } else if (symbol == 17) {
      if (!bits(3, v)) return false;
      repeat = 3 + static_cast<int>(v);
    } else {
      if (!bits(7, v)) return false;
      repeat = 11 + static_cast<int>(v);
    }
    if (index + repeat > nlen + ndist) return fail("damaged data: too many code lengths");
    while (repeat-- > 0) lengths[index++] = len;
  }
  if (lengths[256] == 0) return fail("damaged data: no end-of-block code");

  Huffman litlen;
  if (!usable(litlen, build(litlen, lengths.data(), nlen), nlen)) {
    return fail("damaged data: bad literal/length code lengths");
  }
  Huffman dist;
  if (!usable(dist, build(dist, lengths.data() + nlen, ndist), ndist)) {
    return fail("damaged data: bad distance code lengths");
  }
  return codes(litlen, dist);
}

bool Inflater::codes(const Huffman& litlen, const Huffman& dist) {
  for (;;) {
    int symbol = 0;
    if (!decode(litlen, symbol)) return false;
    if (symbol < 256) {
      if (!put(static_cast<std::uint8_t>(symbol))) return false;
      continue;
    }
    if (symbol == 256) return true;
    symbol -= 257;
    // Only the fixed code can produce 286 and 287; a dynamic block has at most 286 symbols, 0 to
    // 285.
    if (symbol >= static_cast<int>(kLengthBase.size())) {
      return fail("damaged data: invalid length code");
    }
    std::uint32_t v = 0;
    if (!bits(kLengthExtra[symbol], v)) return false;
    std::uint32_t len = kLengthBase[symbol] + v;

    if (!decode(dist, symbol)) return false;
    if (!bits(kDistExtra[symbol], v)) return false;
    const std::uint32_t distance = kDistBase[symbol] + v;
    if (distance > total_) return fail("damaged data: distance beyond the data so far");

    // distance <= kWindowSize, so the source byte is always still in the window.
    std::size_t from = (win_pos_ + kWindowSize - distance) % kWindowSize;
    // One byte at a time, as source and target may overlap: distance 2 after ab goes on with abab.
    // At distance 65536 from equals win_pos_, and the old byte is read before put overwrites it.
    while (len-- > 0) {
      if (!put(window_[from])) return false;
      from = (from + 1) % kWindowSize;
    }
  }
}

std::string Inflater::run() {
  std::uint32_t last = 0;
  do {
    std::uint32_t type = 0;
    if (!bits(1, last) || !bits(2, type)) break;
    bool ok = false;
    if (type == 0) {
      ok = stored_block();
    } else if (type == 1) {
      ok = fixed_block();
    } else if (type == 2) {
      ok = dynamic_block();
    } else {
      ok = fail("damaged data: invalid block type");
    }
    if (!ok) break;
  } while (last == 0);
  // After an error, bytes still in the window are not written. A stream that is merely too short
  // does get flushed before its size is rejected.
  if (error_ == nullptr) flush();
  if (error_ != nullptr) return error_;
  if (total_ != size_) return "data ends before the entry's size";
  return "";
}

}  // namespace

std::string inflate64(Source& in, std::uint64_t size, Sink& out) {
  Inflater inflater(in, size, out);
  return inflater.run();
}

}  // namespace zip
