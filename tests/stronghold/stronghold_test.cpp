// Token storage over an in-memory store: texts, limits, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include "fakes/fake_secret_store.h"
#include "platform/runtime.h"
#include "src/stronghold/mod.h"

namespace vexaloft_host_v2_lib::stronghold {
namespace {

using platform::SecretError;
using testing::FakeSecretStore;
using Kind = SecretError::Kind;

const std::string kId = "in.quillory.app";

TEST(StrongholdTexts, EachKindOfStoreFailureHasItsText) {
  EXPECT_EQ(error_text({Kind::NotFound, {}}), "No matching entry found in secure storage");
  EXPECT_EQ(error_text({Kind::Unavailable, "no bus"}), "Couldn't access platform secure storage: no bus");
  EXPECT_EQ(error_text({Kind::Failure, "protocol"}), "Platform secure storage failure: protocol");
}

// A failed read still yields a value, so callers cannot tell a missing token from an unreadable
// one.
TEST(StrongholdRead, EveryFailedReadIsTheEmptyToken) {
  FakeSecretStore store;
  EXPECT_EQ(platform::block_on(get_api_token(kId, store)).value(), "");  // nothing stored

  // The bytes FF and FE never occur in UTF-8, so the store's read succeeds and it is the decoding
  // that fails.
  store.put(kId, "api_token", "\xff\xfe not UTF-8");
  EXPECT_EQ(platform::block_on(get_api_token(kId, store)).value(), "");

  store.put(kId, "quillory_host_token", "host");
  // The entry exists, so the empty result below comes from the injected error and not from
  // absence.
  store.fail(FakeSecretStore::Op::Read, "quillory_host_token", {Kind::Unavailable, "locked"});
  EXPECT_EQ(platform::block_on(get_quillory_host_token(kId, store)).value(), "");
  // The failure set above names the other user; this read is empty because of the undecodable
  // bytes still stored.
  EXPECT_EQ(read_api_token(kId, store).value(), "");
}

TEST(StrongholdWrite, TheLimitCountsBytesAndARefusedTokenKeepsTheOldOne) {
  FakeSecretStore store;
  std::string accents;
  for (int i = 0; i < 1280; ++i) accents += "\xc3\xa9";  // 1280 x "é" = 2560 bytes
  ASSERT_TRUE(platform::block_on(store_api_token(kId, accents, store)));
  EXPECT_EQ(store.get(kId, "api_token"), accents);

  // One more byte makes 2561, though only 1281 characters: a limit counting characters would let
  // this through.
  auto refused = platform::block_on(store_api_token(kId, accents + "a", store));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Attribute 'secret' is longer than platform limit of 2560 chars");
  EXPECT_EQ(store.get(kId, "api_token"), accents);

  // The one-byte token passes the length check, so the error text has to come from the store's own
  // write.
  store.fail(FakeSecretStore::Op::Write, "quillory_host_token", {Kind::Failure, "disk full"});
  auto failed = platform::block_on(store_quillory_host_token(kId, "x", store));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Platform secure storage failure: disk full");
}

TEST(StrongholdClear, SingleClearOfAMissingEntryFails) {
  FakeSecretStore store;
  auto r = platform::block_on(clear_quillory_host_token(kId, store));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No matching entry found in secure storage");
}

// clear_all_data: a missing entry counts as deleted, a real failure stops it.
TEST(StrongholdClear, ClearAllDataTable) {
  struct Case {
    const char* name;
    bool api, host;
    std::optional<std::pair<std::string, SecretError>> failure;  // user and error of a remove
    // Expected error text; nullopt means the clear must succeed.
    std::optional<std::string> error;
    // Whether the host token is still stored afterwards. Both failure rows expect true, for
    // different reasons: in one the API token's error stops the work before the host token is
    // tried, in the other the host token's own removal fails.
    bool host_left;
  };
  const std::vector<Case> cases = {
      {"both present", true, true, std::nullopt, std::nullopt, false},
      {"only the host token (half-finished enrolment)", false, true, std::nullopt, std::nullopt, false},
      {"only the API token", true, false, std::nullopt, std::nullopt, false},
      {"neither", false, false, std::nullopt, std::nullopt, false},
      {"API token deletion fails", true, true, std::pair{std::string("api_token"), SecretError{Kind::Unavailable, "locked"}},
       "Couldn't access platform secure storage: locked", true},
      {"host token deletion fails", true, true,
       std::pair{std::string("quillory_host_token"), SecretError{Kind::Failure, "denied"}},
       "Platform secure storage failure: denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecretStore store;
    if (c.api) store.put(kId, "api_token", "a");
    if (c.host) store.put(kId, "quillory_host_token", "h");
    if (c.failure) store.fail(FakeSecretStore::Op::Remove, c.failure->first, c.failure->second);
    auto r = platform::block_on(clear_all_data(kId, store));
    if (c.error) {
      // A failed ASSERT leaves the whole test, so the remaining rows would not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(store.get(kId, "quillory_host_token").has_value(), c.host_left);
    // The API token must be gone unless its own removal failed. That includes the row where the
    // host token fails, which shows the API token is deleted first and is not put back.
    if (!c.failure || c.failure->first != "api_token") {
      EXPECT_FALSE(store.get(kId, "api_token"));
    }
  }
}

TEST(StrongholdClear, AFailedApiTokenDeletionLeavesTheHostTokenUntouched) {
  FakeSecretStore store;
  store.put(kId, "quillory_host_token", "h");
  // No API token is stored here, so the injected error must win over the missing entry; a plain
  // NotFound would count as deleted and the clear would go on to the host token.
  store.fail(FakeSecretStore::Op::Remove, "api_token", {Kind::Failure, "x"});
  ASSERT_FALSE(platform::block_on(clear_all_data(kId, store)));
  // Comparing the full call list proves the host token's removal was never attempted, which
  // checking that the token remains could not show.
  EXPECT_EQ(store.calls(), std::vector<std::string>{"remove api_token"});
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::stronghold
