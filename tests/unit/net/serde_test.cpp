/*
 * Checks the YAML reading in net/serde. resolve_plain_scalar types plain scalar text, and
 * load_yaml_documents turns text into documents or an error carrying byte, line and column.
 * parse_packet_items needs exactly one document whose root is a sequence, and check_utf8 reports
 * the first bad byte sequence. Several tests measure the heap with mallinfo2 to show that repeated
 * or long parses leave little allocated. One test compares a parse on a fresh thread with the same
 * parse on this thread's reused parser. Limits are checked on nesting depth, implicit key length
 * and how much the parser may hold at once.
 */
#include "net/serde.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <thread>

namespace nolv {
namespace {

// Pairs a plain scalar's text with the value it should resolve to.
struct ScalarCase {
  std::string text;
  Yaml expected;
};

TEST(ResolvePlainScalar, CoreSchema) {
  // Null and booleans accept only lowercase, capitalized or all-uppercase spellings, and "yes"
  // stays a string. Decimal integers past the int64 range become Real and keep their text. Hex
  // past INT64_MAX, signed hex, bad octal digits and underscores stay strings. A lone sign, dot or
  // trailing "e" is a string, and "-.nan" is refused as a NaN.
  const std::vector<ScalarCase> cases = {
      {"", Yaml::null()},
      {"~", Yaml::null()},
      {"null", Yaml::null()},
      {"Null", Yaml::null()},
      {"NULL", Yaml::null()},
      {"nULL", Yaml::string("nULL")},
      {"true", Yaml::boolean(true)},
      {"True", Yaml::boolean(true)},
      {"TRUE", Yaml::boolean(true)},
      {"false", Yaml::boolean(false)},
      {"FALSE", Yaml::boolean(false)},
      {"yes", Yaml::string("yes")},
      {"tRUE", Yaml::string("tRUE")},
      {"0", Yaml::integer(0)},
      {"-17", Yaml::integer(-17)},
      {"+5", Yaml::integer(5)},
      {"007", Yaml::integer(7)},
      {"9223372036854775807", Yaml::integer(INT64_MAX)},
      {"-9223372036854775808", Yaml::integer(INT64_MIN)},
      {"9223372036854775808", Yaml::real("9223372036854775808")},
      {"18446744073709551616", Yaml::real("18446744073709551616")},
      {"0x1F", Yaml::integer(31)},
      {"0x7fffffffffffffff", Yaml::integer(INT64_MAX)},
      {"0x8000000000000000", Yaml::string("0x8000000000000000")},
      {"0x", Yaml::string("0x")},
      {"0xg", Yaml::string("0xg")},
      {"-0x1", Yaml::string("-0x1")},
      {"0o17", Yaml::integer(15)},
      {"0o8", Yaml::string("0o8")},
      {"1_000", Yaml::string("1_000")},
      {"1.5", Yaml::real("1.5")},
      {"-1.50", Yaml::real("-1.50")},
      {".5", Yaml::real(".5")},
      {"5.", Yaml::real("5.")},
      {"1e5", Yaml::real("1e5")},
      {"1.5E-3", Yaml::real("1.5E-3")},
      {"1e", Yaml::string("1e")},
      {".", Yaml::string(".")},
      {"+", Yaml::string("+")},
      {"-", Yaml::string("-")},
      {".inf", Yaml::real(".inf")},
      {"-.Inf", Yaml::real("-.Inf")},
      {"+.INF", Yaml::real("+.INF")},
      {".iNf", Yaml::string(".iNf")},
      {".nan", Yaml::real(".nan")},
      {".NaN", Yaml::real(".NaN")},
      {".NAN", Yaml::real(".NAN")},
      {"-.nan", Yaml::string("-.nan")},
      {"hello", Yaml::string("hello")},
  };
  for (const ScalarCase& c : cases) {
    // Streaming the text names the failing case.
    EXPECT_EQ(resolve_plain_scalar(c.text), c.expected) << c.text;
  }
}

// Expects exactly one document. On a parse error, or on zero or several documents, it returns
// bad_value, so the caller's comparison fails instead of reading a document that is not there.
Yaml load_one(std::string_view text) {
  Result<std::vector<Yaml>> docs = load_yaml_documents(text);
  EXPECT_TRUE(docs.ok()) << (docs.ok() ? "" : docs.message());
  if (!docs.ok() || docs->size() != 1) return Yaml::bad_value();
  return docs->front();
}

TEST(LoadYaml, QuotedAndBlockScalarsAreStrings) {
  const Yaml doc = load_one("['5', \"true\", \"a\\nb\\u00e9\", 'it''s', ~, \"\"]");
  EXPECT_EQ(doc, Yaml::array({Yaml::string("5"), Yaml::string("true"), Yaml::string("a\nb\xc3\xa9"),
                              Yaml::string("it's"), Yaml::null(), Yaml::string("")}));
  // A literal block keeps its line break. A folded block joins its lines with a space and keeps
  // the final newline.
  EXPECT_EQ(load_one("- |\n  line\n- >\n  folded\n  text\n"),
            Yaml::array({Yaml::string("line\n"), Yaml::string("folded text\n")}));
}

TEST(LoadYaml, MappingsKeepDocumentOrderAndWholeValueKeys) {
  // Pairs stay in text order, not sorted. Integer 1 and string "1" are different keys, a flow
  // sequence may be a key, and "e:" with no value maps to null.
  const Yaml doc = load_one("{z: 1, a: [x, 2.5], 1: one, \"1\": text, [k]: v, e:}");
  EXPECT_EQ(doc, Yaml::hash({
                     {Yaml::string("z"), Yaml::integer(1)},
                     {Yaml::string("a"), Yaml::array({Yaml::string("x"), Yaml::real("2.5")})},
                     {Yaml::integer(1), Yaml::string("one")},
                     {Yaml::string("1"), Yaml::string("text")},
                     {Yaml::array({Yaml::string("k")}), Yaml::string("v")},
                     {Yaml::string("e"), Yaml::null()},
                 }));
}

TEST(LoadYaml, BlockStyleAndNulDoubleQuoted) {
  // "\0" gives a NUL byte, so the expected string is built with an explicit length of 3.
  const Yaml doc = load_one("- draw\n- 5\n- {w: 10, h: 20}\n- \"a\\0b\"\n");
  EXPECT_EQ(doc, Yaml::array({Yaml::string("draw"), Yaml::integer(5),
                              Yaml::hash({{Yaml::string("w"), Yaml::integer(10)},
                                          {Yaml::string("h"), Yaml::integer(20)}}),
                              Yaml::string(std::string("a\0b", 3))}));
}

TEST(LoadYaml, CoreTagsOnPlainScalars) {
  // !!int on non-integer text gives bad_value rather than a parse error, and !!float keeps the
  // text "3". The unknown tag !x makes the scalar a string.
  const Yaml doc = load_one("[!!str 5, !!int 7, !!int x, !!float 3, !!bool true, !!null ~, !x 5]");
  EXPECT_EQ(doc,
            Yaml::array({Yaml::string("5"), Yaml::integer(7), Yaml::bad_value(), Yaml::real("3"),
                         Yaml::boolean(true), Yaml::null(), Yaml::string("5")}));
}

TEST(LoadYaml, AliasesStayReferencesAndAreNotExpanded) {
  // Anchors are numbered from 1 in the order they appear, and each alias becomes Alias(n), not a
  // copy of the anchored value.
  const Yaml doc = load_one("[&a [1, 2], &b x, *a, *b, *a]");
  EXPECT_EQ(doc, Yaml::array({Yaml::array({Yaml::integer(1), Yaml::integer(2)}), Yaml::string("x"),
                              Yaml::alias(1), Yaml::alias(2), Yaml::alias(1)}));
  Result<std::vector<Yaml>> unknown = load_yaml_documents("[*nowhere]");
  ASSERT_FALSE(unknown.ok());
  // The byte offset counts from 0 while line and column count from 1, so byte 2 is column 3.
  EXPECT_EQ(unknown.message(), "found unknown anchor at byte 2 line 1 column 3");
}

TEST(LoadYaml, DocumentCount) {
  // Empty, blank and comment-only texts give zero documents, not an error.
  for (const std::string_view text : {"", "   \n\n", "# only a comment\n"}) {
    Result<std::vector<Yaml>> docs = load_yaml_documents(text);
    ASSERT_TRUE(docs.ok()) << text;
    EXPECT_EQ(docs->size(), 0u) << text;
  }
  Result<std::vector<Yaml>> two = load_yaml_documents("--- [1]\n--- [2]\n");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}

TEST(LoadYaml, ErrorsCarryMessageAndPosition) {
  struct ErrorCase {
    std::string text;
    std::string message;
  };
  // The position is that of the repeated key: in "{a: 1, a: 2}" the second a is byte 7, column 8.
  // Keys compare as whole values, so two equal arrays collide.
  const std::vector<ErrorCase> cases = {
      {"{a: 1, a: 2}", "String(\"a\"): duplicated key in mapping at byte 7 line 1 column 8"},
      {"x: 1\ny: 2\nx: 3\n", "String(\"x\"): duplicated key in mapping at byte 10 line 3 column 1"},
      {"{[1, 2]: a, [1, 2]: b}",
       "Array([Integer(1), Integer(2)]): duplicated key in mapping at byte 12 line 1 column 13"},
      {"x: [1,\n  ]]",
       "flow sequence with invalid extra closing bracket at byte 10 line 2 column 4"},
      {"\"abc", "double-quoted scalar without closing quote at byte 1 line 1 column 2"},
      {"[1] junk", "missing document start at byte 4 line 1 column 5"},
  };
  for (const ErrorCase& c : cases) {
    Result<std::vector<Yaml>> docs = load_yaml_documents(c.text);
    ASSERT_FALSE(docs.ok()) << c.text;
    EXPECT_EQ(docs.message(), c.message) << c.text;
  }
}

TEST(LoadYaml, RepeatedKeyInALargeMapping) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += fmt::format("k{}: {}, ", i, i);
  Result<std::vector<Yaml>> ok = load_yaml_documents(text + "}");
  ASSERT_TRUE(ok.ok()) << ok.message();
  // All 100 distinct keys load. Adding k42 after the last pair fails, so a repeat is found against
  // every earlier key, not just the one before it.
  EXPECT_EQ(ok->front().as_hash()->size(), 100u);
  Result<std::vector<Yaml>> repeated = load_yaml_documents(text + "k42: again}");
  ASSERT_FALSE(repeated.ok());
  EXPECT_TRUE(repeated.message().starts_with("String(\"k42\"): duplicated key in mapping at byte "))
      << repeated.message();
  // The same key in two different mappings is no repetition.
  EXPECT_TRUE(load_yaml_documents("[{a: 1}, {a: 2}]").ok());
}

TEST(LoadYaml, NestingIsBounded) {
  // Exactly kMaxYamlDepth nested lists load. The message for the deeper text fixes the limit at
  // 256 levels, and the failure is at byte 256, the 257th bracket.
  const std::string ok_depth(kMaxYamlDepth, '[');
  Result<std::vector<Yaml>> ok = load_yaml_documents(ok_depth + std::string(kMaxYamlDepth, ']'));
  EXPECT_TRUE(ok.ok()) << ok.message();
  Result<std::vector<Yaml>> deep = load_yaml_documents(std::string(10000, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), fmt::format("nesting deeper than 256 levels at byte 256 line 1 "
                                        "column 257"));
}

TEST(LoadYaml, SingleQuotedScalarsUnescapeAndFold) {
  // Single quotes turn '' into one quote. A single line break, with the spaces, tabs or CR around
  // it, folds to one space, and each blank line keeps one newline. Only trailing space before a
  // break is dropped, so " lead" keeps its space.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"['it''s']", "it's"},
      {"['''''''''''']", "'''''"},
      {"['a  \n   b']", "a b"},
      {"['a\n\n  \n b']", "a\n\nb"},
      {"['a \r\n\tb']", "a b"},
      {"[' lead', 'trail ']", " lead"},
      {"['\xc3\xa9''\xc3\xbc']", "\xc3\xa9'\xc3\xbc"},
  };
  for (const auto& c : cases) {
    // Only the first element of each list is compared.
    const Yaml doc = load_one(c.text);
    ASSERT_NE(doc.as_array(), nullptr) << c.text;
    EXPECT_EQ(doc.as_array()->front(), Yaml::string(c.expected)) << c.text;
  }
}

