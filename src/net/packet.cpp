/*
 * Reads values out of parsed packets and builds internal events. Received items are `Yaml` values;
 * accessors find an item by index, or a map entry by String key. When the item is missing or of
 * another kind, they fall back to zero, an empty value or an absent optional. Byte payloads come
 * either from a raw chunk stored under the item's index or from a base64 String item.
 * `packet_take_bytes` moves either one out of the packet, so a later read sees nothing, and
 * `PacketBytes::decode` does the base64 work only when it is called.
 */
#include "net/packet.h"

#include <utility>

#include <fmt/format.h>

#include "net/base64.h"
#include "util/format.h"
#include "util/log.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::net::packet";

// Null for an index at or past the item count, so every packet_get_* accessor treats a short
// packet like one whose item is of another kind.
const Yaml* item_at(const std::vector<Yaml>& items, std::uint8_t index) {
  return index < items.size() ? &items[index] : nullptr;
}

// Absent both for a missing item and for one that is not an Integer; a Real such as "1.5" is
// absent too.
std::optional<std::int64_t> integer_at(const std::vector<Yaml>& items, std::uint8_t index) {
  const Yaml* y = item_at(items, index);
  return y != nullptr ? y->as_integer() : std::nullopt;
}

// An unsigned decimal with an optional leading "+", below 2^64.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  // The sign is removed before the empty check, so "+" alone is refused just like "".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit that would push value * 10 + digit past UINT64_MAX without computing the
    // overflowing product. For example, "18446744073709551615" passes, while
    // "18446744073709551616" fails at its last digit, since 1844674407370955161 exceeds
    // (UINT64_MAX - 6) / 10 = 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Packet make_internal_event(std::string name, std::string payload) {
  Packet packet;
  // Both items are Strings; chunks and decode_time_us stay empty, and from_server keeps its false
  // default.
  packet.items = {Yaml::string(std::move(name)), Yaml::string(std::move(payload))};
  return packet;
}

Packet make_internal_event(PacketKind kind, std::string payload) {
  // Uses the kind's first table name, so a kind is sent under one spelling whichever alias the
  // server uses; Unknown has no name and gives an empty first item.
  return make_internal_event(std::string(packet_name(kind)), std::move(payload));
}

// Recursive; String and Real texts are quoted through quoted_text, and a Hash prints its pairs in
// document order.
std::string to_string(const Yaml& value) {
  switch (value.kind()) {
    case Yaml::Kind::Real:
      return fmt::format("Real({})", quoted_text(*value.as_real_text()));
    case Yaml::Kind::Integer:
      return fmt::format("Integer({})", *value.as_integer());
    case Yaml::Kind::String:
      return fmt::format("String({})", quoted_text(*value.as_string()));
    case Yaml::Kind::Boolean:
      return fmt::format("Boolean({})", *value.as_boolean());
    case Yaml::Kind::Array: {
      std::string out = "Array([";
      bool first = true;
      for (const Yaml& item : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += to_string(item);
      }
      return out + "])";
    }
    case Yaml::Kind::Hash: {
      std::string out = "Hash({";
      bool first = true;
      for (const auto& [k, v] : *value.as_hash()) {
        if (!first) out += ", ";
        first = false;
        out += to_string(k) + ": " + to_string(v);
      }
      return out + "})";
    }
    case Yaml::Kind::Alias:
      return fmt::format("Alias({})", *value.as_alias());
    case Yaml::Kind::Null:
      return "Null";
    case Yaml::Kind::BadValue:
      return "BadValue";
  }
  return "BadValue";
}

std::string to_string(const Packet& packet) {
  const std::string type = packet.items.empty() ? "None" : to_string(packet.items[0]);
  return fmt::format("Packet {{ type: {} }}", type);
}

// Narrowed through the unsigned 32-bit type, so 4294967295 reads as -1 and 4294967296 as 0; a
// missing or non-Integer item reads as 0.
std::int32_t packet_get_i32(const std::vector<Yaml>& items, std::uint8_t index) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(integer_at(items, index).value_or(0)));
}

