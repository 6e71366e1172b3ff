#include "net/serde.h"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "util/format.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_handle.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::net::serde";

// Maps up to this size are searched for a repeated key pair by pair; larger ones get an index.
constexpr std::size_t kLinearKeySearch = 8;

// Text longer than this lives outside the value, in a block of its capacity plus the final 0.
const std::size_t kInlineText = std::string().capacity();

std::uint64_t text_memory(const std::string& text) {
  return text.capacity() > kInlineText ? text.capacity() + 1 : 0;
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

std::optional<std::int64_t> integer_in_base(std::string_view digits, int base, bool negative) {
  // Parsed as unsigned so that the most negative value fits too.
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    frac_digits = i > frac_start;
  }
  if (!int_digits && !frac_digits) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == t.size();
}

bool is_core_special_float(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  return t == ".nan" || t == ".NaN" || t == ".NAN";
}

std::string_view token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text != nullptr ? std::string_view(text, len) : std::string_view();
}

struct Position {
  std::size_t byte = 0;
  int line = 1;  // from 1
  int column = 1;
};

Position position_of(const fy_mark* mark) {
  if (mark == nullptr) return {};
  return Position{mark->input_pos, mark->line + 1, mark->column + 1};
}

Error error_at(std::string_view message, Position at) {
  return fail("{} at byte {} line {} column {}", message, at.byte, at.line, at.column);
}

// A plain scalar carrying an explicit core tag; any other tag leaves the text a string.
Yaml resolve_tagged_plain(std::string_view tag, std::string_view text) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (!tag.starts_with(kCore)) return Yaml::string(std::string(text));
  const std::string_view name = tag.substr(kCore.size());
  const Yaml resolved = resolve_plain_scalar(text);
  if (name == "int") return resolved.is(Yaml::Kind::Integer) ? resolved : Yaml::bad_value();
  if (name == "float") {
    const bool number = resolved.is(Yaml::Kind::Real) || resolved.is(Yaml::Kind::Integer);
    return number ? Yaml::real(std::string(text)) : Yaml::bad_value();
  }
  if (name == "bool") return resolved.is(Yaml::Kind::Boolean) ? resolved : Yaml::bad_value();
  if (name == "null") return resolved.is(Yaml::Kind::Null) ? resolved : Yaml::bad_value();
  return Yaml::string(std::string(text));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_break(char c) {
  return c == '\n' || c == '\r';
}

// The value of a single-quoted scalar from its source between the quotes: "''" is one quote, and
// line breaks fold (one break is a space, n breaks are n - 1 newlines, blanks around them go).
std::string single_quoted_text(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else if (is_break(raw[i])) {
      while (!out.empty() && is_blank(out.back())) out.pop_back();
      std::size_t breaks = 0;
      while (i < raw.size() && is_break(raw[i])) {
        i += raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
        ++breaks;
        while (i < raw.size() && is_blank(raw[i])) ++i;
      }
      if (breaks == 1) {
        out += ' ';
      } else {
        out.append(breaks - 1, '\n');
      }
    } else {
      out += raw[i++];
    }
  }
  return out;
}

// `input` is the whole text the parser reads, which the token's marks index.
Yaml scalar_value(const fy_event_scalar_data& scalar, std::string_view input) {
  if (scalar.value == nullptr) return Yaml::null();  // an empty implicit value ("a:")
  const fy_scalar_style style = fy_token_scalar_style(scalar.value);
  if (style == FYSS_SINGLE_QUOTED) {
    // Not the library's text: it leaks memory on every scalar of several adjacent quote pairs
    // (""), which a server could send again and again.
    const fy_mark* start = fy_token_start_mark(scalar.value);
    const fy_mark* end = fy_token_end_mark(scalar.value);
    if (start != nullptr && end != nullptr && start->input_pos <= end->input_pos &&
        end->input_pos <= input.size()) {
      return Yaml::string(
          single_quoted_text(input.substr(start->input_pos, end->input_pos - start->input_pos)));
    }
  }
  const std::string_view text = token_text(scalar.value);
  if (style != FYSS_PLAIN) return Yaml::string(std::string(text));
  if (scalar.tag != nullptr) return resolve_tagged_plain(token_text(scalar.tag), text);
  return resolve_plain_scalar(text);
}

// The parser holds every token of a flow collection written on one line until it has read past
// the collection's end, since until then the collection may still turn out to be a mapping key:
// about 200 bytes a token, so a one-line list of half a million numbers held 200 MB. A line break
// after the opening bracket ends that wait, and it changes nothing of the text's meaning for a
// collection that cannot be a key anyway: YAML holds a key written without "?" to 1024
// characters, and a character takes at most 4 bytes.
constexpr std::size_t kMaxImplicitKeyBytes = 4 * 1024;

