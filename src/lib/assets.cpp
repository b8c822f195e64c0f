/*
 * Serves front-end files from a table of brotli-compressed entries. A request path is reduced to a
 * key, several candidate keys are tried in order, and the first one present is decompressed and
 * returned with a content type taken from its extension. A missing entry and a failed read stay
 * distinct all the way: the first moves on to the next candidate, the second ends the request.
 */
#include "src/lib/assets.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

namespace vexaloft_host_v2_lib::assets {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Binary search: the entries must be sorted by key in byte order, or existing keys can be
  // missed.
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

platform::Result<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t plain_size_hint) {
  // The deleter frees the decoder on every return path below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return platform::fail("brotli: out of memory");
  std::string out;
  out.reserve(plain_size_hint);
  // Both input variables live outside the loop because the decoder advances them from call to
  // call.
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is examined, since the final call can produce bytes too. 150,000
    // plain bytes arrive as 65,536 + 65,536 + 18,928.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return platform::fail("brotli: trailing bytes after the stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at the start, so a wish for more means the data is truncated.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return platform::fail("brotli: stream cut short");
    return platform::fail(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
  }
}

platform::Result<std::optional<std::string>> asset_bytes(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = table.find(key);
  // An absent key is a successful result holding nothing, which lets serve_asset_with try its next
  // candidate.
  if (!e) return std::optional<std::string>{};
  auto bytes = brotli_decompress({e->data, e->size}, e->plain_size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>{std::move(*bytes)};
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "/v1.2/readme" has none and gets the generic type.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

platform::Result<ServedAsset> serve_asset_with(const AssetReader& read, std::string_view path) {
  // Without '?' or '#', find_first_of returns npos and substr keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  std::string key = path.empty() ? "/index.html" : std::string(path);
  if (key.front() != '/') key.insert(key.begin(), '/');
  // "docs?x=1" tries /docs, /docs.html, /docs/index.html and finally /index.html, so an unknown
  // path gets the start page instead of an error.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& k : candidates) {
    auto bytes = read(k);
    if (!bytes) return platform::fail("asset " + k + ": " + bytes.error().message);
    if (!*bytes) continue;
    // The type follows the key that was found, not the one requested: a missing "/a.png" answered
    // by the start page is labelled text/html.
    return ServedAsset{k, std::move(**bytes), std::string(content_type_for(k))};
  }
  return platform::fail("the front end has no /index.html");
}

platform::Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  // Capturing the table by reference is enough, as the reader is used just during this call.
  return serve_asset_with([&table](const std::string& key) { return asset_bytes(table, key); }, path);
}

}  // namespace vexaloft_host_v2_lib::assets
