/*
 * Checks the helpers that read Yaml values by index from a Packet's items and by key from a hash,
 * plus the printed forms and compact JSON output. Item accessors give zero or empty for a wrong
 * type or an index past the end instead of failing, and integers are cut to the requested width.
 * Byte accessors look in the packet's chunks map first and remove the chunk they use. Otherwise
 * they base64-decode the item's text; packet_take_bytes defers that decoding, and any failure log,
 * until decode() is called.
 */
#include "net/packet.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "net/base64.h"

namespace nolv {
namespace {

using Items = std::vector<Yaml>;

// These builders keep each table entry on one line.
Yaml str(const char* s) {
  return Yaml::string(s);
}
Yaml num(std::int64_t v) {
  return Yaml::integer(v);
}
Yaml map(std::initializer_list<std::pair<Yaml, Yaml>> pairs) {
  return Yaml::hash(Yaml::Hash(pairs));
}

TEST(PacketAccessors, IntegersTruncateAndOtherTypesGiveZero) {
  const Items items{str("x"),        num(-1),           num((std::int64_t{1} << 32) + 5),
                    num(2147483648), Yaml::real("1.5"), str("7")};
  // Narrow reads keep the low bits. -1 read as u32 is 4294967295, 2^32 + 5 keeps 5, and 2147483648
  // read as i32 wraps to -2147483648.
  EXPECT_EQ(packet_get_u32(items, 1), 4294967295u);
  EXPECT_EQ(packet_get_u32(items, 2), 5u);
  EXPECT_EQ(packet_get_i32(items, 3), -2147483648);
  EXPECT_EQ(packet_get_usize(items, 1), 18446744073709551615u);
  EXPECT_EQ(packet_get_i64(items, 2), (std::int64_t{1} << 32) + 5);
  // A Real item, or the string "7", gives 0: text is never parsed as a number.
  EXPECT_EQ(packet_get_i64(items, 4), 0);
  EXPECT_EQ(packet_get_u32(items, 5), 0u);
  EXPECT_EQ(packet_get_u32(items, 200), 0u);  // beyond the item count
  EXPECT_EQ(packet_get_str(items, 0), "x");
  EXPECT_EQ(packet_get_str(items, 4), "");
  // An integer item reads as "" through packet_get_str, not as its digits.
  EXPECT_EQ(packet_get_str(Items{str("x"), num(7)}, 1), "");
  EXPECT_EQ(packet_get_str(items, 99), "");
}

TEST(PacketAccessors, BoolReadsItemOne) {
  // Only index 1 is read. Nonzero integers and a true Boolean give true, while the string "true"
  // and a missing item give false.
  EXPECT_FALSE(packet_get_bool(Items{str("x"), str("true")}));
  EXPECT_TRUE(packet_get_bool(Items{str("x"), num(2)}));
  EXPECT_FALSE(packet_get_bool(Items{str("x"), num(0)}));
  EXPECT_TRUE(packet_get_bool(Items{str("x"), Yaml::boolean(true)}));
  EXPECT_FALSE(packet_get_bool(Items{str("x")}));
}

TEST(PacketAccessors, BytesTakeTheChunkOnceThenDecodeTheItem) {
  Packet p;
  p.items.assign(8, Yaml::string(""));
  // Both a chunk and an item sit at index 7. The first read returns the chunk and removes it, so
  // the second read falls back to decoding the item text.
  p.items[7] = str("aGVs");
  p.chunks[7] = Bytes{1, 2, 3};
  EXPECT_EQ(packet_get_bytes(p, 7), (Bytes{1, 2, 3}));
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_EQ(packet_get_bytes(p, 7), (Bytes{'h', 'e', 'l'}));
}

TEST(PacketAccessors, TakenBytesLeaveThePacketAndDecodeOnlyWhenUsed) {
  Packet p;
  p.items = {str("x"), str("aGVs"), num(5), str("not base64!")};
  p.chunks[1] = Bytes{1, 2};
  // The chunk at index 1 wins over the item at the same index.
  EXPECT_EQ(packet_take_bytes(p, 1).decode(), (Bytes{1, 2}));  // the chunk before the item
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_EQ(packet_take_bytes(p, 1).decode(), (Bytes{'h', 'e', 'l'}));
  // Taking an item leaves Null in its place, so the value cannot be read twice.
  EXPECT_TRUE(p.items[1].is(Yaml::Kind::Null));
  EXPECT_EQ(packet_take_bytes(p, 2).decode(), Bytes{});   // not text
  EXPECT_EQ(packet_take_bytes(p, 40).decode(), Bytes{});  // beyond the items

  // Separate captures show that taking invalid base64 logs nothing, and only decode() writes the
  // one failure line.
  LogCapture log;
  PacketBytes unused = packet_take_bytes(p, 3);
  EXPECT_TRUE(log.take_lines().empty());
  LogCapture decoding;
  EXPECT_EQ(std::move(unused).decode(), Bytes{});
  const auto lines = decoding.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to decode yaml bytes"), std::string::npos) << lines[0];
}

TEST(PacketAccessors, DecodeYamlBytes) {
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  // A newline between base64 groups is accepted. Missing padding, a CRLF break or a non-string
  // item all give empty bytes.
  EXPECT_EQ(decode_yaml_bytes(str("aGVs\nbG8=")), hello);
  EXPECT_EQ(decode_yaml_bytes(str("aGVsbG8")), Bytes{});
  EXPECT_EQ(decode_yaml_bytes(str("aGVs\r\nbG8=")), Bytes{});
  EXPECT_EQ(decode_yaml_bytes(num(5)), Bytes{});
}

TEST(MapAccessors, BoolAndKeysMatchOnlyAsStrings) {
  const Yaml m = map({{str("a"), str("yes")},
                      {num(1), str("x")},
                      {str("b"), num(3)},
                      {str("c"), Yaml::boolean(false)}});
  // yaml_as_bool turns the string "yes" into false rather than absent, while yaml_dict_get_bool on
  // the same key gives nullopt. The integer key 1 is not found by the text "1".
  EXPECT_EQ(yaml_as_bool(yaml_dict_get(m, "a")), std::optional(false));
  EXPECT_EQ(yaml_dict_get_bool(m, "a"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_bool(m, "b"), std::optional(true));
  EXPECT_EQ(yaml_dict_get_bool(m, "c"), std::optional(false));
  EXPECT_EQ(yaml_dict_get(m, "1"), nullptr);
  EXPECT_EQ(yaml_as_bool(nullptr), std::nullopt);
}

TEST(MapAccessors, NumbersSizesAndLists) {
  const Yaml m = map({
      {str("neg"), num(-3)},
      {str("big"), num(4294967296)},
      {str("real_max"), Yaml::real("18446744073709551615")},
      {str("real_plus"), Yaml::real("+12")},
      {str("real_frac"), Yaml::real("1.5")},
      {str("real_over"), Yaml::real("18446744073709551616")},
      {str("real_sign"), Yaml::real("-")},
      {str("text"), str("5")},
      {str("zero"), num(0)},
      {str("s0"), Yaml::array({num(0), num(5)})},
      {str("s3"), Yaml::array({num(5), num(6), num(7)})},
      {str("sbig"), Yaml::array({num(4294967296), num(1)})},
      {str("mixed"), Yaml::array({str("a"), num(1)})},
      {str("empty"), Yaml::array({})},
  });
  // yaml_dict_get_int keeps the low 32 bits, so -3 gives 4294967293 and 4294967296 gives 0. A Real
  // is read from its text: 2^64 - 1 gives 4294967295 and "+12" gives 12. A fraction, a value past
  // 64 bits, a lone sign or a String gives nullopt.
  EXPECT_EQ(yaml_dict_get_int(m, "neg"), std::optional(4294967293u));
  EXPECT_EQ(yaml_dict_get_int(m, "big"), std::optional(0u));
  EXPECT_EQ(yaml_dict_get_int(m, "real_max"), std::optional(4294967295u));
  EXPECT_EQ(yaml_dict_get_int(m, "real_plus"), std::optional(12u));
  EXPECT_EQ(yaml_dict_get_int(m, "real_frac"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_int(m, "real_over"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_int(m, "real_sign"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_int(m, "text"), std::nullopt);
  // yaml_dict_get_uint refuses negatives. yaml_dict_get_positive refuses zero and keeps the full
  // 64-bit value.
  EXPECT_EQ(yaml_dict_get_uint(m, "neg"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_uint(m, "zero"), std::optional(0u));
  EXPECT_EQ(yaml_dict_get_positive(m, "zero"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_positive(m, "big"), std::optional(4294967296));
  // A size is read from the first two array entries, so [5, 6, 7] gives (5, 6). A zero or a value
  // past 32 bits in the first entry gives nullopt.
  EXPECT_EQ(yaml_dict_get_size(m, "s0"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_size(m, "s3"), (std::optional(std::pair{5u, 6u})));
  EXPECT_EQ(yaml_dict_get_size(m, "sbig"), std::nullopt);
  // One non-string entry makes the strict list absent, while yaml_dict_get_list keeps just the
  // strings. An empty array is a present, empty list.
  EXPECT_EQ(yaml_dict_get_str_list(m, "mixed"), std::nullopt);
  EXPECT_EQ(yaml_dict_get_list(m, "mixed"), std::vector<std::string>{"a"});
  EXPECT_EQ(yaml_dict_get_str_list(m, "empty"), std::optional(std::vector<std::string>{}));
  EXPECT_TRUE(yaml_dict_get_list(m, "empty").empty());
  EXPECT_EQ(yaml_dict_get_string(m, "text"), std::optional<std::string>("5"));
  EXPECT_EQ(yaml_dict_get_string(m, "neg"), std::nullopt);
}

TEST(MapAccessors, NonHashContainersGiveAbsent) {
  // Arrays, strings and null are never searched: every getter gives absent or empty for them.
  for (const Yaml& c : {Yaml::array({str("a")}), str("a"), Yaml::null()}) {
    EXPECT_EQ(yaml_dict_get(c, "a"), nullptr);
    EXPECT_EQ(yaml_dict_get_bool(c, "a"), std::nullopt);
    EXPECT_EQ(yaml_dict_get_uint(c, "a"), std::nullopt);
    EXPECT_EQ(yaml_dict_get_int(c, "a"), std::nullopt);
    EXPECT_EQ(yaml_dict_get_string(c, "a"), std::nullopt);
    EXPECT_EQ(yaml_dict_get_size(c, "a"), std::nullopt);
    EXPECT_EQ(yaml_dict_get_str_list(c, "a"), std::nullopt);
    EXPECT_TRUE(yaml_dict_get_list(c, "a").empty());
  }
}

TEST(PrintedForm, PacketsAndValues) {
  Packet p;
  p.items = {str("hello"), num(5)};
  // Only the first item is printed, labelled type, and the integer is left out.
  EXPECT_EQ(to_string(p), "Packet { type: String(\"hello\") }");
  const Yaml v = Yaml::array({Yaml::real("1.5"), Yaml::boolean(true), Yaml::null(),
                              map({{str("k"), Yaml::alias(3)}}), str("q\"\n"), Yaml::bad_value()});
  // Inside String the quote and newline are escaped, Alias shows its number, and BadValue has no
  // payload.
  EXPECT_EQ(to_string(v),
            "Array([Real(\"1.5\"), Boolean(true), Null, Hash({String(\"k\"): Alias(3)}), "
            "String(\"q\\\"\\n\"), BadValue])");
}

TEST(Value, CompactJsonHasSortedKeysAndExpectedEscapes) {
  Value packet = Value::array({"x", Value::object({{"b", 1}, {"a", -2}, {"c", 1.5}})});
  // Object keys come out sorted whatever order they were given in, and no spaces are written.
  EXPECT_EQ(packet.dump(), R"(["x",{"a":-2,"b":1,"c":1.5}])");
  const std::string controls = std::string("\b\t\n\f\r\x01\x1f/\x7f") + "é";
  EXPECT_EQ(Value(controls).dump(), "\"\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(Value(std::string("a\xff"
                              "b"))
                .dump(-1, ' ', false, Value::error_handler_t::replace),
            "\"a\xef\xbf\xbd"
            "b\"");
  // The largest 64-bit unsigned value prints exactly.
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615u}).dump(), "18446744073709551615");
}

}  // namespace
}  // namespace nolv