// Collections of fewer tokens than this stay on their line: what the parser holds for them is a
// few hundred kilobytes at most, and a packet with one huge picture and a few items is parsed
// without a copy of its text.
constexpr std::uint64_t kFewTokens = 1024;

// What the parser holds for a token it has read and not yet passed on, with a margin: a one-line
// list of 500,000 numbers, 1,000,001 tokens, took 203 MB.
constexpr std::uint64_t kParserBytesPerToken = 256;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_flow_indicator(char c) {
  return c == '[' || c == ']' || c == '{' || c == '}' || c == ',';
}

// The offset of the closing quote of the quoted scalar opening at `at`, or the text's size.
std::size_t quoted_scalar_end(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return i;
      }
    }
  }
  return text.size();
}

// Where a line break may go after the opening bracket of a long flow collection: the offsets just
// after those brackets, in text order. Known only for a text that is one flow collection with
// plain and quoted scalars, blanks and line breaks around it; for any other (comments, tags,
// anchors, aliases, block form, unbalanced brackets) there is no answer.
std::optional<std::vector<std::size_t>> flow_line_breaks(std::string_view text) {
  struct Open {
    std::size_t at;
    std::uint64_t tokens;  // counted before it
  };
  std::vector<Open> open;
  std::vector<std::size_t> breaks;
  std::uint64_t tokens = 0;
  bool node_start = true;  // the next character that is not a blank begins a node
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size() || (text[i] != '[' && text[i] != '{')) return std::nullopt;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_space(c)) continue;
    if (c == '#') return std::nullopt;  // a comment hides brackets from this scan
    if (c == '[' || c == '{') {
      open.push_back(Open{i, tokens++});
      node_start = true;
    } else if (c == ']' || c == '}') {
      if (open.empty() || (text[open.back().at] == '[') != (c == ']')) return std::nullopt;
      const Open done = open.back();
      open.pop_back();
      ++tokens;
      if (i - done.at > kMaxImplicitKeyBytes && tokens - done.tokens > kFewTokens) {
        breaks.push_back(done.at + 1);
      }
      if (open.empty()) break;
      node_start = false;
    } else if (c == ',') {
      ++tokens;
      node_start = true;
    } else if (c == ':' && (i + 1 == text.size() || is_space(text[i + 1]) ||
                            is_flow_indicator(text[i + 1]) || !node_start)) {
      // A value indicator; inside a plain scalar only before a blank or an indicator, which the
      // scan cannot tell from one that continues the scalar, so it counts it either way.
      ++tokens;
      node_start = true;
    } else if (node_start && (c == '"' || c == '\'')) {
      const std::size_t end = quoted_scalar_end(text, i);
      if (end == text.size()) return std::nullopt;
      i = end;
      ++tokens;
      node_start = false;
    } else if (node_start && (c == '!' || c == '&' || c == '*')) {
      return std::nullopt;  // tags may hold brackets; anchors and aliases are left alone too
    } else if (node_start) {
      ++tokens;  // a plain scalar
      node_start = false;
    }
  }
  if (!open.empty() || i == text.size()) return std::nullopt;
  for (++i; i < text.size(); ++i) {
    if (!is_space(text[i])) return std::nullopt;
  }
  std::sort(breaks.begin(), breaks.end());
  return breaks;
}

// At most how many tokens the parser holds at once for `text` read as it stands: those of the two
// longest neighbouring lines, since each line break ends the wait for a possible key. Tokens are
// counted as indicators and scalars, twice over for the tokens that take no characters.
std::uint64_t held_tokens_bound(std::string_view text) {
  std::uint64_t previous = 0;
  std::uint64_t current = 0;
  std::uint64_t most = 0;
  bool in_scalar = false;
  for (const char c : text) {
    if (c == '\n') {
      most = std::max(most, previous + current);
      previous = current;
      current = 0;
      in_scalar = false;
    } else if (is_space(c)) {
      in_scalar = false;
    } else if (is_flow_indicator(c) || c == ':' || c == '?' || c == '-' || c == '!' || c == '&' ||
               c == '*' || c == '|' || c == '>' || c == '#' || c == '%' || c == '"' || c == '\'') {
      current += 2;
      in_scalar = false;
    } else if (!in_scalar) {
      current += 2;
      in_scalar = true;
    }
  }
  return std::max(most, previous + current) + 8;
}

