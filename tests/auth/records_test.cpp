/*
 * Checks how account records are read from JSON text, converted into one another and written back.
 * A table sends sample texts through the readers and compares the exact error wording, with an
 * empty error standing for success. Further tests look at the values that come out, including
 * null, absent and extreme ones, and at the exact bytes the writers produce. Text is then passed
 * from writer to reader and back to show that the two sides agree. The last test feeds broken
 * token texts and searches the errors for the token.
 */
#include <limits>

#include <gtest/gtest.h>

#include "auth/records.h"

namespace marlune::auth {
namespace {

// Selects the reader for a table row. A new value needs its own case in read_error, or its rows
// come back as "?".
enum class Rec { User, Tokens, State, TokenResponse, Signup, SupaUser, Meta };

// The reader's message without its position; empty when the text reads.
std::string read_error(Rec rec, std::string_view text) {
  // Generic because the readers return different result types that share only the success test and
  // error().message. Success is reported as an empty string, so a failure with an empty message
  // would pass for a text that reads.
  auto msg = [](const auto& r) { return r ? std::string() : r.error().message; };
  switch (rec) {
    case Rec::User: return msg(read_user_info(text));
    case Rec::Tokens: return msg(read_auth_tokens(text));
    case Rec::State: return msg(read_account_state(text));
    case Rec::TokenResponse: return msg(read_token_response(text));
    case Rec::Signup: return msg(read_signup_response(text));
    case Rec::SupaUser: return msg(read_supabase_user(text));
    case Rec::Meta: return msg(read_user_meta(text));
  }
  // Reached only when no case matches. No row expects "?", so an unhandled value fails its row
  // instead of passing as accepted.
  return "?";
}

// Messages are compared whole, so rewording one in a reader means changing its rows here.
TEST(Records, ReadersAcceptAndRefuseAsTheFormsSay) {
  struct Case {
    std::string_view name;
    Rec rec;
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  // Records read either as an object or as an array of values in field order. A user has five:
  // four elements are enough because the state comes last and may be absent, three give "invalid
  // length 3", and six are too many. Absent is not the same as null: a user without account_state
  // reads, one with a null state is refused. When both id and email are missing, the first in
  // field order is named. 9223372036854775808 is one more than a signed 64-bit integer holds, so
  // it is refused rather than wrapped.
  const Case cases[] = {
      {"minimal user", Rec::User, R"({"id":"u1","email":""})", ""},
      {"unknown key of any value skipped", Rec::User, R"({"id":"u1","email":"","x":[1,{"a":null}]})", ""},
      {"unknown key twice skipped", Rec::User, R"({"x":1,"id":"u1","x":2,"email":""})", ""},
      {"whitespace between tokens", Rec::User, " {\n \"id\" : \"u1\" ,\t\"email\":\"\"} \n", ""},
      {"email missing", Rec::User, R"({"id":"u1"})", "missing field `email`"},
      {"id and email missing", Rec::User, R"({"display_name":"A"})", "missing field `id`"},
      {"required text null", Rec::User, R"({"id":null,"email":""})", "invalid type: null, expected a string"},
      {"duplicate of equal values", Rec::User, R"({"id":"u1","email":"","display_name":"A","display_name":"A"})",
       "duplicate field `display_name`"},
      {"unknown state", Rec::User, R"({"id":"u1","email":"","account_state":"pending"})",
       "unknown variant `pending`, expected `registered`"},
      {"null state", Rec::User, R"({"id":"u1","email":"","account_state":null})",
       "invalid type: null, expected value of enum AccountState"},
      {"state as unit object", Rec::User, R"({"id":"u1","email":"","account_state":{"registered":null}})", ""},
      {"array without state", Rec::User, R"(["u1","",null,null])", ""},
      {"array whole", Rec::User, R"(["u1","","A","http://a","registered"])", ""},
      {"array short", Rec::User, R"(["u1","",null])", "invalid length 3, expected struct UserInfo with 5 elements"},
      {"array long", Rec::User, R"(["u1","",null,null,"registered",1])",
       "invalid length 6, expected fewer elements in array"},
      {"wrong kind", Rec::User, R"("u1")", "invalid type: string, expected struct UserInfo"},
      {"trailing text", Rec::User, R"({"id":"u1","email":""} x)", "trailing characters"},
      {"tokens without expiry", Rec::Tokens, R"({"access_token":"a","refresh_token":"r"})",
       "missing field `expires_at`"},
      {"tokens negative expiry", Rec::Tokens, R"({"access_token":"a","refresh_token":"r","expires_at":-5})", ""},
      {"tokens float expiry", Rec::Tokens, R"({"access_token":"a","refresh_token":"r","expires_at":3600.0})",
       "invalid type: floating point `3600.0`, expected i64"},
      {"tokens quoted expiry", Rec::Tokens, R"({"access_token":"a","refresh_token":"r","expires_at":"3600"})",
       "invalid type: string, expected i64"},
      {"tokens expiry beyond 64 bits", Rec::Tokens,
       R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"tokens as array", Rec::Tokens, R"(["a","r",7])", ""},
      {"tokens short array", Rec::Tokens, R"(["a"])", "invalid length 1, expected struct AuthTokens with 3 elements"},
      {"tokens wrong kind", Rec::Tokens, "7", "invalid type: integer `7`, expected struct AuthTokens"},
      {"state name", Rec::State, R"("registered")", ""},
      {"state unit object", Rec::State, R"({"registered":null})", ""},
      {"state object with content", Rec::State, R"({"registered":1})",
       "invalid type: integer `1`, expected unit variant"},
      {"state other name", Rec::State, R"("guest")", "unknown variant `guest`, expected `registered`"},
      {"response with extra members", Rec::TokenResponse,
       R"({"access_token":"a","token_type":"bearer","expires_in":3600,"expires_at":1,"refresh_token":"r","user":{"id":"u"}})",
       ""},
      {"response float lifetime", Rec::TokenResponse,
       R"({"access_token":"a","refresh_token":"r","expires_in":3600.0,"user":{"id":"u"}})",
       "invalid type: floating point `3600.0`, expected i64"},
      {"response quoted lifetime", Rec::TokenResponse,
       R"({"access_token":"a","refresh_token":"r","expires_in":"3600","user":{"id":"u"}})",
       "invalid type: string, expected i64"},
      {"response negative lifetime", Rec::TokenResponse,
       R"({"access_token":"a","refresh_token":"r","expires_in":-5,"user":{"id":"u"}})", ""},
      {"response null user", Rec::TokenResponse,
       R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":null})",
       "invalid type: null, expected struct SupabaseUser"},
      {"response without user", Rec::TokenResponse, R"({"access_token":"a","refresh_token":"r","expires_in":1})",
       "missing field `user`"},
      {"response short array", Rec::TokenResponse, R"(["a","r"])",
       "invalid length 2, expected struct SupabaseTokenResponse with 4 elements"},
      {"sign-up null user", Rec::Signup, R"({"user":null})", ""},
      {"sign-up empty", Rec::Signup, "{}", ""},
      {"sign-up bare user record", Rec::Signup, R"({"id":"u","email":"a@b"})", ""},
      {"sign-up null array", Rec::Signup, "[null,null,null,null]", ""},
      {"sign-up short array", Rec::Signup, "[null]",
       "invalid length 1, expected struct SupabaseSignupResponse with 4 elements"},
      {"backend user null email", Rec::SupaUser, R"({"id":"u","email":null,"user_metadata":null})", ""},
      {"backend user without id", Rec::SupaUser, R"({"email":"a@b"})", "missing field `id`"},
      {"backend user wrong kind", Rec::SupaUser, "[]", "invalid length 0, expected struct SupabaseUser with 3 elements"},
      {"metadata wrong kind", Rec::SupaUser, R"({"id":"u","user_metadata":"x"})",
       "invalid type: string, expected struct SupabaseUserMeta"},
      {"metadata extra keys", Rec::Meta, R"({"full_name":"A","name":"B","avatar_url":null})", ""},
      {"malformed", Rec::Meta, R"({"full_name":)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    // The check below sits on one source line for the whole table, so the row's name is what tells
    // failures apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.rec, c.text), c.error);
  }
}

TEST(Records, ReadValuesAndConversions) {
  auto u = read_user_info(R"({"id":"u1","email":"","x":[1,{}]})");
  ASSERT_TRUE(u);
  // Absent names stay unset rather than becoming empty text, while an absent state is filled in as
  // "registered". The unknown key x leaves no trace.
  EXPECT_EQ(*u, (UserInfo{"u1", "", std::nullopt, std::nullopt, "registered"}));
  // Elements go by position: id, email, display name, avatar. The closing null leaves the avatar
  // unset, and the missing fifth element is the state.
  auto a = read_user_info(R"(["u1","e","A",null])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->display_name, "A");
  EXPECT_FALSE(a->avatar_url);

  auto user = read_supabase_user(R"({"id":"u","email":null})");
  ASSERT_TRUE(user);
  // A null email turns into empty text, because UserInfo holds its email as plain text and not as
  // an optional.
  EXPECT_EQ(user_info_from(*user), (UserInfo{"u", "", std::nullopt, std::nullopt, "registered"}));
  user = read_supabase_user(R"({"id":"u","email":"a@b","user_metadata":{"full_name":"F","avatar_url":"p"}})");
  ASSERT_TRUE(user);
  // The display name comes from the metadata's full_name.
  EXPECT_EQ(user_info_from(*user), (UserInfo{"u", "a@b", "F", "p", "registered"}));

  auto r = read_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"id":"u"}})");
  ASSERT_TRUE(r);
  // The lifetime is relative and the stored expiry absolute: 1,700,000,000 + 3,600 =
  // 1,700,003,600.
  EXPECT_EQ(tokens_from(*r, 1'700'000'000), (AuthTokens{"a", "r", 1'700'003'600}));
  // A negative lifetime is not clamped to zero: 100 - 5 = 95, an expiry already in the past.
  r->expires_in = -5;
  EXPECT_EQ(tokens_from(*r, 100).expires_at, 95);
  // Saturates at the ends of the range instead of wrapping.
  r->expires_in = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(tokens_from(*r, 100).expires_at, std::numeric_limits<std::int64_t>::max());
  // The true result would lie 50 below the smallest value, since 10 - 60 = -50, so it stops at the
  // minimum.
  EXPECT_EQ(saturating_sub(std::numeric_limits<std::int64_t>::min() + 10, 60), std::numeric_limits<std::int64_t>::min());

  auto s = read_signup_response(R"({"user":null})");
  ASSERT_TRUE(s);
  // A null user and absent members both read as unset, so a reply carrying no session is still a
  // successful read. It is complete_signup that tells the two kinds of reply apart.
  EXPECT_FALSE(s->user || s->access_token || s->refresh_token || s->expires_in);
  EXPECT_FALSE(complete_signup(*s));
  s = read_signup_response(R"({"access_token":"a","refresh_token":"r","expires_in":9,"user":{"id":"u"}})");
  ASSERT_TRUE(s);
  ASSERT_TRUE(complete_signup(*s));
  EXPECT_EQ(complete_signup(*s)->expires_in, 9);
}

// Whole strings are compared, which pins the field order and the lack of spaces. Unset optionals
// are written as null, not left out.
TEST(Records, WritersAreCompactInFieldOrder) {
  const std::string empty_user = to_json_text(UserInfo{"u1", "", std::nullopt, std::nullopt, "registered"});
  EXPECT_EQ(empty_user, R"({"id":"u1","email":"","display_name":null,"avatar_url":null,"account_state":"registered"})");
  // The five members with their punctuation add up to 11 + 11 + 20 + 18 + 29 = 89 bytes.
  EXPECT_EQ(empty_user.size(), 89u);
  // Whatever the text field holds, the state is written as the one value there is.
  EXPECT_EQ(to_json_text(UserInfo{"u", "e", "名前", "a", "other"}),
            R"({"id":"u","email":"e","display_name":"名前","avatar_url":"a","account_state":"registered"})");
  EXPECT_EQ(to_json_text(AuthTokens{"a", "r", -42}), R"({"access_token":"a","refresh_token":"r","expires_at":-42})");
  EXPECT_EQ(to_json_text(RefreshBody{"r"}), R"({"refresh_token":"r"})");
  EXPECT_EQ(to_json_text(PasswordLoginBody{"a@b", "p\"w\\\n\x01/"}),
            R"({"email":"a@b","password":"p\"w\\\n\u0001/"})");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(to_json_text(RefreshBody{"a\xff"}), "{\"refresh_token\":\"a\xEF\xBF\xBD\"}");

  auto back = read_auth_tokens(to_json_text(AuthTokens{"a", "r", -42}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expires_at, -42);
  auto user = read_user_info(empty_user);
  ASSERT_TRUE(user);
  // Comparing text covers the unset names too: null reads as unset and is written as null again,
  // so a second pass changes nothing.
  EXPECT_EQ(to_json_text(*user), empty_user);
}

TEST(Records, ErrorsNeverQuoteTheInput) {
  // A token in a broken or mistyped text must not come back in the message.
  const std::string secret = "eyJsecret-token-value";
  // Four ways to fail around a token: a string that never closes, a missing comma after it, a
  // quoted expiry found once both tokens have been read, and a token without its opening quote.
  // The third is valid JSON of the wrong type; the others are malformed.
  const std::string texts[] = {
      R"({"access_token":")" + secret,
      R"({"access_token":")" + secret + R"(" "refresh_token":"x"})",
      R"({"access_token":")" + secret + R"(","refresh_token":")" + secret + R"(","expires_at":"1"})",
      R"({"access_token":)" + secret + "}",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto r = read_auth_tokens(t);
    ASSERT_FALSE(r);
    // Searches the full text() and not just the message field that read_error returns, so anything
    // added around the message is covered as well.
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace marlune::auth