// Every quote pair is one more chunk of the scalar's text; past a few the chunk list grows on the
// heap, and a server repeating such a packet must not make the client's memory grow with it.
TEST(LoadYaml, ScalarOfManyEscapesLeavesNothingBehind) {
  // The 64 quote characters inside the quotes read as 32 quotes.
  const std::string text = "['" + std::string(64, '\'') + "', 'a''b''c''d''e''f''g']";
  const Yaml expected =
      Yaml::array({Yaml::string(std::string(32, '\'')), Yaml::string("a'b'c'd'e'f'g")});
  ASSERT_EQ(load_one(text), expected);
  // uordblks counts bytes currently allocated. Over 2000 parses the 64 KiB limit allows about 32
  // bytes left behind per parse.
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(load_yaml_documents(text).ok());
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 64 * 1024) << "heap grew by " << after - before << " bytes";
}

// One parser serves all texts of a thread in turn: whatever one text leaves behind (an error, a
// parse stopped midway, a directive) must not change how the next one reads.
TEST(LoadYaml, EachTextReadsAsIfAlone) {
  // Each text leaves something behind for the next: an error, an unclosed quote, a %TAG directive,
  // trailing junk, two documents, or 300 open brackets past the depth limit. "--- !e!x [2]" must
  // read the same whether or not the directive text came before it.
  const std::vector<std::string> texts = {
      "{a: 1, a: 2}",
      "[1, 2]",
      "\"abc",
      "[3]",
      "%TAG !e! tag:example.com,2000:\n--- !e!x [1]\n",
      "--- !e!x [2]\n",
      "[1] junk",
      "--- [1]\n--- [2]\n",
      std::string(300, '['),
      "[ok, {b: c}]",
  };
  for (const std::string& text : texts) {
    // The fresh thread's parser has read nothing before, so its result is the reference. join()
    // completes before alone is read.
    Result<std::vector<Yaml>> alone = Error{};
    std::thread([&] { alone = load_yaml_documents(text); }).join();
    // This thread's parser has already read every earlier text in the list.
    Result<std::vector<Yaml>> in_turn = load_yaml_documents(text);
    ASSERT_EQ(in_turn.ok(), alone.ok()) << text;
    if (alone.ok()) {
      EXPECT_EQ(*in_turn, *alone) << text;
    } else {
      EXPECT_EQ(in_turn.message(), alone.message()) << text;
    }
  }
}

