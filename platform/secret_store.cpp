/*
 * Each store operation copies its names into NUL-terminated strings, makes one blocking libsecret
 * call and turns the outcome into a SecretResult. Two channels report trouble: a GError, which
 * classify sorts into a kind, and a null or false return without an error, which each method
 * interprets itself. Entries are found by the attributes of one shared schema, so read, write and
 * remove must pass the same attribute names. The store object has no fields; what libsecret hands
 * out is owned by the unique_ptr aliases.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform {
namespace {

// The pointer stays valid for the whole run because the schema is a function-local static. The
// entry with a null name ends the attribute list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "in.quillory.app.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Transport and access problems (no bus, no service, a locked or refused
// store) are told apart from the store's own failures: the user can fix the
// first kind by logging in or unlocking.
SecretError classify(const GError* e) {
  SecretError out;
  out.detail = e->message ? e->message : "unknown error";
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR) {
    out.kind = SecretError::Kind::Unavailable;
  } else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    out.kind = SecretError::Kind::Unavailable;
  } else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    out.kind = SecretError::Kind::NotFound;
  } else {
    // Other codes land here too: SECRET_ERROR_PROTOCOL, for example, becomes Failure.
    out.kind = SecretError::Kind::Failure;
  }
  return out;
}

class LibsecretStore final : public SecretStore {
 public:
  SecretResult<std::string> read(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* raw = nullptr;
    // The attribute pairs are variadic, so the compiler cannot check them against the schema; the
    // final nullptr ends the list.
    ValuePtr value(secret_password_lookup_binary_sync(credential_schema(), nullptr, &raw, "service", s.c_str(),
                                                      "user", u.c_str(), nullptr));
    // Takes ownership only after the call, which is what fills `raw`; a null pointer means no
    // error and is never passed to g_error_free.
    ErrorPtr err(raw);
    if (err) return std::unexpected(classify(err.get()));
    // libsecret reports a missing entry as null with no error set, so this test must follow the
    // error test.
    if (!value) return std::unexpected(SecretError{SecretError::Kind::NotFound, {}});
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    // The explicit length keeps NUL bytes inside the secret.
    return std::string(bytes ? bytes : "", len);
  }

  SecretResult<void> write(std::string_view service, std::string_view user, std::string_view secret) override {
    const std::string s(service), u(user);
    // User "ann" and service "mail" give "ann.mail"; lookups go by the attributes, not by this
    // label.
    const std::string label = u + "." + s;
    // Binary content keeps the bytes exactly: no terminator, no re-encoding.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                          label.c_str(), value.get(), nullptr, &raw, "service",
                                                          s.c_str(), "user", u.c_str(), nullptr);
    ErrorPtr err(raw);
    if (err) return std::unexpected(classify(err.get()));
    if (!ok) return std::unexpected(SecretError{SecretError::Kind::Failure, "the store refused the entry"});
    return {};
  }

  SecretResult<void> remove(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* raw = nullptr;
    const gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &raw, "service", s.c_str(),
                                                        "user", u.c_str(), nullptr);
    ErrorPtr err(raw);
    if (err) return std::unexpected(classify(err.get()));
    // False without an error means that nothing matched.
    if (!removed) return std::unexpected(SecretError{SecretError::Kind::NotFound, {}});
    return {};
  }
};

}  // namespace

SecretStore& system_secret_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace platform
