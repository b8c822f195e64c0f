#pragma once
// The user's credential store: secrets named by a service and a user, kept by
// the desktop's Secret Service (gnome-keyring, KWallet, ...) and never in a
// plain file.
//
// Every call blocks on D-Bus: run it on the blocking pool (platform/blocking.h),
// never on a runtime thread. Implementations are safe from any thread.
#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct SecretError {
  enum class Kind {
    NotFound,     // no entry with that service and user
    Unavailable,  // no session bus, no Secret Service, a locked store
    Failure,      // anything else the store reports
  };
  Kind kind = Kind::Failure;
  std::string detail;  // the store's own text (empty for NotFound)
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's bytes exactly as written.
  virtual SecretResult<std::string> read(std::string_view service, std::string_view user) = 0;
  // Creates the entry or replaces its secret; the bytes are kept as given.
  virtual SecretResult<void> write(std::string_view service, std::string_view user,
                                   std::string_view secret) = 0;
  // Deletes the entry; NotFound when there was none.
  virtual SecretResult<void> remove(std::string_view service, std::string_view user) = 0;
};

// The Secret Service of the user's session bus, through libsecret. Entries
// carry the schema "in.quillory.app.Credential" with the attributes "service"
// and "user", and the label "{user}.{service}".
SecretStore& system_secret_store();

}  // namespace platform
