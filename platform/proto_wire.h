#pragma once
// The core of the hand-written protobuf readers: varints and bounded byte
// runs. It says only whether a read succeeded; each reader keeps its own
// error texts and its own rules for keys, wire types and groups.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::proto_wire {

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  bool done() const { return pos_ >= in_.size(); }

  // A base-128 varint of at most ten bytes, the tenth carrying only the top
  // bit of a 64-bit value; nullopt when malformed or cut short.
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= in_.size()) return std::nullopt;
      const auto b = static_cast<std::uint8_t>(in_[pos_++]);
      if (i == 9 && b > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  // The next `n` bytes; nullopt (reading nothing) when fewer remain.
  std::optional<std::string_view> take(std::uint64_t n) {
    if (n > remaining()) return std::nullopt;
    const auto out = in_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace platform::proto_wire