// One open sequence or mapping.
struct Frame {
  Yaml value;
  Position start;
  std::optional<Yaml> key;                    // a mapping's key waiting for its value
  std::unordered_set<std::string> key_index;  // printed keys, once the map is large
};

// A parser and its diagnostics, made once per thread: making them costs a small packet's parse
// again. A parser that read its input to the end starts afresh on the next one; collected errors
// stay in the diagnostics, so after any failure both are made anew.
class ThreadParser {
 public:
  static ThreadParser& get() {
    thread_local ThreadParser own;
    return own;
  }

  // The parser, ready for a new input; null when it cannot be made.
  fy_parser* ready() {
    if (parser_ != nullptr) return parser_.get();
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;  // never stderr: diagnostics are collected below
    diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
    diag_cfg.colorize = false;
    diag_.reset(fy_diag_create(&diag_cfg));
    if (diag_ == nullptr) return nullptr;
    fy_diag_set_collect_errors(diag_.get(), true);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_JSON_NONE | FYPCF_DISABLE_MMAP_OPT);
    cfg.diag = diag_.get();
    parser_.reset(fy_parser_create(&cfg));
    return parser_.get();
  }

  fy_diag* diag() const { return diag_.get(); }

  void discard() {
    parser_.reset();
    diag_.reset();
  }

 private:
  ThreadParser() = default;
  UniqueHandle<fy_diag, fy_diag_destroy> diag_;
  UniqueHandle<fy_parser, fy_parser_destroy> parser_;
};

// The values of a text and what they take in memory (every value, the unused room of every
// list, and every text too long to live inside its value).
struct Loaded {
  std::vector<Yaml> documents;
  std::uint64_t memory = 0;
};

class Loader {
 public:
  explicit Loader(std::string_view text) : text_(text), original_(text) {}

  // `text` is `original` with a line break after each offset of `breaks` (in order).
  Loader(std::string_view text, std::string_view original, std::span<const std::size_t> breaks)
      : text_(text), original_(original), breaks_(breaks) {}

  Result<Loaded> run() {
    ThreadParser& own = ThreadParser::get();
    memory_ = 0;
    fy_parser* parser = own.ready();
    if (parser == nullptr) return fail("failed to create the yaml parser");
    Status parsed = parse(parser);
    if (parsed && fy_parser_get_stream_error(parser)) parsed = parser_error(own.diag());
    if (!parsed) {
      own.discard();
      return parsed.error();
    }
    memory_ += documents_.capacity() * sizeof(Yaml);
    return Loaded{std::move(documents_), memory_};
  }

  // Whether the line breaks added to the text all came right after the opening bracket of a
  // collection, where they change nothing; after a failure, those before the fault.
  bool breaks_kept_meaning(bool ok) const {
    if (met_ == breaks_.size()) return true;
    return !ok && broken_at(met_) >= failed_at_;
  }

 private:
  // Where the bracket before the `k`th added line break stands in the text with the breaks.
  std::size_t broken_at(std::size_t k) const { return breaks_[k] - 1 + k; }

  Status parse(fy_parser* parser) {
    // An empty payload may come without any storage behind it.
    const char* input = text_.empty() ? "" : text_.data();
    if (fy_parser_set_string(parser, input, text_.size()) != 0) {
      return fail("failed to start the yaml parser");
    }
    for (;;) {
      fy_event* event = fy_parser_parse(parser);
      if (event == nullptr) return {};
      Status handled = handle(*event);
      fy_parser_event_free(parser, event);
      if (!handled) return handled;
    }
  }

