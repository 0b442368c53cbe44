#include "common/strict_json.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace marlune::json {
namespace {

// Line and column of an offset. Offsets asked for while parsing only grow, so the scan goes on
// from the previous answer instead of the start: reading stays linear in the text's size.
class PositionCursor {
 public:
  explicit PositionCursor(std::string_view text) : text_(text) {}
  Position at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < offset_) *this = PositionCursor(text_);
    for (; offset_ < offset; ++offset_) {
      if (text_[offset_] == '\n') {
        ++line_;
        line_start_ = offset_ + 1;
      }
    }
    return Position{line_, offset - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

Position position_at(std::string_view text, std::size_t offset) { return PositionCursor(text).at(offset); }

// How far nlohmann's lexer has read, so callbacks and errors know where they are in the text.
struct ReadProgress {
  std::size_t consumed = 0;     // offset just past what the iterator has stepped over
  std::size_t last_read = 0;    // offset just past the last character the lexer took
  std::size_t before_last = 0;  // the same for the character before it
  std::size_t shown = 0;        // characters the lexer took

  // The offset in the text of nlohmann's position, which counts the characters it took, less
  // one it put back (after a number), plus one for reading the end.
  std::size_t offset_of(std::size_t position) const {
    if (position > shown) return consumed;
    if (position + 1 == shown) return before_last;
    return last_read;
  }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A character that stands for itself inside a string.
bool is_plain(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && (c & 0x80) == 0; }

enum class Fold { Blanks, BlanksAndStrings };

// The text as the lexer sees it, with every run of white space between tokens folded into its
// first character and, for a syntax check, every run of ordinary string content (plain and
// valid UTF-8 characters) too. The lexer keeps all it read since its last token and copies it
// into the message of a parse error; folding keeps that small, so a malformed file of any size
// is refused in linear time and little memory. Positions stay those of the original text.
class FoldingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  FoldingIterator(const char* base, const char* p, const char* end, ReadProgress* progress, Fold fold)
      : base_(base), p_(p), end_(end), progress_(progress), fold_(fold) {}
  reference operator*() const { return *p_; }
  FoldingIterator& operator++() {
    const char c = *p_;
    ++p_;
    if (progress_ == nullptr) return *this;
    progress_->before_last = progress_->last_read;
    progress_->last_read = static_cast<std::size_t>(p_ - base_);
    ++progress_->shown;
    if (in_string_) {
      step_in_string(c);
    } else if (c == '"') {
      in_string_ = true;
    } else if (is_json_space(c)) {
      while (p_ != end_ && is_json_space(*p_)) ++p_;
    }
    progress_->consumed = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  FoldingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const FoldingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const FoldingIterator& o) const { return p_ != o.p_; }

 private:
  void step_in_string(char c) {
    if (escape_next_) {
      escape_next_ = false;
      if (c == 'u') hex_left_ = 4;
    } else if (hex_left_ > 0) {
      --hex_left_;
    } else if (continuation_left_ > 0) {
      if (--continuation_left_ == 0) fold_string_content();
    } else if (c == '\\') {
      escape_next_ = true;
    } else if (c == '"') {
      in_string_ = false;
    } else if (is_plain(c)) {
      fold_string_content();
    } else if ((static_cast<unsigned char>(c) & 0x80) != 0) {
      const auto d = utf8::decode(std::string_view(p_ - 1, static_cast<std::size_t>(end_ - p_ + 1)), 0);
      if (d.valid) continuation_left_ = d.length - 1;
    }
  }
  // Skips what follows a complete ordinary character up to the next one the lexer must judge.
  void fold_string_content() {
    if (fold_ != Fold::BlanksAndStrings) return;
    while (p_ != end_) {
      if (is_plain(*p_)) {
        ++p_;
        continue;
      }
      if ((static_cast<unsigned char>(*p_) & 0x80) == 0) break;
      const auto d = utf8::decode(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (!d.valid) break;
      p_ += d.length;
    }
  }

  const char* base_;
  const char* p_;
  const char* end_;
  ReadProgress* progress_;
  Fold fold_;
  bool in_string_ = false;
  bool escape_next_ = false;
  int hex_left_ = 0;
  std::size_t continuation_left_ = 0;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the positioned tree, or with `Build::No` only checks the syntax, keeping nothing but
// the nesting.
enum class Build { Yes, No };

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const ReadProgress* progress, Build build)
      : text_(text), progress_(progress), build_(build == Build::Yes) {}

  bool null() override { return build_ ? put(Value{}, false) : scalar(); }
  bool boolean(bool b) override {
    if (!build_) return scalar();
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v), false);
  }
  bool number_integer(number_integer_t n) override {
    if (!build_) return scalar();
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = n;
    return put(std::move(v), true);
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (!build_) return scalar();
    Value v;
    // Non-negative integers keep one representation: Unsigned.
    v.kind = Value::Kind::Unsigned;
    v.unsigned_integer = n;
    return put(std::move(v), true);
  }
  bool number_float(number_float_t f, const string_t&) override {
    if (!build_) return scalar();
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = f;
    return put(std::move(v), true);
  }
  bool string(string_t& s) override {
    if (!build_) return scalar();
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return put(std::move(v), false);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    if (!build_) return true;
    Member m;
    m.key = std::move(k);
    m.key_end = here(false);
    stack_.back().members.push_back(std::move(m));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_offset_ = progress_->offset_of(position);
    const std::string_view what = ex.what();
    const bool at_eof = what.find("unexpected end of input") != std::string_view::npos ||
                        (what.find("missing closing quote") != std::string_view::npos &&
                         error_offset_ >= text_.size());
    if (root_done_) {
      error_ = "trailing characters";
    } else if (at_eof) {
      error_ = eof_message();
    } else {
      error_ = describe(ex.what());
    }
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  Position here(bool number) {
    std::size_t off = progress_->consumed;
    // A number ends where the lexer looked one character past it.
    if (number && progress_->last_read > 0 && !is_number_char(text_[progress_->last_read - 1]))
      off = progress_->last_read - 1;
    return cursor_.at(off);
  }

  bool scalar() {
    if (open_.empty()) root_done_ = true;
    return true;
  }

  // Trees are freed and copied recursively: a depth limit keeps a damaged or hostile file from
  // exhausting the stack.
  bool open(Value::Kind kind) {
    if (open_.size() + 1 >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      error_offset_ = progress_->consumed;
      return false;
    }
    open_.push_back(kind);
    if (build_) {
      Value v;
      v.kind = kind;
      stack_.push_back(std::move(v));
    }
    return true;
  }
  static constexpr std::size_t kMaxDepth = 128;

  bool put(Value v, bool number) {
    v.end = here(number);
    return attach(std::move(v));
  }

  bool close() {
    open_.pop_back();
    if (!build_) return scalar();
    Value v = std::move(stack_.back());
    stack_.pop_back();
    v.end = here(false);
    return attach(std::move(v));
  }

  bool attach(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      root_done_ = true;
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.back().value = std::make_unique<Value>(std::move(v));
    }
    return true;
  }

