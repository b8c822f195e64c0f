/*
 * Checks the compressed asset table and the lookups built on it, using a table generated from a
 * fixture folder and comparing it with the same files read from disk. The tests go from stored
 * entry to decompressed bytes, then to the script hash, then to serve_asset, which turns a request
 * path into a key, a content type and bytes. Broken and empty tables built by hand cover the error
 * results, and the last test looks at the program's own table.
 */
#include "src/lib/assets.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vexaloft_host_v2_lib::assets {
// Generated from tests/lib/asset_fixture by the same tool as the real table.
const AssetTable& fixture_assets();

namespace {

// Drops the key's leading slash, because joining a path with an absolute one discards the left
// side: "/index.html" must become "index.html" to stay under the fixture folder. Binary mode keeps
// line endings as stored.
std::string on_disk(const std::string& key) {
  std::ifstream in(std::filesystem::path(QUILLORY_ASSET_FIXTURE) / key.substr(1), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AssetTable, HoldsEveryFileCompressedAndGivesBackItsBytes) {
  const auto& t = fixture_assets();
  std::vector<std::string> keys;
  for (const auto& e : t.entries) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/app-icon.png", "/assets/helper.js",
                                            "/assets/index-T3st.css", "/assets/index-T3st.js", "/docs/index.html",
                                            "/index.html", "/notes/\xc3\xa4 b.txt"}));
  for (const auto& e : t.entries) {
    const std::string key(e.key);
    auto bytes = asset_bytes(t, key);
    // Two layers are tested: the outer result says whether decompression worked, the inner one
    // whether the key exists. An unknown key such as "/nope" is therefore a success holding
    // nothing.
    ASSERT_TRUE(bytes && *bytes) << key;
    EXPECT_EQ(**bytes, on_disk(key)) << key;
    EXPECT_EQ(e.plain_size, (*bytes)->size()) << key;
  }
  // Really compressed: the repetitive script shrinks a lot.
  const auto* js = t.find("/assets/index-T3st.js");
  ASSERT_NE(js, nullptr);
  EXPECT_LT(js->size * 4, js->plain_size);
  EXPECT_FALSE(*asset_bytes(t, "/nope"));
}

TEST(AssetTable, RecordsTheHashOfThePagesScript) {
  // The page's script, not merely the first script by name ("/assets/helper.js").
  const std::string js = on_disk("/assets/index-T3st.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(js.data()), js.size(), digest);
  unsigned char b64[64] = {};
  // The 32-byte digest becomes 44 Base64 characters plus a terminating zero, which fits the
  // 64-byte buffer and lets it be read as a C string.
  EVP_EncodeBlock(b64, digest, sizeof digest);
  EXPECT_EQ(fixture_assets().script_hash, "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
}

TEST(AssetTable, ServesByTheFallbackRules) {
  const auto& t = fixture_assets();
  // Paths are resolved against table keys, not the disk, so "/../../etc/passwd" is just an unknown
  // name and gets the page. "/about" gains ".html", "/docs" gains "/index.html", a missing leading
  // slash is tolerated, and "?v=3#x" is cut off before the lookup.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/splashscreen", "/index.html", "text/html"},
      {"/notifications", "/index.html", "text/html"},
      {"/nope", "/index.html", "text/html"},
      {"/nope/deeper/still", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"docs", "/docs/index.html", "text/html"},
      {"/assets/index-T3st.js", "/assets/index-T3st.js", "text/javascript"},
      {"/assets/index-T3st.js?v=3#x", "/assets/index-T3st.js", "text/javascript"},
      {"/assets/index-T3st.css", "/assets/index-T3st.css", "text/css"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
  };
  for (const auto& [path, key, type] : cases) {
    auto served = serve_asset(t, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, key) << path;
    EXPECT_EQ(served->content_type, type) << path;
    EXPECT_EQ(served->bytes, on_disk(key)) << path;
  }
}

TEST(AssetTable, ContentTypesByKind) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/a.html", "text/html"},        {"/a.JS", "text/javascript"},    {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},          {"/a.svg", "image/svg+xml"},     {"/a.woff2", "font/woff2"},
      {"/a.json", "application/json"}, {"/a", "application/octet-stream"}, {"/x.y/a", "application/octet-stream"},
      {"/a.bin", "application/octet-stream"},
  };
  // The extension is matched without regard to case, and only in the last path segment: the dot in
  // "/x.y/a" belongs to a folder, so the type falls back to the generic one.
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(AssetTable, BrokenDataAndAMissingPageAreErrorsNotCrashes) {
  static const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const AssetEntry entries[] = {{"/index.html", garbage, sizeof garbage, 10}};
  const AssetTable broken{entries, ""};
  // Here the key is found but its data can't be decompressed, so the outer result fails, unlike
  // the unknown key above.
  EXPECT_FALSE(serve_asset(broken, "/"));
  EXPECT_FALSE(asset_bytes(broken, "/index.html"));
  const AssetTable empty{{}, ""};
  EXPECT_EQ(serve_asset(empty, "/").error().message, "the front end has no /index.html");
  EXPECT_FALSE(brotli_decompress({}, 0));  // an empty input is no Brotli stream
}

TEST(AssetTable, TheProgramsTableAlwaysHasItsPage) {
  const auto& t = frontend_assets();
  auto page = serve_asset(t, "/splashscreen");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  // The tag is left open in the search so that attributes on it don't matter.
  EXPECT_NE(page->bytes.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::assets
