#pragma once

// Strict JSON reading: a positioned tree that keeps duplicate keys, and typed readers whose
// errors read "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected ...",
// "invalid type: ..., expected ..." and, for text, end with " at line N column M".
// Errors never quote string values from the input.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace marlune::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

class Value;

struct Member {
  std::string key;
  std::optional<Position> key_end;
  std::unique_ptr<Value> value;
};

// A JSON value as read; `end` is where it ended in the text (absent for values not read from text).
class Value {
 public:
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;  // in text order, duplicates kept
  std::optional<Position> end;

  Value() = default;
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }

  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Error {
  std::string message;
  std::optional<Position> at;
  // The message, with " at line N column M" when the position is known.
  std::string text() const;
};

template <class T>
using Read = Result<T, Error>;

// Parses one JSON value surrounded by optional whitespace. Errors carry the position.
Read<Value> parse(std::string_view text);
// The same tree for an already parsed value (command arguments); no positions.
Value from_nlohmann(const nlohmann::json& j);
// Back to nlohmann (the first of duplicate keys wins).
nlohmann::json to_nlohmann(const Value& v);

// Lists names as the reader does: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

Read<bool> read_bool(const Value& v);
Read<std::uint8_t> read_u8(const Value& v);
Read<std::uint16_t> read_u16(const Value& v);
Read<std::uint32_t> read_u32(const Value& v);
Read<std::uint64_t> read_u64(const Value& v);
Read<std::int64_t> read_i64(const Value& v);
Read<std::int32_t> read_i32(const Value& v);
Read<double> read_f64(const Value& v);
Read<std::string> read_string(const Value& v);

template <class T, class F>
Read<std::optional<T>> read_optional(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return unexpected(r.error());
  return std::optional<T>{std::move(*r)};
}

template <class T, class F>
Read<std::vector<T>> read_list(const Value& v, F&& read) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read(item);
    if (!r) return unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// An enumeration given as its name or as {"Name": null}. `names[i]` maps to `values[i]`.
template <class E>
Read<E> read_enum(const Value& v, std::string_view type_name, std::span<const std::string_view> names,
                  std::span<const E> values);
Read<std::size_t> read_enum_index(const Value& v, std::string_view type_name,
                                  std::span<const std::string_view> names);

template <class E>
Read<E> read_enum(const Value& v, std::string_view type_name, std::span<const std::string_view> names,
                  std::span<const E> values) {
  auto i = read_enum_index(v, type_name, names);
  if (!i) return unexpected(i.error());
  return values[*i];
}

// A record given as an object (unknown keys skipped, a repeated key fails) or as an array of
// its values in field order (missing trailing values are absent, extra values fail).
class RecordReader {
 public:
  // `fields` in declared order.
  static Read<RecordReader> open(const Value& v, std::string_view struct_name,
                                 std::span<const std::string_view> fields);

  // The field's value, or nullptr when absent.
  const Value* get(std::string_view field) const;
  // "missing field `x`", placed at the end of the record; for the array form the length error.
  Error missing(std::string_view field) const;

 private:
  RecordReader() = default;
  const Value* record_ = nullptr;
  std::string struct_name_;
  std::vector<std::string_view> fields_;
  std::vector<const Value*> values_;
};

}  // namespace marlune::json
