/*
 * A credential store that keeps nothing: opening succeeds for any arguments, and the entry accepts
 * a password, drops it and reports NoEntry for reads and deletes. The message texts of credential
 * errors are built here as well.
 */
#include "platform/credential_store.h"

namespace marlune::platform {
namespace {

class NullEntry final : public CredentialEntry {
 public:
  Result<std::string, CredentialError> get_password() override { return unexpected(no_entry()); }
  // Reports success although nothing is stored, so a get_password() right after it still fails
  // with NoEntry.
  Result<void, CredentialError> set_password(std::string_view) override { return {}; }
  Result<void, CredentialError> delete_credential() override { return unexpected(no_entry()); }

 private:
  static CredentialError no_entry() { return {CredentialError::Kind::NoEntry, {}}; }
};

}  // namespace

std::string CredentialError::message() const {
  switch (kind) {
    case Kind::NoEntry: return "No matching entry found in secure storage";
    case Kind::NoStorageAccess: return "Couldn't access platform secure storage: " + detail;
    case Kind::Other: return detail;
  }
  return detail;
}

Result<std::unique_ptr<CredentialEntry>, CredentialError> NullCredentialStore::open(std::string_view,
                                                                                    std::string_view) {
  return std::unique_ptr<CredentialEntry>(std::make_unique<NullEntry>());
}

}  // namespace marlune::platform