std::uint32_t packet_get_u32(const std::vector<Yaml>& items, std::uint8_t index) {
  // Keeps the low 32 bits: -1 reads as 4294967295.
  return static_cast<std::uint32_t>(integer_at(items, index).value_or(0));
}

std::int64_t packet_get_i64(const std::vector<Yaml>& items, std::uint8_t index) {
  return integer_at(items, index).value_or(0);
}

std::uint64_t packet_get_usize(const std::vector<Yaml>& items, std::uint8_t index) {
  // A negative Integer wraps, so -1 reads as 18446744073709551615.
  return static_cast<std::uint64_t>(integer_at(items, index).value_or(0));
}

std::string packet_get_str(const std::vector<Yaml>& items, std::uint8_t index) {
  const Yaml* y = item_at(items, index);
  return y != nullptr ? yaml_to_string(*y) : std::string();
}

bool packet_get_bool(const std::vector<Yaml>& items) {
  // Through yaml_as_bool, an Integer is true when nonzero, and a missing item or one of another
  // kind reads false.
  return yaml_as_bool(item_at(items, 1)).value_or(false);
}

Bytes packet_get_bytes(Packet& packet, std::uint8_t index) {
  // A chunk wins over the item at the same index. The chunk is moved out, so a second call for
  // that index falls back to the item.
  if (packet.chunks.contains(index)) return packet_take_bytes(packet, index).decode();
  const Yaml* y = item_at(packet.items, index);
  // The item is decoded where it stands and left in the packet, unlike in packet_take_bytes.
  return y != nullptr ? decode_yaml_bytes(*y) : Bytes();
}

PacketBytes packet_take_bytes(Packet& packet, std::uint8_t index) {
  // The bytes are moved and the map entry erased, so each chunk is handed out at most once.
  if (auto it = packet.chunks.find(index); it != packet.chunks.end()) {
    Bytes bytes = std::move(it->second);
    packet.chunks.erase(it);
    return PacketBytes::raw(std::move(bytes));
  }
  // The default PacketBytes holds an empty Bytes, so it decodes to no bytes.
  if (index >= packet.items.size()) return PacketBytes();
  // Leaving Null in the slot keeps the item count and every later index unchanged; a second take
  // of the same index decodes to no bytes, since Null is not a String.
  return PacketBytes::text(std::exchange(packet.items[index], Yaml::null()));
}

Bytes PacketBytes::decode() && {
  // Rvalue-qualified, so the held value is moved out rather than copied.
  if (Bytes* bytes = std::get_if<Bytes>(&value_)) return std::move(*bytes);
  return decode_yaml_bytes(std::get<Yaml>(value_));
}

Bytes decode_yaml_bytes(const Yaml& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return {};
  std::string joined;
  joined.reserve(text->size());
  // Line breaks are dropped before decoding, so base64 wrapped over several lines decodes like a
  // single line; other characters pass to base64_decode unchanged.
  for (char c : *text) {
    if (c != '\n') joined += c;
  }
  auto decoded = base64_decode(joined);
  if (auto* bytes = std::get_if<Bytes>(&decoded)) return std::move(*bytes);
  log_warn(kLog, "failed to decode yaml bytes: {}",
           log_value(to_string(std::get<Base64Error>(decoded))));
  // A failed decode gives the same empty result as a non-String item; only the log tells them
  // apart.
  return {};
}

std::string yaml_to_string(const Yaml& value) {
  const std::string* s = value.as_string();
  return s != nullptr ? *s : std::string();
}

std::optional<bool> yaml_as_bool(const Yaml* value) {
  if (value == nullptr) return std::nullopt;
  if (auto b = value->as_boolean()) return *b;
  // Unlike yaml_dict_get_bool, any other kind of value that is present gives false rather than
  // absent.
  if (auto i = value->as_integer()) return *i != 0;
  return false;
}

