// Structured fuzz inputs: bytes taken one field at a time, and the packets built from them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/packet.h"

namespace nolv::fuzz {

class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool take(std::uint8_t& out) {
    if (data_.empty()) return false;
    out = data_.front();
    data_ = data_.subspan(1);
    return true;
  }
  // Two bytes, little-endian.
  bool take_u16(std::uint16_t& out) {
    std::uint8_t lo = 0, hi = 0;
    if (!take(lo) || !take(hi)) return false;
    out = static_cast<std::uint16_t>(lo | (hi << 8));
    return true;
  }
  // A length (take_u16) and that many bytes, fewer where the input ends first.
  bool take_sized(std::span<const std::uint8_t>& out) {
    std::uint16_t n = 0;
    if (!take_u16(n)) return false;
    out = data_.first(std::min<std::size_t>(n, data_.size()));
    data_ = data_.subspan(out.size());
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
};

// A packet as the reader hands it on: marked as read from the connection.
inline Packet server_packet(std::vector<Yaml> items) {
  Packet p;
  p.items = std::move(items);
  p.from_server = true;
  return p;
}

}  // namespace nolv::fuzz
