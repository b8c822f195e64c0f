#pragma once
// Token storage: the API token and the quillory host token in the user's
// credential store, one entry each, named by the application identifier
// (service) and the token's user name. Nothing is cached: every call goes to
// the store afresh.
//
// The command bodies run the store's blocking calls on the blocking pool and
// may be awaited from any runtime thread. `store` must outlive the call.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/asio.h"
#include "platform/result.h"
#include "platform/secret_store.h"

namespace vexaloft_host_v2_lib::stronghold {

inline constexpr std::string_view kApiTokenUser = "api_token";
inline constexpr std::string_view kHostTokenUser = "quillory_host_token";
// The largest secret the credential store takes, in bytes of its UTF-8 form.
inline constexpr std::size_t kMaxSecretBytes = 2560;

// The command's text for a store failure.
std::string error_text(const platform::SecretError& e);

// --- blocking forms (a worker thread) ---

// The token, or the empty text when there is none, the store fails, or the
// stored bytes are not UTF-8. Never fails.
std::string read_token(platform::SecretStore& store, std::string_view identifier, std::string_view user);
// Refuses a token over kMaxSecretBytes without touching the entry.
platform::Result<void> write_token(platform::SecretStore& store, std::string_view identifier,
                                   std::string_view user, std::string_view token);
platform::Result<void> delete_token(platform::SecretStore& store, std::string_view identifier,
                                    std::string_view user);
// Deletes the API token entry, then the quillory host token entry. A missing
// entry counts as already deleted, so a sign-out after a half-finished
// enrolment still clears the device; any other failure ends it.
platform::Result<void> clear_all(platform::SecretStore& store, std::string_view identifier);

// The host service's read of the API token (what AppContext::get_api_token
// answers): as get_api_token, blocking. Never fails.
platform::Result<std::string> read_api_token(std::string_view identifier,
                                             platform::SecretStore& store = platform::system_secret_store());

// --- commands ---
// Each without a store uses the system's (platform::system_secret_store()).

platform::awaitable<platform::Result<std::string>> get_api_token(const std::string& identifier,
                                                                 platform::SecretStore& store);
platform::awaitable<platform::Result<std::string>> get_api_token(const std::string& identifier);
platform::awaitable<platform::Result<void>> store_api_token(const std::string& identifier, const std::string& token,
                                                            platform::SecretStore& store);
platform::awaitable<platform::Result<void>> store_api_token(const std::string& identifier, const std::string& token);
platform::awaitable<platform::Result<void>> clear_api_token(const std::string& identifier,
                                                            platform::SecretStore& store);
platform::awaitable<platform::Result<void>> clear_api_token(const std::string& identifier);
platform::awaitable<platform::Result<std::string>> get_quillory_host_token(const std::string& identifier,
                                                                           platform::SecretStore& store);
platform::awaitable<platform::Result<std::string>> get_quillory_host_token(const std::string& identifier);
platform::awaitable<platform::Result<void>> store_quillory_host_token(const std::string& identifier,
                                                                      const std::string& token,
                                                                      platform::SecretStore& store);
platform::awaitable<platform::Result<void>> store_quillory_host_token(const std::string& identifier,
                                                                      const std::string& token);
platform::awaitable<platform::Result<void>> clear_quillory_host_token(const std::string& identifier,
                                                                      platform::SecretStore& store);
platform::awaitable<platform::Result<void>> clear_quillory_host_token(const std::string& identifier);
platform::awaitable<platform::Result<void>> clear_all_data(const std::string& identifier,
                                                           platform::SecretStore& store);
platform::awaitable<platform::Result<void>> clear_all_data(const std::string& identifier);

}  // namespace vexaloft_host_v2_lib::stronghold