  std::string eof_message() const {
    if (open_.empty()) return "EOF while parsing a value";
    if (open_.back() == Value::Kind::Array) return "EOF while parsing a list";
    return "EOF while parsing an object";
  }

  // nlohmann's text without its prefix and without what it last read (it may be a secret).
  static std::string describe(std::string_view what) {
    std::string s(what);
    if (auto p = s.find(": "); p != std::string::npos && s.rfind("[json.exception", 0) == 0) s.erase(0, p + 2);
    if (auto p = s.find("; last read: "); p != std::string::npos) s.erase(p);
    if (auto p = s.find(" last read: "); p != std::string::npos) s.erase(p);
    return s;
  }

  std::string_view text_;
  PositionCursor cursor_{text_};
  const ReadProgress* progress_;
  const bool build_;
  std::vector<Value::Kind> open_;
  std::vector<Value> stack_;
  Value root_;
  bool root_done_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

std::string describe_unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Kind::Float: {
      std::string f = nlohmann::json(v.floating).dump();
      return fmt::format("floating point `{}`", f);
    }
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

template <class T>
Read<T> read_unsigned(const Value& v, std::string_view name) {
  if (v.kind == Value::Kind::Unsigned) {
    if (v.unsigned_integer > std::numeric_limits<T>::max()) return unexpected(invalid_value(v, name));
    return static_cast<T>(v.unsigned_integer);
  }
  if (v.kind == Value::Kind::Integer) return unexpected(invalid_value(v, name));
  return unexpected(invalid_type(v, name));
}

template <class T>
Read<T> read_signed(const Value& v, std::string_view name) {
  if (v.kind == Value::Kind::Integer) {
    if (v.integer < std::numeric_limits<T>::min() || v.integer > std::numeric_limits<T>::max())
      return unexpected(invalid_value(v, name));
    return static_cast<T>(v.integer);
  }
  if (v.kind == Value::Kind::Unsigned) {
    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return unexpected(invalid_value(v, name));
    return static_cast<T>(v.unsigned_integer);
  }
  return unexpected(invalid_type(v, name));
}

}  // namespace

Value::Value(const Value& o)
    : kind(o.kind),
      boolean(o.boolean),
      integer(o.integer),
      unsigned_integer(o.unsigned_integer),
      floating(o.floating),
      string(o.string),
      items(o.items),
      end(o.end) {
  members.reserve(o.members.size());
  for (const auto& m : o.members) {
    Member c;
    c.key = m.key;
    c.key_end = m.key_end;
    c.value = m.value ? std::make_unique<Value>(*m.value) : std::make_unique<Value>();
    members.push_back(std::move(c));
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return m.value.get();
  }
  return nullptr;
}

