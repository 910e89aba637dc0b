// Tests only: message bases built byte by byte, so a test can write a sound
// one and then damage exactly one byte of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/mbfbytes.h"

namespace msgscan::testing {

using testrun::mbf;

// Cuts or pads with spaces to exactly `width` bytes: "ALL" at width 5 becomes "ALL" and two
// spaces.
inline std::string field(const std::string& s, std::size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

// `text` must stay the first member: add(const std::string&) fills it by position and leaves the
// rest at their defaults.
struct TestMessage {
  std::string text;  // '\n' is stored as the line end 227
  std::string to = "ALL";
  std::string from = "someone@example.com";
  std::string subject = "A subject";
  std::string date = "02-15-94";
  std::string time = "10:22";
};

class BaseBuilder {
 public:
  // Messages are numbered from low + 1: with low 10, three messages get 11 to 13 and high() is 13.
  explicit BaseBuilder(std::uint32_t low = 0) : low_(low) {}

  BaseBuilder& add(TestMessage m) {
    messages_.push_back(std::move(m));
    return *this;
  }
  BaseBuilder& add(const std::string& text) { return add(TestMessage{text}); }

  // The message file and the index (4,096 entries, more when needed).
  std::string msg() const {
    // Four numbers of 4 bytes and 112 spaces fill the first 128-byte block.
    std::string out = mbf(high()) + mbf(low_) + mbf(static_cast<std::uint32_t>(messages_.size())) +
                      mbf(0) + std::string(112, ' ');
    std::uint32_t n = low_;
    for (const TestMessage& m : messages_) {
      std::string text;
      for (char c : m.text) text += c == '\n' ? '\xE3' : c;
      // Rounds up to whole blocks: 130 bytes take 2 and are padded to 256, while an empty text
      // takes none.
      const std::size_t blocks = (text.size() + 127) / 128;
      text.resize(blocks * 128, ' ');
      std::string hdr = " " + mbf(++n) + mbf(0);
      // The count includes the header block and is stored in one byte, so a text may fill at most
      // 254 blocks.
      hdr += static_cast<char>(blocks + 1);
      hdr += field(m.date, 8) + field(m.time, 5) + field(m.to, 25) + mbf(0) + "00:00 " +
             field(m.from, 25) + field(m.subject, 25) + std::string(12, ' ') + '\xE1' +
             std::string(7, ' ');
      out += hdr + text;
    }
    return out;
  }
  std::string ndx() const {
    std::string out(4 * std::max<std::size_t>(4096, messages_.size() + 1), '\0');
    std::size_t at = 128;
    std::uint32_t n = low_;
    for (const TestMessage& m : messages_) {
      // Must round as msg() does, or the entries after this one point to wrong blocks.
      const std::size_t blocks = 1 + (m.text.size() + 127) / 128;
      // Message low + 1 goes in slot 1, and slot 0 stays zero. Blocks count from 1, so the first
      // message, at byte 128, is entered as block 2.
      out.replace(4 * (++n - low_), 4, mbf(static_cast<std::uint32_t>(at / 128 + 1)));
      at += 128 * blocks;
    }
    return out;
  }
  // Block of message i's header (from 0), counted from 1.
  std::uint32_t block_of(std::size_t i) const {
    std::uint32_t block = 2;
    for (std::size_t k = 0; k < i; ++k)
      block += static_cast<std::uint32_t>(1 + (messages_[k].text.size() + 127) / 128);
    return block;
  }
  std::uint32_t high() const { return low_ + static_cast<std::uint32_t>(messages_.size()); }

  void write(const std::string& path) const {
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // on return.
    std::ofstream(path, std::ios::binary) << msg();
    std::ofstream(path + ".ndx", std::ios::binary) << ndx();
  }

 private:
  std::uint32_t low_;
  std::vector<TestMessage> messages_;
};

}  // namespace msgscan::testing
