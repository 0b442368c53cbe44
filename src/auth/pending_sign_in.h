#pragma once

// The browser sign-in this program started and whose return has not come back yet. A
// "marlune://auth-success" return is taken only while one is pending: any page or local process
// can open such a link, with tokens of its own choosing. One record, "pending_sign_in.json" beside
// the tokens, owner-only, so that a return which starts the program after a quit still counts.
// It holds only when the sign-in started; nothing of it is logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace marlune::auth::pending_sign_in {

// How long the browser may take.
inline constexpr std::chrono::seconds kLifetime = std::chrono::minutes(30);

// <auth folder>/pending_sign_in.json. Any thread.
std::filesystem::path path();

// Records a sign-in started at `now` (Unix seconds), replacing an earlier one. Any thread; blocks
// on the disk.
Result<void, std::string> begin(std::int64_t now);

// True when a sign-in started within kLifetime before `now`: it lets one return in. The record is
// removed either way; when it cannot be, the return is refused with a warning. Any thread; blocks
// on the disk.
bool take(std::int64_t now);

// Drops the record (a sign-out). Any thread; blocks on the disk.
void clear();

}  // namespace marlune::auth::pending_sign_in
