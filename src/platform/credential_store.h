#pragma once

// The system credential store: secret texts keyed by service and account name.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace marlune::platform {

struct CredentialError {
  enum class Kind { NoEntry, NoStorageAccess, Other };
  Kind kind;
  std::string detail;
  std::string message() const;
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // Any thread; may block on the store.
  virtual Result<std::string, CredentialError> get_password() = 0;
  virtual Result<void, CredentialError> set_password(std::string_view secret) = 0;
  virtual Result<void, CredentialError> delete_credential() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Any thread.
  virtual Result<std::unique_ptr<CredentialEntry>, CredentialError> open(std::string_view service,
                                                                         std::string_view account) = 0;
};

// The store this program is configured with: it keeps nothing. Every entry starts empty, a
// write succeeds without being kept, reads and deletes find no entry.
class NullCredentialStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>, CredentialError> open(std::string_view service,
                                                                 std::string_view account) override;
};

}  // namespace marlune::platform
