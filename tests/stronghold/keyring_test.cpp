// Token storage against a real Secret Service: run by CTest inside a private
// D-Bus session with an unlocked gnome-keyring (tests/support/with_keyring);
// the Locked cases with a locked one, the NoBus cases with no session bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "src/stronghold/mod.h"

namespace vexaloft_host_v2_lib::stronghold {
namespace {

const std::string kId = "in.quillory.app";

struct StoredItem {
  std::string label;
  std::map<std::string, std::string> attributes;
};

// Every item of the store carrying `user`, as another Secret Service client sees it.
std::vector<StoredItem> items_of(const std::string& user) {
  static const SecretSchema any = {
      "in.quillory.app.Credential", SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* err = nullptr;
  GList* found = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, &err, "user", user.c_str(), nullptr);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  std::vector<StoredItem> out;
  for (GList* l = found; l; l = l->next) {
    auto* item = SECRET_RETRIEVABLE(l->data);
    StoredItem s;
    gchar* label = secret_retrievable_get_label(item);
    s.label = label ? label : "";
    g_free(label);
    GHashTable* attrs = secret_retrievable_get_attributes(item);
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &k, &v)) s.attributes[static_cast<char*>(k)] = static_cast<char*>(v);
    g_hash_table_unref(attrs);
    out.push_back(std::move(s));
  }
  g_list_free_full(found, g_object_unref);
  return out;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case starts from an empty store; a missing entry is fine here.
    (void)clear_all(platform::system_secret_store(), kId);
  }
};

TEST_F(Keyring, TokensComeBackByteForByte) {
  std::string accents;
  for (int i = 0; i < 1280; ++i) accents += "\xc3\xa9";
  const std::vector<std::string> tokens = {
      "tok-123", "  spaced token \t ", "t\xc3\xb6k\xc3\xa9n \xe2\x9c\x93 \xf0\x9f\x8e\xae", std::string(2560, 'x'),
      accents, std::string("nul\0inside", 10), ""};
  for (const auto& t : tokens) {
    SCOPED_TRACE(t.size());
    ASSERT_TRUE(platform::block_on(store_api_token(kId, t))) << t;
    EXPECT_EQ(platform::block_on(get_api_token(kId)).value(), t);
  }
  // The two entries are apart.
  ASSERT_TRUE(platform::block_on(store_quillory_host_token(kId, "host")));
  EXPECT_EQ(platform::block_on(get_quillory_host_token(kId)).value(), "host");
  EXPECT_EQ(platform::block_on(get_api_token(kId)).value(), "");
  EXPECT_EQ(read_api_token(kId).value(), "");
}

TEST_F(Keyring, OneEntryPerUserInTheStoredForm) {
  ASSERT_TRUE(platform::block_on(store_api_token(kId, "first")));
  ASSERT_TRUE(platform::block_on(store_api_token(kId, "second")));
  auto items = items_of("api_token");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "api_token.in.quillory.app");
  EXPECT_EQ(items[0].attributes["service"], "in.quillory.app");
  EXPECT_EQ(items[0].attributes["user"], "api_token");
  EXPECT_EQ(items[0].attributes["xdg:schema"], "in.quillory.app.Credential");
  EXPECT_EQ(read_api_token(kId).value(), "second");
}

TEST_F(Keyring, ATooLongTokenIsRefusedAndTheOldOneStays) {
  ASSERT_TRUE(platform::block_on(store_quillory_host_token(kId, "kept")));
  auto r = platform::block_on(store_quillory_host_token(kId, std::string(2561, 'y')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Attribute 'secret' is longer than platform limit of 2560 chars");
  EXPECT_EQ(platform::block_on(get_quillory_host_token(kId)).value(), "kept");
}

TEST_F(Keyring, BytesThatAreNotUtf8ReadAsNoToken) {
  ASSERT_TRUE(platform::system_secret_store().write(kId, "api_token", "\xc3\x28 broken"));
  EXPECT_EQ(platform::block_on(get_api_token(kId)).value(), "");
}

TEST_F(Keyring, ClearingAMissingEntry) {
  ASSERT_TRUE(platform::block_on(store_api_token(kId, "")));
  EXPECT_TRUE(platform::block_on(clear_api_token(kId)));
  auto again = platform::block_on(clear_api_token(kId));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "No matching entry found in secure storage");
  auto host = platform::block_on(clear_quillory_host_token(kId));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text(), "No matching entry found in secure storage");
}

TEST_F(Keyring, ClearAllDataClearsWhateverIsThere) {
  // A sign-out after a half-finished enrolment: only the host token exists.
  ASSERT_TRUE(platform::block_on(store_quillory_host_token(kId, "h")));
  EXPECT_TRUE(platform::block_on(clear_all_data(kId)));
  EXPECT_TRUE(items_of("quillory_host_token").empty());

  ASSERT_TRUE(platform::block_on(store_api_token(kId, "a")));
  ASSERT_TRUE(platform::block_on(store_quillory_host_token(kId, "h")));
  EXPECT_TRUE(platform::block_on(clear_all_data(kId)));
  EXPECT_TRUE(items_of("api_token").empty());
  EXPECT_TRUE(items_of("quillory_host_token").empty());
  EXPECT_TRUE(platform::block_on(clear_all_data(kId)));  // nothing left: still done
}

void expect_unreachable(const platform::Result<void>& r) {
  const std::string prefix = "Couldn't access platform secure storage: ";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
  EXPECT_GT(r.error().text().size(), prefix.size());  // the store's own reason follows
}

// Without a session bus: reads are no token, writes and deletes say why.
TEST(NoBus, TheStoreCannotBeReached) {
  EXPECT_EQ(platform::block_on(get_api_token(kId)).value(), "");
  EXPECT_EQ(platform::block_on(get_quillory_host_token(kId)).value(), "");
  expect_unreachable(platform::block_on(store_api_token(kId, "t")));
  expect_unreachable(platform::block_on(clear_api_token(kId)));
  expect_unreachable(platform::block_on(store_quillory_host_token(kId, "t")));
  expect_unreachable(platform::block_on(clear_all_data(kId)));
}

// A login keyring that stays locked (its unlock prompt cannot be shown).
TEST(Locked, TheStoreCannotBeReached) {
  EXPECT_EQ(platform::block_on(get_api_token(kId)).value(), "");
  expect_unreachable(platform::block_on(store_api_token(kId, "t")));
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::stronghold