// `count` copies of `item` in one flow list on one line, and the values it stands for.
std::string one_line(const std::string& item, int count) {
  std::string text = "[";
  // one_line("0", 3) gives "[0,0,0]": copies are joined by commas with no spaces.
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + item;
  return text + "]";
}

// Long flow collections on one line read as they are written, whatever their scalars hold,
// however they nest, and wherever they stand.
TEST(LoadYaml, LongOneLineCollectionsKeepTheirValues) {
  // The quoted scalars hold brackets, braces, quotes and ": " that must not open or close
  // collections. The plain x y keeps its inner space.
  const Yaml tricky =
      Yaml::array({Yaml::string("a[b{"), Yaml::string("c]\"d}"), Yaml::string("e'f["),
                   Yaml::string("g: [h"), Yaml::string("x y"), Yaml::integer(1)});
  const std::string tricky_text = R"(['a[b{', "c]\"d}", 'e''f[', "g: [h", x y, 1])";
  const Yaml pair = Yaml::hash({{Yaml::string("k"), Yaml::array({Yaml::integer(0)})}});
  const struct {
    std::string text;
    Yaml expected;
  } cases[] = {
      {one_line(tricky_text, 2000), Yaml::array(std::vector<Yaml>(2000, tricky))},
      {"[draw, " + one_line("0", 5000) + ", {a: " + one_line("'x'", 3000) + "}]",
       Yaml::array({Yaml::string("draw"), Yaml::array(std::vector<Yaml>(5000, Yaml::integer(0))),
                    Yaml::hash({{Yaml::string("a"),
                                 Yaml::array(std::vector<Yaml>(3000, Yaml::string("x")))}})})},
      {"  " + one_line("{k: [0]}", 3000) + " \n", Yaml::array(std::vector<Yaml>(3000, pair))},
      // A picture among a few items: a long collection of few tokens.
      {"[draw, '" + std::string(100000, 'A') + "', 5]",
       Yaml::array(
           {Yaml::string("draw"), Yaml::string(std::string(100000, 'A')), Yaml::integer(5)})},
  };
  for (const auto& c : cases) {
    // Only the first 80 bytes of the text are shown on failure.
    EXPECT_EQ(load_one(c.text), c.expected) << c.text.substr(0, 80);
  }
}

