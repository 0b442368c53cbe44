/*
 * Converts account records to and from JSON and turns backend answers into the stored forms. Each
 * reader runs in two passes over a Fields helper: take reads what is present and require then
 * decides whether an absence is allowed, with the first error kept and returned. The text
 * overloads parse and pass the tree to the value readers, which nest: a token response reads its
 * user, and the user reads its metadata. A sign-up answer is read leniently and becomes a token
 * response through complete_signup, after which user_info_from and tokens_from produce the records
 * to store. The functions share no mutable state.
 */
#include "auth/records.h"

#include <limits>

namespace marlune::auth {
namespace {

using json::Error;
using json::Read;
using json::RecordReader;
using json::Value;

using Json = nlohmann::ordered_json;

// An empty optional is written as null rather than dropped, so the key is present in each record
// written.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Compact, in field order; invalid UTF-8 becomes U+FFFD instead of an exception.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The fields of one record as read: each either absent or read with its own reader.
class Fields {
 public:
  // Keeps a reference to the reader, so the reader must outlive this object. The form of the
  // record is noted here because require treats a left-off optional field differently in an array.
  Fields(const RecordReader& reader, const Value& record) : reader_(reader), array_form_(record.is_array()) {}

  // Reads `name` into `out` when present; false (with the error kept) when its value is wrong.
  template <class T, class F>
  bool take(std::string_view name, F&& read, std::optional<T>& out) {
    // Once one field has failed, later calls do nothing, so the error returned is the first one
    // met.
    if (error_) return false;
    const Value* v = reader_.get(name);
    // Absence is no error at this stage: `out` stays empty and require judges it later.
    if (v == nullptr) return true;
    auto got = read(*v);
    if (!got) {
      error_ = got.error();
      return false;
    }
    out = std::move(*got);
    return true;
  }

