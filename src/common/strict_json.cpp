/*
 * Turns JSON values into typed results with strict checks of kind and range, and words each
 * failure together with the position recorded in the value. Two converters carry values from and
 * to nlohmann::json, the scalar readers check one value each, and RecordReader matches an object
 * or an array against a list of field names. The reader keeps pointers into the Value given to
 * open(), so that value must outlive it and stay unchanged.
 */
#include "common/strict_json.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace marlune::json {
namespace {

// Booleans and numbers are shown with their value; of a string only the kind is named, so its text
// stays out of the message.
std::string describe_unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Kind::Float: {
      // dump() writes 1.0 as `1.0`, so the message cannot be mistaken for one about an integer.
      std::string f = nlohmann::json(v.floating).dump();
      return fmt::format("floating point `{}`", f);
    }
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// Tells a number out of range from a wrong kind: for a u8, 256 and -1 are an invalid value, while
// 1.0 is an invalid type, since no float is converted.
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
    // Compared as unsigned, before the cast, so a large number cannot wrap to a negative one: an
    // i32 takes 2147483647 and refuses 2147483648.
    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return unexpected(invalid_value(v, name));
    return static_cast<T>(v.unsigned_integer);
  }
  return unexpected(invalid_type(v, name));
}

}  // namespace

// Members own their values through unique_ptr, so the copy is written out by hand and recurses
// through the whole tree. A member without a value gets a default one in the copy.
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
    // The full copy comes first: if it throws, this value is unchanged, and `o` may even be a part
    // of the tree being replaced.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Linear search; with duplicate keys the first one wins. Null means the key is absent, whereas a
// JSON null gives a pointer to a Null value.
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

// Recurses through arrays and objects and sets no positions. Discarded and binary values, which
// have no kind here, become Null.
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
      // A number from zero up becomes Unsigned however nlohmann stored it, so Integer holds only
      // negative numbers in the trees built here.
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
        // Keeps the first of duplicate keys, in agreement with Value::find(); a plain assignment
        // would keep the last.
        if (!o.contains(m.key)) o[m.key] = to_nlohmann(*m.value);
      }
      return o;
    }
  }
  return nullptr;
}

// Words the choice by its count: `a`; `a` or `b`; one of `a`, `b`, `c`.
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

// Takes any kind of number. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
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

// Accepts a variant as a string, "a", or as a map with one key and null content, {"a": null}, and
// returns its index in `names`. The comparison is exact, including case.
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
    // An unknown name in a map is reported at its key rather than at the end of the map.
    at = m.key_end;
    // Checked before the name is looked up, so {"x": 1} fails on its content even when x is
    // unknown.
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

// Fills one slot per field, in the order of `fields`; a slot left null means the field was not
// given. Fields missing from the input do not fail here: the caller sees them through get() and
// words the error with missing().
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
        // A field given as null still fills its slot, so a second one counts as a duplicate. Keys
        // outside `fields` are skipped, even when repeated.
        if (r.values_[i] != nullptr)
          return unexpected(Error{fmt::format("duplicate field `{}`", m.key), m.key_end});
        r.values_[i] = m.value.get();
      }
    }
    return r;
  }
  if (v.is_array()) {
    // An array is matched by position. With three fields, [1, 2] leaves the third slot null, and
    // four items are refused.
    if (v.items.size() > fields.size()) {
      return unexpected(
          Error{fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), v.end});
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) r.values_[i] = &v.items[i];
    return r;
  }
  return unexpected(invalid_type(v, fmt::format("struct {}", struct_name)));
}

// Null stands both for a field not given and for a name outside the list passed to open().
const Value* RecordReader::get(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

Error RecordReader::missing(std::string_view field) const {
  // Array items have no names, so the message gives the length instead: two items for three fields
  // read "invalid length 2, expected struct S with 3 elements".
  if (record_->is_array()) {
    return Error{fmt::format("invalid length {}, expected struct {} with {} elements", record_->items.size(),
                             struct_name_, fields_.size()),
                 record_->end};
  }
  return Error{fmt::format("missing field `{}`", field), record_->end};
}

}  // namespace marlune::json
