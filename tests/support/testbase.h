// Message bases built byte by byte from the stored layout, so that a test
// can write a sound one and then damage exactly one byte of it, or compare
// what a program wrote with what it should have written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "msgbase/layout.h"
#include "tests/support/mbfbytes.h"

namespace testrun {

// `s` cut or padded with blanks to `width`.
inline std::string field(const std::string& s, std::size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

struct TestMessage {
  std::string text;  // '\n' is stored as the line end 227
  std::string to = "ALL";
  std::string from = "someone@example.com";
  std::string subject = "A subject";
  std::string date = "02-15-94";
  std::string time = "10:22";
};

// The header block: the three numbers, the fourth 0, the text fields blank.
inline std::string header_block(std::uint32_t high, std::uint32_t low, std::uint32_t active) {
  std::string b(layout::kBlock, ' ');
  b.replace(layout::kHighAt, 4, mbf(high));
  b.replace(layout::kLowAt, 4, mbf(low));
  b.replace(layout::kActiveAt, 4, mbf(active));
  b.replace(layout::kFourthAt, 4, mbf(0));
  return b;
}

// The message header of message `number` of `blocks` blocks (its header
// included), as the tosser writes it; `m.text` is not used.
inline std::string message_header(std::uint32_t number, int blocks, const TestMessage& m) {
  std::string h(layout::kBlock, ' ');
  auto put = [&h](int at, const std::string& bytes) { h.replace(at, bytes.size(), bytes); };
  put(layout::kNumberAt, mbf(number));
  put(layout::kRefAt, mbf(0));
  h[layout::kBlocksAt] = static_cast<char>(blocks);
  put(layout::kDateAt, field(m.date, layout::kDateLen));
  put(layout::kTimeAt, field(m.time, layout::kTimeLen));
  put(layout::kToAt, field(m.to, layout::kFieldLen));
  put(layout::kReplyDateAt, mbf(0));
  put(layout::kReplyTimeAt, "00:00");
  put(layout::kFromAt, field(m.from, layout::kFieldLen));
  put(layout::kSubjectAt, field(m.subject, layout::kFieldLen));
  h[layout::kActiveMarkAt] = static_cast<char>(layout::kActiveMark);
  return h;
}

// Text as stored: each '\n' as the line end 227, blanks up to whole blocks.
inline std::string stored_text(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? static_cast<char>(layout::kLineEnd) : c;
  out.resize((out.size() + layout::kBlock - 1) / layout::kBlock * layout::kBlock, ' ');
  return out;
}

class BaseBuilder {
 public:
  explicit BaseBuilder(std::uint32_t low = 0) : low_(low) {}

  BaseBuilder& add(TestMessage m) {
    messages_.push_back(std::move(m));
    return *this;
  }
  BaseBuilder& add(const std::string& text) { return add(TestMessage{text}); }

  // The message file.
  std::string msg() const {
    std::string out = header_block(high(), low_, static_cast<std::uint32_t>(messages_.size()));
    std::uint32_t n = low_;
    for (const TestMessage& m : messages_) {
      out += message_header(++n, static_cast<int>(blocks(m)), m) + stored_text(m.text);
    }
    return out;
  }
  // The index: 4,096 entries as a new one holds, more when needed.
  std::string ndx() const {
    std::string out(4 * std::max<std::size_t>(layout::kNewIndexEntries, messages_.size() + 1),
                    '\0');
    std::uint32_t block = 2;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      out.replace(4 * (i + 1), 4, mbf(block));
      block += blocks(messages_[i]);
    }
    return out;
  }
  // Blocks of a message, its header included.
  static std::uint32_t blocks(const TestMessage& m) {
    return static_cast<std::uint32_t>(1 + (m.text.size() + layout::kBlock - 1) / layout::kBlock);
  }
  std::uint32_t high() const { return low_ + static_cast<std::uint32_t>(messages_.size()); }

  void write(const std::string& path) const {
    std::ofstream(path, std::ios::binary) << msg();
    std::ofstream(path + ".ndx", std::ios::binary) << ndx();
  }

 private:
  std::uint32_t low_;
  std::vector<TestMessage> messages_;
};

}  // namespace testrun
