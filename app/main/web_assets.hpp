// The embedded interface files and the rules by which the shell answers a request of its own
// URL scheme: path fallbacks, content type (signature first, then extension) and the served
// Content-Security-Policy of HTML pages. The set is read-only; any thread may call these.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt {

struct AssetEntry {
  std::string_view key;                       // absolute path, e.g. "/index.html"
  std::span<const unsigned char> compressed;  // Brotli
  std::size_t plain_size = 0;
};

enum class CspKind { Script, Style };

struct CspHash {
  CspKind kind = CspKind::Script;
  std::string_view value;  // "'sha256-…'"
};

struct PageHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

class AssetSet {
 public:
  AssetSet() = default;
  AssetSet(std::span<const AssetEntry> entries, std::span<const CspHash> global_hashes,
           std::span<const PageHashes> page_hashes)
      : entries_(entries), global_(global_hashes), pages_(page_hashes) {}

  // Decompresses anew on each read; nothing when no asset has exactly this key.
  std::optional<std::string> read(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The global script hashes, then the page's own.
  std::vector<CspHash> hashes_for(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
  std::span<const CspHash> global_;
  std::span<const PageHashes> pages_;
};

// The set compiled into the program by cmake/KtAssets.cmake (kt_web_assets).
const AssetSet& embedded_asset_set();

struct AssetResponse {
  std::string key;
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // only for HTML pages
};

// Placeholders a page may carry; each occurrence becomes a fresh random nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KT_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KT_STYLE_NONCE__";

// request: the URL after the program's origin ("/assets/x.css?q#f").
Result<AssetResponse> lookup_asset(const AssetSet& set, std::string_view request, std::string_view configured_csp);

// The pieces, exposed for tests and the shell.
std::string asset_request_path(std::string_view request);
std::optional<std::string_view> sniff_content_type(std::string_view bytes);
std::string_view content_type_for_extension(std::string_view key);
std::string served_csp(std::string_view configured_csp, std::span<const CspHash> hashes, std::string& page_text);

}  // namespace kt