std::optional<std::uint64_t> yaml_as_uint(const Yaml* value) {
  if (value == nullptr) return std::nullopt;
  auto i = value->as_integer();
  // A negative Integer is absent rather than wrapped.
  if (!i || *i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

const Yaml* yaml_map_get(const Yaml::Hash& map, std::string_view key) {
  // A linear scan in document order: the first String key equal to key wins, and non-String keys
  // are skipped.
  for (const auto& [k, v] : map) {
    const std::string* s = k.as_string();
    if (s != nullptr && *s == key) return &v;
  }
  return nullptr;
}

const Yaml* yaml_dict_get(const Yaml& container, std::string_view key) {
  const Yaml::Hash* map = container.as_hash();
  // A container that is not a Hash has no keys to find.
  return map != nullptr ? yaml_map_get(*map, key) : nullptr;
}

std::optional<bool> yaml_dict_get_bool(const Yaml& container, std::string_view key) {
  const Yaml* v = yaml_dict_get(container, key);
  if (v == nullptr) return std::nullopt;
  if (auto b = v->as_boolean()) return *b;
  if (auto i = v->as_integer()) return *i != 0;
  // A Real, String or any other kind is absent here, not false.
  return std::nullopt;
}

std::optional<std::uint64_t> yaml_dict_get_uint(const Yaml& container, std::string_view key) {
  return yaml_as_uint(yaml_dict_get(container, key));
}

std::optional<std::int64_t> yaml_dict_get_positive(const Yaml& container, std::string_view key) {
  const Yaml* v = yaml_dict_get(container, key);
  if (v == nullptr) return std::nullopt;
  auto i = v->as_integer();
  // Zero is refused along with negatives.
  if (!i || *i <= 0) return std::nullopt;
  return *i;
}

std::optional<std::uint32_t> yaml_dict_get_int(const Yaml& container, std::string_view key) {
  const Yaml* v = yaml_dict_get(container, key);
  if (v == nullptr) return std::nullopt;
  // Narrowed to 32 bits, so 4294967296 reads as 0 and -1 as 4294967295.
  if (auto i = v->as_integer()) return static_cast<std::uint32_t>(*i);
  // A Real whose text is all decimal digits, as resolve_plain_scalar makes of an integer too large
  // for 64 bits, is read through unsigned_decimal and narrowed the same way; "1.5" holds a dot and
  // is absent.
  if (const std::string* real = v->as_real_text()) {
    if (auto n = unsigned_decimal(*real)) return static_cast<std::uint32_t>(*n);
  }
  return std::nullopt;
}

std::optional<std::string> yaml_dict_get_string(const Yaml& container, std::string_view key) {
  const Yaml* v = yaml_dict_get(container, key);
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> yaml_dict_get_size(const Yaml& container,
                                                                          std::string_view key) {
  const Yaml* v = yaml_dict_get(container, key);
  const Yaml::Array* list = v != nullptr ? v->as_array() : nullptr;
  // Only the first two items are read, and extra ones are ignored. Each must be an Integer from 1
  // to 4294967295, so [0, 10] or [1, 4294967296] is absent.
  if (list == nullptr || list->size() < 2) return std::nullopt;
  auto w = (*list)[0].as_integer();
  auto h = (*list)[1].as_integer();
  constexpr std::int64_t kMax = 4294967295;
  if (!w || !h || *w < 1 || *w > kMax || *h < 1 || *h > kMax) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

std::optional<std::vector<std::string>> yaml_dict_get_str_list(const Yaml& container,
                                                               std::string_view key) {
  const Yaml* v = yaml_dict_get(container, key);
  const Yaml::Array* list = v != nullptr ? v->as_array() : nullptr;
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const Yaml& item : *list) {
    // One non-String item makes the whole list absent, whereas yaml_dict_get_list skips such
    // items.
    if (item.as_string() == nullptr) return std::nullopt;
    out.push_back(*item.as_string());
  }
  return out;
}

std::vector<std::string> yaml_dict_get_list(const Yaml& container, std::string_view key) {
  const Yaml* v = yaml_dict_get(container, key);
  const Yaml::Array* list = v != nullptr ? v->as_array() : nullptr;
  std::vector<std::string> out;
  // A missing key or a value that is not an Array gives an empty list, not an absent one.
  if (list == nullptr) return out;
  for (const Yaml& item : *list) {
    if (const std::string* s = item.as_string()) out.push_back(*s);
  }
  return out;
}

}  // namespace nolv