  // A field that must be there. In the array form every element is positional, so an optional
  // field left off is as missing as a required one; `may_be_left_off` spares a trailing default.
  template <class T>
  bool require(std::string_view name, const std::optional<T>& got, bool required, bool may_be_left_off = false) {
    if (error_) return false;
    if (got) return true;
    if (may_be_left_off) return true;
    // For UserInfo, the object {"id":"a","email":"b"} passes without display_name, but the array
    // ["a","b"] fails because its third position is missing. The array ["a","b",null,null] passes,
    // since only account_state, the last position, is left off and its call sets may_be_left_off.
    if (required || array_form_) {
      error_ = reader_.missing(name);
      return false;
    }
    return true;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  const RecordReader& reader_;
  bool array_form_;
  std::optional<Error> error_;
};

// Fields::take wraps this result in a second optional. An empty outer one then means the field was
// absent, and an empty inner one means it was there but held no text, as optional_text writes it.
// require looks at the outer one only, so a null satisfies it even in the array form.
Read<std::optional<std::string>> read_optional_text(const Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

// The parsed tree lives only until this function returns, so `read` must return a value that owns
// its data and does not point into the tree. Parse errors and field errors reach the caller
// through the same error type.
template <class T, class F>
Read<T> read_text(std::string_view text, F&& read) {
  auto tree = json::parse(text);
  if (!tree) return unexpected(tree.error());
  return read(*tree);
}

}  // namespace

nlohmann::ordered_json to_json(const UserInfo& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["email"] = u.email;
  j["display_name"] = optional_text(u.display_name);
  j["avatar_url"] = optional_text(u.avatar_url);
  // Written from the constant and not from u.account_state, so a changed text in that member
  // cannot produce a record that read_account_state refuses.
  j["account_state"] = kRegistered;
  return j;
}

std::string to_json_text(const UserInfo& u) { return compact(to_json(u)); }

// The keys must stay the same as those in read_auth_tokens: TokenStore::save reads its own record
// back through that function, and stored records are loaded with it on later runs.
std::string to_json_text(const AuthTokens& t) {
  Json j = Json::object();
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token;
  j["expires_at"] = t.expires_at;
  return compact(j);
}

std::string to_json_text(const RefreshBody& b) {
  Json j = Json::object();
  j["refresh_token"] = b.refresh_token;
  return compact(j);
}

std::string to_json_text(const PasswordLoginBody& b) {
  Json j = Json::object();
  j["email"] = b.email;
  j["password"] = b.password;
  return compact(j);
}

// The two tables run in parallel, so a new state needs its name and its value at the same index in
// both.
Read<AccountState> read_account_state(const Value& v) {
  static constexpr std::string_view kNames[] = {kRegistered};
  static constexpr AccountState kValues[] = {AccountState::registered};
  return json::read_enum<AccountState>(v, "AccountState", kNames, kValues);
}

Read<UserInfo> read_user_info(const Value& v) {
  // The order of the names gives the positions in the array form. Moving a name would change the
  // meaning of array records, and only the last field is allowed to be left off.
  static constexpr std::string_view kFields[] = {"id", "email", "display_name", "avatar_url", "account_state"};
  auto reader = RecordReader::open(v, "UserInfo", kFields);
  if (!reader) return unexpected(reader.error());
  Fields f(*reader, v);
  std::optional<std::string> id, email;
  std::optional<std::optional<std::string>> display_name, avatar_url;
  // Read only to check it: a wrong value fails the whole record, but the result is not copied,
  // because UserInfo already starts with the registered text.
  std::optional<AccountState> state;
  // The value of this chain is dropped; the outcome is in f.error(). All takes come before the
  // first require, so a wrong value is reported ahead of a missing field: {"email":5} fails on
  // email, although id is missing too.
  f.take("id", json::read_string, id) && f.take("email", json::read_string, email) &&
      f.take("display_name", read_optional_text, display_name) &&
      f.take("avatar_url", read_optional_text, avatar_url) &&
      f.take("account_state", [](const Value& x) { return read_account_state(x); }, state) &&
      f.require("id", id, true) && f.require("email", email, true) &&
      f.require("display_name", display_name, false) && f.require("avatar_url", avatar_url, false) &&
      f.require("account_state", state, false, true);
  if (f.error()) return unexpected(*f.error());
  UserInfo u;
  // id and email can be dereferenced without a test only because require has already returned the
  // error for an empty one.
  u.id = std::move(*id);
  u.email = std::move(*email);
  if (display_name) u.display_name = std::move(*display_name);
  if (avatar_url) u.avatar_url = std::move(*avatar_url);
  return u;
}

Read<UserInfo> read_user_info(std::string_view text) {
  // The lambda selects the overload that takes a Value; the bare overloaded name could not be
  // deduced as F.
  return read_text<UserInfo>(text, [](const Value& v) { return read_user_info(v); });
}

// All three fields are required in both forms. expires_at is taken as the absolute time that
// tokens_from computed, with no clock involved here.
Read<AuthTokens> read_auth_tokens(std::string_view text) {
  return read_text<AuthTokens>(text, [](const Value& v) -> Read<AuthTokens> {
    static constexpr std::string_view kFields[] = {"access_token", "refresh_token", "expires_at"};
    auto reader = RecordReader::open(v, "AuthTokens", kFields);
    if (!reader) return unexpected(reader.error());
    Fields f(*reader, v);
    std::optional<std::string> access, refresh;
    std::optional<std::int64_t> expires_at;
    f.take("access_token", json::read_string, access) && f.take("refresh_token", json::read_string, refresh) &&
        f.take("expires_at", json::read_i64, expires_at) && f.require("access_token", access, true) &&
        f.require("refresh_token", refresh, true) && f.require("expires_at", expires_at, true);
    if (f.error()) return unexpected(*f.error());
    return AuthTokens{std::move(*access), std::move(*refresh), *expires_at};
  });
}

Read<AccountState> read_account_state(std::string_view text) {
  return read_text<AccountState>(text, [](const Value& v) { return read_account_state(v); });
}

// Both fields may be absent or null in an object, so {} reads as metadata with two empty members
// and not as an error.
Read<SupabaseUserMeta> read_user_meta(const Value& v) {
  static constexpr std::string_view kFields[] = {"full_name", "avatar_url"};
  auto reader = RecordReader::open(v, "SupabaseUserMeta", kFields);
  if (!reader) return unexpected(reader.error());
  Fields f(*reader, v);
  std::optional<std::optional<std::string>> full_name, avatar_url;
  f.take("full_name", read_optional_text, full_name) && f.take("avatar_url", read_optional_text, avatar_url) &&
      f.require("full_name", full_name, false) && f.require("avatar_url", avatar_url, false);
  if (f.error()) return unexpected(*f.error());
  SupabaseUserMeta m;
  if (full_name) m.full_name = std::move(*full_name);
  if (avatar_url) m.avatar_url = std::move(*avatar_url);
  return m;
}

Read<SupabaseUserMeta> read_user_meta(std::string_view text) {
  return read_text<SupabaseUserMeta>(text, [](const Value& v) { return read_user_meta(v); });
}

Read<SupabaseUser> read_supabase_user(const Value& v) {
  static constexpr std::string_view kFields[] = {"id", "email", "user_metadata"};
  auto reader = RecordReader::open(v, "SupabaseUser", kFields);
  if (!reader) return unexpected(reader.error());
  Fields f(*reader, v);
  std::optional<std::string> id;
  std::optional<std::optional<std::string>> email;
  // Three cases stay apart here: outer empty for no user_metadata field, inner empty for one
  // without a value, and both filled for a metadata record. The first two leave u.user_metadata
  // empty. A malformed metadata record fails the whole user.
  std::optional<std::optional<SupabaseUserMeta>> meta;
  auto read_meta = [](const Value& x) {
    return json::read_optional<SupabaseUserMeta>(x, [](const Value& m) { return read_user_meta(m); });
  };
  f.take("id", json::read_string, id) && f.take("email", read_optional_text, email) &&
      f.take("user_metadata", read_meta, meta) && f.require("id", id, true) &&
      f.require("email", email, false) && f.require("user_metadata", meta, false);
  if (f.error()) return unexpected(*f.error());
  SupabaseUser u;
  u.id = std::move(*id);
  if (email) u.email = std::move(*email);
  if (meta) u.user_metadata = std::move(*meta);
  return u;
}

Read<SupabaseUser> read_supabase_user(std::string_view text) {
  return read_text<SupabaseUser>(text, [](const Value& v) { return read_supabase_user(v); });
}

// expires_in is a number of seconds counted from the answer, not a point in time; tokens_from must
// add the current time before the pair is stored.
Read<SupabaseTokenResponse> read_token_response(std::string_view text) {
  return read_text<SupabaseTokenResponse>(text, [](const Value& v) -> Read<SupabaseTokenResponse> {
    static constexpr std::string_view kFields[] = {"access_token", "refresh_token", "expires_in", "user"};
    auto reader = RecordReader::open(v, "SupabaseTokenResponse", kFields);
    if (!reader) return unexpected(reader.error());
    Fields f(*reader, v);
    std::optional<std::string> access, refresh;
    std::optional<std::int64_t> expires_in;
    std::optional<SupabaseUser> user;
    f.take("access_token", json::read_string, access) && f.take("refresh_token", json::read_string, refresh) &&
        f.take("expires_in", json::read_i64, expires_in) &&
        f.take("user", [](const Value& x) { return read_supabase_user(x); }, user) &&
        f.require("access_token", access, true) && f.require("refresh_token", refresh, true) &&
        f.require("expires_in", expires_in, true) && f.require("user", user, true);
    if (f.error()) return unexpected(*f.error());
    return SupabaseTokenResponse{std::move(*access), std::move(*refresh), *expires_in, std::move(*user)};
  });
}

// Reads the same four fields as read_token_response but requires none of them in an object.
// Success therefore does not mean that there are tokens; complete_signup has to be asked. A field
// with a value of the wrong type is still an error.
Read<SupabaseSignupResponse> read_signup_response(std::string_view text) {
  return read_text<SupabaseSignupResponse>(text, [](const Value& v) -> Read<SupabaseSignupResponse> {
    static constexpr std::string_view kFields[] = {"access_token", "refresh_token", "expires_in", "user"};
    auto reader = RecordReader::open(v, "SupabaseSignupResponse", kFields);
    if (!reader) return unexpected(reader.error());
    Fields f(*reader, v);
    std::optional<std::optional<std::string>> access, refresh;
    std::optional<std::optional<std::int64_t>> expires_in;
    std::optional<std::optional<SupabaseUser>> user;
    auto read_i64 = [](const Value& x) { return json::read_optional<std::int64_t>(x, json::read_i64); };
    auto read_user = [](const Value& x) {
      return json::read_optional<SupabaseUser>(x, [](const Value& u) { return read_supabase_user(u); });
    };
    f.take("access_token", read_optional_text, access) && f.take("refresh_token", read_optional_text, refresh) &&
        f.take("expires_in", read_i64, expires_in) && f.take("user", read_user, user) &&
        f.require("access_token", access, false) && f.require("refresh_token", refresh, false) &&
        f.require("expires_in", expires_in, false) && f.require("user", user, false);
    if (f.error()) return unexpected(*f.error());
    SupabaseSignupResponse r;
    // Absent and null end up the same from here on: either way the member of r is empty.
    if (access) r.access_token = std::move(*access);
    if (refresh) r.refresh_token = std::move(*refresh);
    if (expires_in) r.expires_in = *expires_in;
    if (user) r.user = std::move(*user);
    return r;
  });
}

// Addition overflows only when both operands have the same sign, so the sign of b tells which end
// was passed. With a at 10 below the maximum and b = 3600 the result is the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Subtraction overflows only when the signs differ, so the test is the reverse of the one in
// saturating_add. Zero minus the minimum has a negative b and gives the maximum; the minimum minus
// 1 has a positive b and gives the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

UserInfo user_info_from(const SupabaseUser& user) {
  UserInfo u;
  u.id = user.id;
  // UserInfo needs an email text and its reader requires the field, so a user without one gets an
  // empty string instead of failing. Callers cannot tell that case from an empty email.
  u.email = user.email.value_or("");
  if (user.user_metadata) {
    u.display_name = user.user_metadata->full_name;
    u.avatar_url = user.user_metadata->avatar_url;
  }
  return u;
}

// With now_unix = 1000 and expires_in = 3600, expires_at is 4600. A huge lifetime stays at the
// maximum instead of wrapping round to a negative time that would look long expired.
AuthTokens tokens_from(const SupabaseTokenResponse& response, std::int64_t now_unix) {
  return AuthTokens{response.access_token, response.refresh_token, saturating_add(now_unix, response.expires_in)};
}

std::optional<SupabaseTokenResponse> complete_signup(const SupabaseSignupResponse& r) {
  // Tests presence and not content: an empty token string counts as there. One missing member is
  // enough for nullopt, so the dereferences below never meet an empty optional.
  if (!r.access_token || !r.refresh_token || !r.expires_in || !r.user) return std::nullopt;
  return SupabaseTokenResponse{*r.access_token, *r.refresh_token, *r.expires_in, *r.user};
}

}  // namespace marlune::auth
