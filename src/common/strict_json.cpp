#include "common/strict_json.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// Counts how far nlohmann's lexer has read, so callbacks know where their token ended.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* base, const char* p, std::size_t* consumed)
      : base_(base), p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* base_;
  const char* p_;
  std::size_t* consumed_;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  bool null() override { return put(Value{}, false); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v), false);
  }
  bool number_integer(number_integer_t n) override {
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = n;
    return put(std::move(v), true);
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    // Non-negative integers keep one representation: Unsigned.
    v.kind = Value::Kind::Unsigned;
    v.unsigned_integer = n;
    return put(std::move(v), true);
  }
  bool number_float(number_float_t f, const string_t&) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = f;
    return put(std::move(v), true);
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return put(std::move(v), false);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Value v;
    v.kind = Value::Kind::Object;
    stack_.push_back(std::move(v));
    return true;
  }
  bool key(string_t& k) override {
    Member m;
    m.key = std::move(k);
    m.key_end = here(false);
    stack_.back().members.push_back(std::move(m));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Value v;
    v.kind = Value::Kind::Array;
    stack_.push_back(std::move(v));
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_offset_ = position;
    const std::string_view what = ex.what();
    const bool at_eof = what.find("unexpected end of input") != std::string_view::npos ||
                        (what.find("missing closing quote") != std::string_view::npos && position >= text_.size());
    if (root_done_) {
      error_ = "trailing characters";
    } else if (at_eof) {
      error_ = eof_message();
    } else {
      error_ = describe(ex.what());
    }
    return false;
  }

  bool root_done() const { return root_done_; }
  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  Position here(bool number) {
    std::size_t off = *consumed_;
    if (number && off > 0 && off <= text_.size() && !is_number_char(text_[off - 1])) --off;
    return cursor_.at(off);
  }

  // Trees are freed and copied recursively: a depth limit keeps a damaged or hostile file from
  // exhausting the stack.
  bool too_deep() {
    if (stack_.size() + 1 < kMaxDepth) return false;
    error_ = "recursion limit exceeded";
    error_offset_ = *consumed_;
    return true;
  }
  static constexpr std::size_t kMaxDepth = 128;

  bool put(Value v, bool number) {
    v.end = here(number);
    return attach(std::move(v));
  }

  bool close() {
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
    if (stack_.empty()) return "EOF while parsing a value";
    const Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) return "EOF while parsing a list";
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
  const std::size_t* consumed_;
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

Read<Value> parse(std::string_view text) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data(), text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return unexpected(Error{"invalid JSON", position_at(text, consumed)});
  }
  if (!ok) {
    std::size_t off = builder.error_offset();
    // nlohmann counts the offending character as read; report the position just after it.
    return unexpected(Error{builder.error(), position_at(text, off)});
  }
  return builder.take_root();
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