// The parser holds the tokens of a collection on one line until it ends: a list of 200,000 values
// held 80 MB during the parse, and the thread's parser kept them for reuse after it.
TEST(LoadYaml, ALongOneLineListLeavesLittleBehind) {
  const std::string text = "[draw, " + one_line("0", 200000) + "]";
  // malloc_trim releases free heap before the baseline is taken.
  malloc_trim(0);
  const std::size_t before = mallinfo2().uordblks;
  Result<ParsedItems> items = parse_packet_items(text);
  ASSERT_TRUE(items.ok()) << items.message();
  EXPECT_EQ(items->items.at(1).as_array()->size(), 200000u);
  // Assigning an Error drops the parsed items, so what remains in the heap is what the parser
  // keeps. It must stay under 8 MiB.
  items = Error{};
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "heap grew by " << after - before << " bytes";
}

// A fault in a long collection is told where it stands in the text as the server wrote it.
// Long collections of odd scalars, nested and spread over lines here and there, read the same as
// when the parser takes the text as it stands, which it does after a document marker.
TEST(LoadYaml, LongCollectionsReadAsTheTextStands) {
  // The scalars include quoted brackets and quotes, escapes, nested flow collections, the one-pair
  // map inside "[a: b]" and the keys-only map "{a, b}".
  const std::vector<std::string> scalars = {
      "0",     "'a[b'", R"("c]\"d")", "x y",      "a:b",    "'it''s'", "-1",     "a\"b",   "'{'",
      "\"}\"", "a'b",   "~",          "\"\\\\\"", "[1, 2]", "{k: v}",  "[a: b]", "{a, b}", "[]"};
  // The fixed seed builds the same 20 texts on every run. next() drops the low 8 bits of the
  // state.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 20; ++round) {
    std::string text;
    const std::function<void(int)> collection = [&](int depth) {
      const bool map = next() % 3 == 0;
      text += map ? "{" : "[";
      // The top level holds 1100 to 1599 entries, depth 1 up to 1199, and deeper levels fewer than
      // 5. Below depth 3, about one entry in 60 is a nested collection.
      const int count = depth == 0 ? 1100 + static_cast<int>(next() % 500)
                                   : static_cast<int>(next() % (depth == 1 ? 1200 : 5));
      for (int i = 0; i < count; ++i) {
        // About one separator in nine breaks the line, so the collections are spread over several
        // lines.
        if (i > 0) text += next() % 9 == 0 ? ",\n " : ", ";
        if (map) text += fmt::format("k{}: ", i);
        if (depth < 3 && next() % 60 == 0) {
          collection(depth + 1);
        } else {
          text += scalars[next() % scalars.size()];
        }
      }
      text += map ? "}" : "]";
    };
    collection(0);
    // Rounds 4, 9, 14 and 19 insert a repeated key at the text's midpoint, wherever that falls.
    // Only agreement between the two forms is checked.
    if (round % 5 == 4) text.insert(text.size() / 2, ", {a: 1, a: 2}");  // a fault midway
    Result<std::vector<Yaml>> broken = load_yaml_documents(text);
    // The "--- " prefix is 4 bytes long and sits on the first line.
    Result<std::vector<Yaml>> as_it_stands = load_yaml_documents("--- " + text);
    ASSERT_EQ(broken.ok(), as_it_stands.ok())
        << round << ": " << (broken.ok() ? as_it_stands.message() : broken.message());
    if (broken.ok()) {
      EXPECT_EQ(*broken, *as_it_stands) << round;
    } else {
      // The same place, four bytes earlier for the marker; lines and columns past the first
      // are the same.
      const std::string& moved = as_it_stands.message();
      // Adding 9 skips " at byte ". end is the space after the number, and that number less 4 must
      // equal the unprefixed offset.
      const std::size_t at = moved.find(" at byte ") + 9;
      const std::size_t end = moved.find(' ', at);
      EXPECT_EQ(broken.message(), moved.substr(0, at) +
                                      std::to_string(std::stoull(moved.substr(at, end - at)) - 4) +
                                      moved.substr(end))
          << round;
    }
  }
}

