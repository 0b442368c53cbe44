/*
 * Parses absolute URLs of non-special schemes, writes them back as text, and handles form-encoded
 * pairs, percent-encoding and configured base addresses. parse_web_url cleans the raw text with
 * prepared, then a Parser walks it left to right: scheme, authority, path, query, fragment. Its
 * methods share the cursor p_ and the result url_; each stops on the delimiter the next step
 * tests, so their order in run matters. Components are stored already percent-encoded, which lets
 * href and pathname join them without encoding again.
 */
#include "common/url.h"
#include "common/utf8.h"

#include <charconv>

#include <fmt/format.h>


namespace marlune {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The Standard's percent-encode sets, by how far each one reaches.
enum class Set { C0, Fragment, Query, Path, Userinfo };

// The sets build on one another: Path extends Query, and Userinfo extends Path. "%" is in none of
// them, so an escape already in the input passes through: "%20" stays "%20" and does not become
// "%2520".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// The input is UTF-8 already: encoding a code point is encoding each of its bytes.
void encode_into(std::string& out, unsigned char c, Set set) {
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// The Path set leaves "." and "%" alone, so escaped spellings are still visible in an encoded
// segment. Lowering first covers mixed forms such as "%2E%2e".
bool double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  for (unsigned char c : s) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Input as the parser sees it: valid UTF-8, outer C0 controls and spaces stripped, every tab
// and newline removed.
std::string prepared(std::string_view raw) {
  // Repair comes first, so later steps encode valid text only; a broken sequence in a path ends up
  // as "%EF%BF%BD".
  std::string s = utf8::lossy(raw);
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i)
    if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out.push_back(s[i]);
  return out;
}

// An empty input gives an empty host, not an error; authority refuses it where a ":" or user
// information comes with it. Escapes in a host are kept undecoded.
Result<std::string, std::string> opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return unexpected(std::string("invalid IPv6 address"));
  std::string out;
  for (unsigned char c : input) {
    if (forbidden_host_char(c)) return unexpected(std::string("invalid domain character"));
    encode_into(out, c, Set::C0);
  }
  return out;
}

