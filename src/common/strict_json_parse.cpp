#include "common/strict_json.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

// The text parser: nlohmann's reader on its SAX interface, building the positioned tree.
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

  bool null() override {
    return scalar(Value::Kind::Null, false, [](Value&) {});
  }
  bool boolean(bool b) override {
    return scalar(Value::Kind::Bool, false, [&](Value& v) { v.boolean = b; });
  }
  bool number_integer(number_integer_t n) override {
    return scalar(Value::Kind::Integer, true, [&](Value& v) { v.integer = n; });
  }
  bool number_unsigned(number_unsigned_t n) override {
    // Non-negative integers keep one representation: Unsigned.
    return scalar(Value::Kind::Unsigned, true, [&](Value& v) { v.unsigned_integer = n; });
  }
  bool number_float(number_float_t f, const string_t&) override {
    return scalar(Value::Kind::Float, true, [&](Value& v) { v.floating = f; });
  }
  bool string(string_t& s) override {
    return scalar(Value::Kind::String, false, [&](Value& v) { v.string = std::move(s); });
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

  // A value of `kind` completed by `fill`; while only checking, just whether it was the root.
  template <class Fill>
  bool scalar(Value::Kind kind, bool number, Fill&& fill) {
    if (!build_) {
      if (open_.empty()) root_done_ = true;
      return true;
    }
    Value v;
    v.kind = kind;
    fill(v);
    return put(std::move(v), number);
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
    if (!build_) return scalar(Value::Kind::Null, false, [](Value&) {});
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

}  // namespace marlune::json