// A key written without "?" is at most 1024 characters long; with it, any length.
TEST(LoadYaml, KeysLongerThanTheImplicitLimitNeedAQuestionMark) {
  const std::string list = one_line("0", 3000);
  // The list is 6001 characters, far past 1024, so it is not taken as a key. The ':' right after
  // it, at byte 6002, is where a comma was expected.
  Result<std::vector<Yaml>> implicit = load_yaml_documents("{" + list + ": a}");
  ASSERT_FALSE(implicit.ok());
  EXPECT_EQ(implicit.message(), "missing comma in flow mapping at byte 6002 line 1 column 6003");
  const Yaml key = Yaml::array(std::vector<Yaml>(3000, Yaml::integer(0)));
  // With "?" the 3000-item list is a key. A 300-item list is 601 characters, under the limit, so
  // it works without "?".
  EXPECT_EQ(load_one("{? " + list + ": a}"), Yaml::hash({{key, Yaml::string("a")}}));
  EXPECT_EQ(load_one("{" + one_line("0", 300) + ": a}").as_hash()->size(), 1u);
}

TEST(LoadYaml, FaultsInLongCollectionsTellTheirPlace) {
  const std::string head = "[x, " + one_line("0", 3000).substr(0, 6000) + ",\n {a: 1, ";
  const std::string text = head + "a: 2}]]";
  Result<std::vector<Yaml>> docs = load_yaml_documents(text);
  ASSERT_FALSE(docs.ok());
  EXPECT_EQ(docs.message(),
            fmt::format("String(\"a\"): duplicated key in mapping at byte {} line 2 column 9",
                        head.size()));
}

