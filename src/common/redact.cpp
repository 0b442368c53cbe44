/*
 * Replaces secrets by the mark, one secret after another. Each search resumes behind the inserted
 * mark, so a secret such as "red", itself part of the mark, cannot loop forever.
 */
#include "common/redact.h"

namespace marlune::redact {

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size()))
    text.replace(at, secret.size(), kMark);
  return text;
}

std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets) text = without_secret(std::move(text), s);
  return text;
}

}  // namespace marlune::redact
