/*
 * Keeps credentials in a map and serves the store interface from it, so code that reads, writes or
 * removes secrets can be tested without the platform's store. Each interface operation logs
 * itself, then checks for a scripted failure, and touches the entries only if there is none. Tests
 * use put and get to reach the entries directly, which neither logs nor fails. One mutex guards
 * the entries, the failures and the log.
 */
#pragma once
// An in-memory credential store for tests: entries by (service, user), every
// call recorded, and a scriptable failure per operation and user.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.h"

namespace vexaloft_host_v2_lib::testing {

class FakeSecretStore final : public platform::SecretStore {
 public:
  enum class Op { Read, Write, Remove };

  platform::SecretResult<std::string> read(std::string_view service, std::string_view user) override {
    std::lock_guard l(mu_);
    // The log text holds the operation and the user but not the service, so calls for one user
    // under two services look alike.
    calls_.push_back("read " + std::string(user));
    if (auto f = failure(Op::Read, user)) return std::unexpected(*f);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::unexpected(platform::SecretError{platform::SecretError::Kind::NotFound, {}});
    return it->second;
  }
  platform::SecretResult<void> write(std::string_view service, std::string_view user,
                                     std::string_view secret) override {
    std::lock_guard l(mu_);
    calls_.push_back("write " + std::string(user));
    // Returning here leaves an earlier secret for this key unchanged.
    if (auto f = failure(Op::Write, user)) return std::unexpected(*f);
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
  }
  platform::SecretResult<void> remove(std::string_view service, std::string_view user) override {
    std::lock_guard l(mu_);
    calls_.push_back("remove " + std::string(user));
    if (auto f = failure(Op::Remove, user)) return std::unexpected(*f);
    // Keys are unique in the map, so erase returns 1 or 0, and 0 means there was nothing to
    // remove.
    if (entries_.erase({std::string(service), std::string(user)}) == 0) {
      return std::unexpected(platform::SecretError{platform::SecretError::Kind::NotFound, {}});
    }
    return {};
  }

  // ---- scripting and observation ----
  void put(const std::string& service, const std::string& user, std::string secret) {
    std::lock_guard l(mu_);
    entries_[{service, user}] = std::move(secret);
  }
  std::optional<std::string> get(const std::string& service, const std::string& user) const {
    std::lock_guard l(mu_);
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void fail(Op op, const std::string& user, platform::SecretError error) {
    std::lock_guard l(mu_);
    // Stays in force until replaced, and covers this user under every service.
    failures_[{op, user}] = std::move(error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  // Called with mu_ already held; it must not lock it again, since the mutex is not recursive.
  std::optional<platform::SecretError> failure(Op op, std::string_view user) const {
    auto it = failures_.find({op, std::string(user)});
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<std::pair<Op, std::string>, platform::SecretError> failures_;
  std::vector<std::string> calls_;
};

}  // namespace vexaloft_host_v2_lib::testing