// What a text the parser cannot be spared holding may take: one not wholly in flow form, with a
// long list on one line. The same values a line apiece are read.
TEST(LoadYaml, TextsTheParserWouldHoldTooMuchOfAreRefused) {
  // Each of these forms, holding 40,000 items on one line, is refused with the memory-limit
  // message.
  const std::vector<std::string> refused = {
      "--- " + one_line("0", 40000),
      "- " + one_line("0", 40000),
      one_line("0", 40000) + " # the values",
      one_line("&a 0", 40000),
  };
  for (const std::string& text : refused) {
    Result<std::vector<Yaml>> docs = load_yaml_documents(text);
    ASSERT_FALSE(docs.ok()) << text.substr(0, 40);
    EXPECT_EQ(docs.message(), fmt::format("the yaml parser would hold more than the maximum of "
                                          "{} bytes at once",
                                          kMaxUnbrokenParserMemory));
  }
  // The same 40,000 values in block style, one per line, load as the second item of the outer
  // list.
  std::string block = "- draw\n-\n";
  for (int i = 0; i < 40000; ++i) block += "  - 0\n";
  const Yaml doc = load_one(block);
  ASSERT_NE(doc.as_array(), nullptr);
  EXPECT_EQ(doc.as_array()->at(1).as_array()->size(), 40000u);
  // Short enough, the same forms are read.
  EXPECT_EQ(load_one("--- " + one_line("0", 5000)).as_array()->size(), 5000u);
}

TEST(ParsePacketItems, RootMustBeOneSequence) {
  // The root must be one sequence, and an empty one is accepted.
  Result<ParsedItems> items = parse_packet_items("[hello, 5]");
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->items, (std::vector<Yaml>{Yaml::string("hello"), Yaml::integer(5)}));
  Result<ParsedItems> empty_list = parse_packet_items("[]");
  ASSERT_TRUE(empty_list.ok());
  EXPECT_TRUE(empty_list->items.empty());

  // Zero documents and two documents both give "too many items". A mapping or scalar root gives
  // "received invalid packet data type".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "too many items"},
      {"--- [1]\n--- [2]\n", "too many items"},
      {"{a: 1}", "received invalid packet data type"},
      {"hello", "received invalid packet data type"},
  };
  for (const auto& [text, reason] : bad) {
    Result<ParsedItems> r = parse_packet_items(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), reason) << text;
  }
}

TEST(CheckUtf8, ReasonsGiveLengthAndOffset) {
  struct Utf8Case {
    std::string bytes;
    std::string reason;  // empty: valid
  };
  // The count in a reason is the lead byte plus the continuation bytes that were accepted before
  // the bad one. So "\xe2\x82(" is 2 bytes, while overlong, surrogate and too-large sequences fail
  // at their second byte and count 1. A sequence cut off by the end of input is "incomplete" at
  // its start index.
  const std::vector<Utf8Case> cases = {
      {"plain ascii", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xc3(", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"xy\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Utf8Case& c : cases) {
    // The string's bytes are viewed as unsigned without copying.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    Status s = check_utf8(bytes);
    if (c.reason.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      ASSERT_FALSE(s.ok()) << c.reason;
      EXPECT_EQ(s.message(), c.reason);
    }
  }
}

}  // namespace
}  // namespace nolv