// Good for one run: p_ and url_ are never reset, and a second call would append to the scheme
// already collected.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<WebUrl, std::string> run() {
    // Scheme.
    if (in_.empty() || !is_alpha(in_[0])) return fail("relative URL without a base");
    std::size_t i = 0;
    while (i < in_.size() && (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' || in_[i] == '.'))
      url_.scheme.push_back(lower(in_[i++]));
    if (i >= in_.size() || in_[i] != ':') return fail("relative URL without a base");
    if (is_special(url_.scheme)) return fail("special schemes are not supported");
    p_ = i + 1;

    // The longer prefix must be tested first, since "//host" also begins with "/". With neither,
    // as in "x:abc", the text is opaque and has no segments.
    if (at("//")) {
      p_ += 2;
      if (auto r = authority(); !r) return unexpected(r.error());
      path_start();
    } else if (at("/")) {
      path_segments();
    } else {
      opaque();
    }
    if (p_ < in_.size() && in_[p_] == '?') {
      ++p_;
      query();
    }
    if (p_ < in_.size() && in_[p_] == '#') {
      ++p_;
      fragment();
    }
    return url_;
  }

 private:
  bool at(std::string_view s) const { return in_.compare(p_, s.size(), s) == 0; }
  static Result<WebUrl, std::string> fail(std::string why) { return unexpected(std::move(why)); }

  Result<void, std::string> authority() {
    std::size_t end = p_;
    while (end < in_.size() && in_[end] != '/' && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view auth(in_.data() + p_, end - p_);
    // The last "@" ends the user information; earlier ones belong to it.
    if (auto at_sign = auth.rfind('@'); at_sign != std::string_view::npos) {
      std::string_view info = auth.substr(0, at_sign);
      bool in_password = false;
      for (unsigned char c : info) {
        // Only the first ":" separates; later ones are encoded into the password. "a:b:c@h" gives
        // username "a" and password "b%3Ac".
        if (c == ':' && !in_password) {
          in_password = true;
          continue;
        }
        encode_into(in_password ? url_.password : url_.username, c, Set::Userinfo);
      }
      auth.remove_prefix(at_sign + 1);
      if (auth.empty()) return unexpected(std::string("empty host"));
    }
    // Host, then the port after a ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    for (std::size_t k = 0; k < auth.size(); ++k) {
      if (auth[k] == '[') brackets = true;
      if (auth[k] == ']') brackets = false;
      if (auth[k] == ':' && !brackets) {
        colon = k;
        break;
      }
    }
    std::string_view host = auth.substr(0, colon);
    if (colon != std::string_view::npos && host.empty()) return unexpected(std::string("empty host"));
    auto parsed = opaque_host(host);
    if (!parsed) return unexpected(parsed.error());
    url_.host = std::move(*parsed);
    if (colon != std::string_view::npos) {
      std::string_view digits = auth.substr(colon + 1);
      for (unsigned char c : digits)
        if (!is_digit(c)) return unexpected(std::string("invalid port number"));
      // "h:" with nothing after the colon is accepted and leaves the port unset, so href drops the
      // colon.
      if (!digits.empty()) {
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        unsigned long value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars reports numbers too large for unsigned long through ec; the second test
        // catches those that fit there but not in 16 bits, such as 65536.
        if (ec != std::errc() || value > 65535) return unexpected(std::string("invalid port number"));
        url_.port = static_cast<std::uint16_t>(value);
      }
    }
    p_ = end;
    return {};
  }

  // After an authority the path is empty or begins with "/".
  void path_start() {
    if (p_ < in_.size() && in_[p_] == '/') path_segments();
  }

  // From a "/" up to "?", "#" or the end.
  void path_segments() {
    std::string buffer;
    ++p_;  // the leading "/"
    for (;;) {
      const bool end = p_ >= in_.size() || in_[p_] == '?' || in_[p_] == '#';
      if (end || in_[p_] == '/') {
        const bool slash = !end;
        // ".." drops the segment before it; at the root there is nothing to drop. A dot segment
        // that ends the path leaves an empty last segment, which keeps the trailing slash:
        // "/a/b/.." becomes ["a", ""], written "/a/", while "/a/../b" becomes ["b"].
        if (double_dot(buffer)) {
          if (!url_.path.empty()) url_.path.pop_back();
          if (!slash) url_.path.emplace_back();
        } else if (single_dot(buffer)) {
          if (!slash) url_.path.emplace_back();
        } else {
          url_.path.push_back(buffer);
        }
        buffer.clear();
        if (end) return;
        ++p_;
        continue;
      }
      encode_into(buffer, static_cast<unsigned char>(in_[p_++]), Set::Path);
    }
  }

  // Sets opaque_path even when nothing follows the colon: its presence, not its content, tells
  // pathname and href that there are no segments.
  void opaque() {
    std::string out;
    while (p_ < in_.size() && in_[p_] != '?' && in_[p_] != '#')
      encode_into(out, static_cast<unsigned char>(in_[p_++]), Set::C0);
    url_.opaque_path = std::move(out);
  }

  // A lone "?" gives an empty but present query, so href writes the "?" back; fragment treats "#"
  // the same way.
  void query() {
    std::string out;
    while (p_ < in_.size() && in_[p_] != '#') encode_into(out, static_cast<unsigned char>(in_[p_++]), Set::Query);
    url_.query = std::move(out);
  }

  void fragment() {
    std::string out;
    while (p_ < in_.size()) encode_into(out, static_cast<unsigned char>(in_[p_++]), Set::Fragment);
    url_.fragment = std::move(out);
  }

  std::string in_;
  std::size_t p_ = 0;
  WebUrl url_;
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands: "100%" and "%zz" come out
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      unsigned value = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  // Plus signs go first, since decoding "%2B" yields a real "+" that must stay: "a+b%2Bc" reads as
  // "a b+c". UTF-8 repair comes last because the escapes can produce broken sequences.
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return utf8::lossy(percent_decode(plus));
}

}  // namespace

std::string WebUrl::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<WebUrl, std::string> parse_web_url(std::string_view input) { return Parser(prepared(input)).run(); }

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    if (!piece.empty()) {
      // A piece without "=" is a name with an empty value, and only the first "=" splits:
      // "a&&b=1=2" gives ("a", "") and ("b", "1=2"), the empty piece in the middle being skipped.
      auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(form_decode(name), form_decode(value));
    }
    start = amp + 1;
  }
  return out;
}

std::string normalized_base_url(std::string_view configured) {
  std::string_view s = utf8::trim(configured);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  while (s.starts_with('/')) s.remove_prefix(1);
  return "https://" + std::string(s);
}

// Unlike encode_into, this also encodes "%", so the text is taken literally: "50% a/b" becomes
// "50%25%20a%2Fb". Encoding a text twice therefore changes it.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace marlune