  Status handle(fy_event& event) {
    const Position at = position_of(fy_event_start_mark(&event));
    switch (event.type) {
      case FYET_SCALAR:
        note_anchor(event.scalar.anchor);
        return add(scalar_value(event.scalar, text_), at);
      case FYET_ALIAS: {
        const auto found = anchors_.find(std::string(token_text(event.alias.anchor)));
        if (found == anchors_.end()) return fault_at("found unknown anchor", at);
        return add(Yaml::alias(found->second), at);
      }
      case FYET_SEQUENCE_START:
        note_anchor(event.sequence_start.anchor);
        note_collection_start(at);
        return open(Yaml::array({}), at);
      case FYET_MAPPING_START:
        note_anchor(event.mapping_start.anchor);
        note_collection_start(at);
        return open(Yaml::hash({}), at);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (const Yaml::Array* items = done.value.as_array()) {
          memory_ += (items->capacity() - items->size()) * sizeof(Yaml);
        } else if (const Yaml::Hash* pairs = done.value.as_hash()) {
          memory_ += (pairs->capacity() - pairs->size()) * sizeof(Yaml::Hash::value_type);
        }
        return add(std::move(done.value), done.start);
      }
      default:
        return {};
    }
  }

  void note_collection_start(Position at) {
    if (met_ < breaks_.size() && at.byte == broken_at(met_)) ++met_;
  }

  void note_anchor(fy_token* anchor) {
    if (anchor == nullptr) return;
    anchors_[std::string(token_text(anchor))] = ++anchor_count_;
  }

  Status open(Yaml container, Position at) {
    if (stack_.size() >= kMaxYamlDepth) {
      return fault_at(fmt::format("nesting deeper than {} levels", kMaxYamlDepth), at);
    }
    stack_.push_back(Frame{std::move(container), at, std::nullopt, {}});
    return {};
  }

  // A finished value starting at `at`: a document root, a sequence element, a mapping key or a
  // mapping value.
  Status add(Yaml value, Position at) {
    // Counted as built, so that a list of tiny values is refused before it takes gigabytes.
    memory_ += sizeof(Yaml);
    if (const std::string* text = value.as_string()) memory_ += text_memory(*text);
    if (const std::string* text = value.as_real_text()) memory_ += text_memory(*text);
    if (memory_ > kMaxParsedPacketMemory) {
      return fault_at(
          fmt::format("the values take more than the maximum of {} bytes", kMaxParsedPacketMemory),
          at);
    }
    if (stack_.empty()) {
      documents_.push_back(std::move(value));
      return {};
    }
    Frame& top = stack_.back();
    if (Yaml::Array* items = top.value.as_array()) {
      items->push_back(std::move(value));
      return {};
    }
    if (!top.key) {
      if (Status fresh = check_new_key(top, value, at); !fresh) return fresh;
      top.key = std::move(value);
      return {};
    }
    top.value.as_hash()->emplace_back(std::move(*top.key), std::move(value));
    top.key.reset();
    return {};
  }

  Status check_new_key(Frame& frame, const Yaml& key, Position at) {
    const Yaml::Hash& pairs = *frame.value.as_hash();
    bool repeated = false;
    if (pairs.size() < kLinearKeySearch) {
      for (const auto& pair : pairs) repeated = repeated || pair.first == key;
    } else {
      if (frame.key_index.empty()) {
        for (const auto& pair : pairs) frame.key_index.insert(to_string(pair.first));
      }
      repeated = !frame.key_index.insert(to_string(key)).second;
    }
    if (!repeated) return {};
    return fault_at(fmt::format("{}: duplicated key in mapping", to_string(key)), at);
  }

  Error parser_error(fy_diag* diag) {
    void* iter = nullptr;
    while (fy_diag_error* err = fy_diag_errors_iterate(diag, &iter)) {
      if (err->type < FYET_ERROR) continue;
      const fy_mark* mark = err->fyt != nullptr ? fy_token_start_mark(err->fyt) : nullptr;
      const std::size_t byte = mark != nullptr ? mark->input_pos : byte_of(err->line, err->column);
      return fault_at(err->msg != nullptr ? err->msg : "invalid yaml",
                      Position{byte, err->line, err->column});
    }
    return fault_at("invalid yaml", Position{text_.size(), 1, 1});
  }

  // The error of a fault at `at` in the parsed text, told where it stands in the original one.
  Error fault_at(std::string_view message, Position at) {
    failed_at_ = at.byte;
    if (breaks_.empty()) return error_at(message, at);
    std::size_t added = 0;
    while (added < breaks_.size() && broken_at(added) + 1 < at.byte) ++added;
    const std::size_t byte = std::min(at.byte - added, original_.size());
    Position original{byte, 1, 1};
    for (std::size_t i = 0; i < byte; ++i) {
      if (original_[i] == '\n') {
        ++original.line;
        original.column = 1;
      } else if (!is_utf8_continuation(static_cast<unsigned char>(original_[i]))) {
        ++original.column;
      }
    }
    return error_at(message, original);
  }

  // The byte offset of a 1-based line and character column, clamped to the text.
  std::size_t byte_of(int line, int column) const {
    std::size_t i = 0;
    for (int l = 1; l < line && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++l;
    }
    for (int c = 1; c < column && i < text_.size(); ++c) {
      ++i;
      while (i < text_.size() && is_utf8_continuation(static_cast<unsigned char>(text_[i]))) ++i;
    }
    return i;
  }

  std::string_view text_;
  std::string_view original_;
  std::span<const std::size_t> breaks_;
  std::size_t met_ = 0;  // added line breaks found after a collection's opening bracket
  std::size_t failed_at_ = 0;
  std::vector<Yaml> documents_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::uint64_t> anchors_;
  std::uint64_t anchor_count_ = 0;
  std::uint64_t memory_ = 0;
};