std::string Error::text() const {
  if (!at) return message;
  return fmt::format("{} at line {} column {}", message, at->line, at->column);
}

namespace {

// One pass of nlohmann's reader over `text`; an error carries its position.
Read<Value> run_pass(std::string_view text, Build build) {
  ReadProgress progress;
  TreeBuilder builder(text, &progress, build);
  const char* end = text.data() + text.size();
  const Fold fold = build == Build::Yes ? Fold::Blanks : Fold::BlanksAndStrings;
  FoldingIterator first(text.data(), text.data(), end, &progress, fold);
  FoldingIterator last(text.data(), end, end, nullptr, fold);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return unexpected(Error{"invalid JSON", position_at(text, progress.last_read)});
  }
  if (!ok) return unexpected(Error{builder.error(), position_at(text, builder.error_offset())});
  return builder.take_root();
}

}  // namespace

Read<Value> parse(std::string_view text) {
  // The syntax first, keeping nothing: a malformed text never grows a tree.
  if (auto checked = run_pass(text, Build::No); !checked) return checked;
  return run_pass(text, Build::Yes);
}

Value from_nlohmann(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: v.kind = Value::Kind::Null; break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto n = j.get<std::int64_t>();
      if (n >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_integer = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Value::Kind::Integer;
        v.integer = n;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_integer = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.floating = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.string = j.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      for (const auto& e : j) v.items.push_back(from_nlohmann(e));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      for (const auto& [k, e] : j.items()) {
        Member m;
        m.key = k;
        m.value = std::make_unique<Value>(from_nlohmann(e));
        v.members.push_back(std::move(m));
      }
      break;
    case nlohmann::json::value_t::binary: v.kind = Value::Kind::Null; break;
  }
  return v;
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Integer: return v.integer;
    case Value::Kind::Unsigned: return v.unsigned_integer;
    case Value::Kind::Float: return v.floating;
    case Value::Kind::String: return v.string;
    case Value::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : v.items) a.push_back(to_nlohmann(e));
      return a;
    }
    case Value::Kind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& m : v.members) {
        if (!o.contains(m.key)) o[m.key] = to_nlohmann(*m.value);
      }
      return o;
    }
  }
  return nullptr;
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error invalid_type(const Value& v, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected), v.end};
}

Error invalid_value(const Value& v, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected), v.end};
}

Read<bool> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}
Read<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Read<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Read<std::int64_t> read_i64(const Value& v) { return read_signed<std::int64_t>(v, "i64"); }
Read<std::int32_t> read_i32(const Value& v) { return read_signed<std::int32_t>(v, "i32"); }

Read<double> read_f64(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Float: return v.floating;
    case Value::Kind::Integer: return static_cast<double>(v.integer);
    case Value::Kind::Unsigned: return static_cast<double>(v.unsigned_integer);
    default: return unexpected(invalid_type(v, "f64"));
  }
}

Read<std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return unexpected(invalid_type(v, "a string"));
  return v.string;
}

Read<std::size_t> read_enum_index(const Value& v, std::string_view type_name,
                                  std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  std::optional<Position> at = v.end;
  if (v.kind == Value::Kind::String) {
    name = &v.string;
  } else if (v.kind == Value::Kind::Object) {
    if (v.members.size() != 1) return unexpected(invalid_value(v, "map with a single key"));
    const Member& m = v.members.front();
    name = &m.key;
    at = m.key_end;
    if (!m.value->is_null()) {
      // Unit variants carry no content.
      return unexpected(invalid_type(*m.value, "unit variant"));
    }
  } else {
    return unexpected(invalid_type(v, fmt::format("value of enum {}", type_name)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return unexpected(
      Error{fmt::format("unknown variant `{}`, expected {}", *name, expected_names(names)), at});
}

Read<RecordReader> RecordReader::open(const Value& v, std::string_view struct_name,
                                      std::span<const std::string_view> fields) {
  RecordReader r;
  r.record_ = &v;
  r.struct_name_ = std::string(struct_name);
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(fields.size(), nullptr);
  if (v.is_object()) {
    for (const auto& m : v.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] != m.key) continue;
        if (r.values_[i] != nullptr)
          return unexpected(Error{fmt::format("duplicate field `{}`", m.key), m.key_end});
        r.values_[i] = m.value.get();
      }
    }
    return r;
  }
  if (v.is_array()) {
    if (v.items.size() > fields.size()) {
      return unexpected(
          Error{fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), v.end});
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) r.values_[i] = &v.items[i];
    return r;
  }
  return unexpected(invalid_type(v, fmt::format("struct {}", struct_name)));
}

const Value* RecordReader::get(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

Error RecordReader::missing(std::string_view field) const {
  if (record_->is_array()) {
    return Error{fmt::format("invalid length {}, expected struct {} with {} elements", record_->items.size(),
                             struct_name_, fields_.size()),
                 record_->end};
  }
  return Error{fmt::format("missing field `{}`", field), record_->end};
}

}  // namespace marlune::json
