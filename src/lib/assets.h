#pragma once
// The front end's files, Brotli-compressed into the program at build time
// (by the asset_codegen tool) and decompressed on request. Nothing is ever
// written to disk.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vexaloft_host_v2_lib::assets {

struct AssetEntry {
  std::string_view key;  // path from the folder's root, with a leading "/"
  const unsigned char* data;
  std::size_t size;        // compressed
  std::size_t plain_size;  // after decompression
};

// Immutable; entries sorted by key.
struct AssetTable {
  std::span<const AssetEntry> entries;
  // 'sha256-<base64>' (single quotes included) of the main script's
  // decompressed bytes; empty when the front end has no script.
  std::string_view script_hash;

  const AssetEntry* find(std::string_view key) const;
};

// The table built from the front-end folder (or the placeholder page when the
// folder did not exist when the build was configured).
const AssetTable& frontend_assets();

// The decompressed bytes of the entry with `key`, or nothing when absent. An
// entry that does not decompress is an error.
platform::Result<std::optional<std::string>> asset_bytes(const AssetTable& table, std::string_view key);

struct ServedAsset {
  std::string key;  // the entry served
  std::string bytes;
  std::string content_type;
};

// Answers a window's request for `path`: the key itself (an empty path or
// "/" means "/index.html"), then key + ".html", key + "/index.html", then
// "/index.html". A query or fragment is ignored. Fails only when the table
// has no "/index.html" or an entry does not decompress.
platform::Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// The same answer over any store: `read` gives a key's bytes, nothing when
// absent, or an error.
using AssetReader = std::function<platform::Result<std::optional<std::string>>(const std::string& key)>;
platform::Result<ServedAsset> serve_asset_with(const AssetReader& read, std::string_view path);

// The content type of a file by its extension (page, script, stylesheet,
// image, font, ...); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view key);

// Brotli helpers (shared by the generator and tests).
platform::Result<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t plain_size_hint);

}  // namespace vexaloft_host_v2_lib::assets
