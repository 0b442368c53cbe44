/*
 * Stands in for scheme registration without touching the system: each request is logged as the
 * scheme, one space and the program path before the fixed result is copied out. Nothing is locked,
 * so read the log only after the asking thread has finished.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/scheme_handler.h"

namespace marlune::testing {

// Answers every ensure() with `answer` and records what it was asked for.
class FakeSchemeHandler final : public platform::SchemeHandler {
 public:
  explicit FakeSchemeHandler(Result<platform::SchemeRegistration, std::string> answer) : answer_(std::move(answer)) {}
  Result<platform::SchemeRegistration, std::string> ensure(const std::string& scheme,
                                                           const std::filesystem::path& program) override {
    asked.push_back(scheme + " " + program.string());
    return answer_;
  }

  std::vector<std::string> asked;

 private:
  Result<platform::SchemeRegistration, std::string> answer_;
};

}  // namespace marlune::testing