std::string with_line_breaks(std::string_view text, std::span<const std::size_t> breaks) {
  std::string out;
  out.reserve(text.size() + breaks.size());
  std::size_t from = 0;
  for (const std::size_t at : breaks) {
    out.append(text.substr(from, at - from));
    out += '\n';
    from = at;
  }
  out.append(text.substr(from));
  return out;
}

// A parser that may have held more than this for one text is made anew for the next, so that the
// tokens it keeps for reuse do not stay.
constexpr std::uint64_t kKeptParserMemory = 4ull * 1024 * 1024;

// The text as it stands, refused when the parser could hold too much of it at once.
Result<Loaded> load_unbroken(std::string_view text) {
  const std::uint64_t held =
      text.size() > kMaxImplicitKeyBytes ? held_tokens_bound(text) * kParserBytesPerToken : 0;
  if (held > kMaxUnbrokenParserMemory) {
    return fail("the yaml parser would hold more than the maximum of {} bytes at once",
                kMaxUnbrokenParserMemory);
  }
  Result<Loaded> loaded = Loader(text).run();
  if (held > kKeptParserMemory) ThreadParser::get().discard();
  return loaded;
}

Result<Loaded> load(std::string_view text) {
  if (text.size() <= kMaxImplicitKeyBytes) return Loader(text).run();
  const std::optional<std::vector<std::size_t>> breaks = flow_line_breaks(text);
  if (!breaks) return load_unbroken(text);
  if (breaks->empty()) return Loader(text).run();  // no collection holds many tokens
  const std::string broken = with_line_breaks(text, *breaks);
  Loader loader(broken, text, *breaks);
  Result<Loaded> loaded = loader.run();
  if (loader.breaks_kept_meaning(loaded.ok())) return loaded;
  // The scan misread the text: a break landed where it may change what the text says.
  return load_unbroken(text);
}

}  // namespace

Status check_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Prefix p = utf8_prefix(text, i);
    if (p.length == 0) return fail("invalid utf-8 sequence of 1 bytes from index {}", i);
    if (p.matched < p.length) {
      if (i + p.matched >= text.size())
        return fail("incomplete utf-8 byte sequence from index {}", i);
      return fail("invalid utf-8 sequence of {} bytes from index {}", p.matched, i);
    }
    i += p.length;
  }
  return {};
}

Yaml resolve_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Yaml::null();
  }
  if (text == "true" || text == "True" || text == "TRUE") return Yaml::boolean(true);
  if (text == "false" || text == "False" || text == "FALSE") return Yaml::boolean(false);

  std::string_view body = text;
  const bool negative = body.front() == '-';
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (all_of(body, is_digit)) {
    if (auto v = integer_in_base(body, 10, negative)) return Yaml::integer(*v);
    return Yaml::real(std::string(text));  // too large for 64 bits
  }
  if (text.starts_with("0x") && all_of(text.substr(2), is_hex)) {
    if (auto v = integer_in_base(text.substr(2), 16, false)) return Yaml::integer(*v);
  } else if (text.starts_with("0o") && all_of(text.substr(2), is_octal)) {
    if (auto v = integer_in_base(text.substr(2), 8, false)) return Yaml::integer(*v);
  }
  if (is_core_float(text) || is_core_special_float(text)) return Yaml::real(std::string(text));
  return Yaml::string(std::string(text));
}

Result<std::vector<Yaml>> load_yaml_documents(std::string_view text) {
  Result<Loaded> loaded = load(text);
  if (!loaded) return loaded.error();
  return std::move(loaded->documents);
}

Result<ParsedItems> parse_packet_items(std::string_view text) {
  Result<Loaded> loaded = load(text);
  if (!loaded) return loaded.error();
  std::vector<Yaml>& documents = loaded->documents;
  if (documents.size() != 1) {
    log_error(kLog, "expected 1 item, got {}", documents.size());
    return fail("too many items");
  }
  Yaml& root = documents.front();
  Yaml::Array* items = root.as_array();
  if (items == nullptr) {
    log_error(kLog, "packet is not an array: {}", log_value(to_string(root)));
    return fail("received invalid packet data type");
  }
  return ParsedItems{std::move(*items), loaded->memory};
}

}  // namespace nolv
