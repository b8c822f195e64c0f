/*
 * Reads, writes and deletes two token entries in a secret store, each found by an identifier and a
 * user name. The blocking functions do the store work and turn its errors into text. The async
 * helpers move their arguments into a job and run it on the blocking pool, while the public
 * functions pick the user name and forward to them. The overloads without a store pass in the
 * system store and forward to their namesakes. Nothing is kept between calls, so each result
 * reflects the store at the moment its job ran.
 */
#include "src/stronghold/mod.h"

#include <fmt/format.h>

#include "platform/blocking.h"
#include "platform/text.h"

namespace vexaloft_host_v2_lib::stronghold {

using platform::SecretError;
using platform::SecretStore;

// The detail of a NotFound error is dropped, since the fixed sentence says enough. Failure breaks
// out to the return after the switch, which also gives a text for a kind outside the listed cases.
std::string error_text(const SecretError& e) {
  switch (e.kind) {
    case SecretError::Kind::NotFound:
      return "No matching entry found in secure storage";
    case SecretError::Kind::Unavailable:
      return fmt::format("Couldn't access platform secure storage: {}", e.detail);
    case SecretError::Kind::Failure:
      break;
  }
  return fmt::format("Platform secure storage failure: {}", e.detail);
}

std::string read_token(SecretStore& store, std::string_view identifier, std::string_view user) {
  // Every failed read, a missing entry or an unreachable store alike, is "no token".
  auto bytes = store.read(identifier, user);
  // Callers handle the token as text, so bytes that are not UTF-8 are turned away here. An empty
  // result therefore does not say whether the entry was absent, unreadable or malformed.
  if (!bytes || !platform::text::valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

platform::Result<void> write_token(SecretStore& store, std::string_view identifier, std::string_view user,
                                   std::string_view token) {
  // The size counts bytes, not characters: a token of 1280 two-byte characters is 2560 bytes and
  // passes, while one more such character makes 2562 and is refused before the store is called.
  if (token.size() > kMaxSecretBytes) {
    return platform::fail(
        fmt::format("Attribute '{}' is longer than platform limit of {} chars", "secret", kMaxSecretBytes));
  }
  auto done = store.write(identifier, user, token);
  if (!done) return platform::fail(error_text(done.error()));
  return {};
}

// A missing entry is an error here and comes back as the NotFound text, whereas clear_all accepts
// it. A caller that clears a single token must expect this when nothing was stored.
platform::Result<void> delete_token(SecretStore& store, std::string_view identifier, std::string_view user) {
  auto done = store.remove(identifier, user);
  if (!done) return platform::fail(error_text(done.error()));
  return {};
}

platform::Result<void> clear_all(SecretStore& store, std::string_view identifier) {
  // If the first removal fails for a reason other than NotFound, the host token entry is left as
  // it was. Calling again is harmless: an entry removed the first time reports NotFound and is
  // passed over.
  for (auto user : {kApiTokenUser, kHostTokenUser}) {
    auto done = store.remove(identifier, user);
    if (!done && done.error().kind != SecretError::Kind::NotFound) return platform::fail(error_text(done.error()));
  }
  return {};
}

// The string becomes a successful Result, so a failed store read reaches the caller as an empty
// token and not as an error. It blocks the calling thread.
platform::Result<std::string> read_api_token(std::string_view identifier, SecretStore& store) {
  return read_token(store, identifier, kApiTokenUser);
}

namespace {

// The store's calls block on D-Bus: they run on the blocking pool. (Each job
// is a local, not a temporary in the co_await: g++ 12 destroys such a
// temporary twice.)
platform::awaitable<platform::Result<std::string>> read_async(std::string identifier, std::string_view user,
                                                              SecretStore& store) {
  // The job owns the identifier because read_token takes views, which must stay valid while the
  // worker runs. The user name is captured as a view, which holds because callers pass constants
  // with static lifetime; a view of a temporary string would dangle.
  auto job = [&store, identifier = std::move(identifier), user] {
    return platform::Result<std::string>(read_token(store, identifier, user));
  };
  co_return co_await platform::run_blocking(std::move(job));
}

// The length check runs inside the job too, so a token that is too long shows up as the awaited
// error and not at the call.
platform::awaitable<platform::Result<void>> write_async(std::string identifier, std::string_view user,
                                                        std::string token, SecretStore& store) {
  auto job = [&store, identifier = std::move(identifier), user, token = std::move(token)] {
    return write_token(store, identifier, user, token);
  };
  co_return co_await platform::run_blocking(std::move(job));
}

platform::awaitable<platform::Result<void>> delete_async(std::string identifier, std::string_view user,
                                                         SecretStore& store) {
  auto job = [&store, identifier = std::move(identifier), user] { return delete_token(store, identifier, user); };
  co_return co_await platform::run_blocking(std::move(job));
}

}  // namespace

// This is a plain function, not a coroutine: the identifier is copied into the helper's by-value
// parameter during the call, so the caller's string need not live until the await. The store and
// clear forms below work the same way.
platform::awaitable<platform::Result<std::string>> get_api_token(const std::string& identifier, SecretStore& store) {
  return read_async(identifier, kApiTokenUser, store);
}
platform::awaitable<platform::Result<void>> store_api_token(const std::string& identifier, const std::string& token,
                                                            SecretStore& store) {
  return write_async(identifier, kApiTokenUser, token, store);
}
platform::awaitable<platform::Result<void>> clear_api_token(const std::string& identifier, SecretStore& store) {
  return delete_async(identifier, kApiTokenUser, store);
}
platform::awaitable<platform::Result<std::string>> get_quillory_host_token(const std::string& identifier,
                                                                           SecretStore& store) {
  return read_async(identifier, kHostTokenUser, store);
}
platform::awaitable<platform::Result<void>> store_quillory_host_token(const std::string& identifier,
                                                                      const std::string& token, SecretStore& store) {
  return write_async(identifier, kHostTokenUser, token, store);
}
platform::awaitable<platform::Result<void>> clear_quillory_host_token(const std::string& identifier,
                                                                      SecretStore& store) {
  return delete_async(identifier, kHostTokenUser, store);
}
platform::awaitable<platform::Result<void>> clear_all_data(const std::string& identifier, SecretStore& store) {
  // Both removals share one job, so they run in order on one worker and the first real failure
  // becomes the result.
  auto job = [&store, identifier = std::string(identifier)] { return clear_all(store, identifier); };
  co_return co_await platform::run_blocking(std::move(job));
}

platform::awaitable<platform::Result<std::string>> get_api_token(const std::string& identifier) {
  return get_api_token(identifier, platform::system_secret_store());
}
platform::awaitable<platform::Result<void>> store_api_token(const std::string& identifier, const std::string& token) {
  return store_api_token(identifier, token, platform::system_secret_store());
}
platform::awaitable<platform::Result<void>> clear_api_token(const std::string& identifier) {
  return clear_api_token(identifier, platform::system_secret_store());
}
platform::awaitable<platform::Result<std::string>> get_quillory_host_token(const std::string& identifier) {
  return get_quillory_host_token(identifier, platform::system_secret_store());
}
platform::awaitable<platform::Result<void>> store_quillory_host_token(const std::string& identifier,
                                                                      const std::string& token) {
  return store_quillory_host_token(identifier, token, platform::system_secret_store());
}
platform::awaitable<platform::Result<void>> clear_quillory_host_token(const std::string& identifier) {
  return clear_quillory_host_token(identifier, platform::system_secret_store());
}
platform::awaitable<platform::Result<void>> clear_all_data(const std::string& identifier) {
  return clear_all_data(identifier, platform::system_secret_store());
}

}  // namespace vexaloft_host_v2_lib::stronghold
