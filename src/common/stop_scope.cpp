/*
 * Keeps a token per thread that nested scopes swap in and put back, so they must end in reverse
 * order.
 */
#include "common/stop_scope.h"

#include <utility>

namespace marlune {
namespace {

thread_local std::stop_token t_current;

}  // namespace

std::stop_token current_stop_token() { return t_current; }

StopScope::StopScope(std::stop_token token) : previous_(std::exchange(t_current, std::move(token))) {}

StopScope::~StopScope() { t_current = std::move(previous_); }

}  // namespace marlune
