/*
 * Checks request lookup end to end against a small in-memory asset set, and the path, type and
 * policy helpers on their own. Fixture compresses a few files with Brotli and builds an AssetSet
 * over them, so each lookup runs the real decompression. Expected policies start either from the
 * program's configured one or from a short literal, which makes the added sources easy to see.
 */
#include "app/main/web_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>

#include "app/main/app_config.hpp"

namespace kt {
namespace {

std::vector<unsigned char> br(std::string_view s) {
  // n is the buffer's capacity going into the encoder and the compressed length coming out, hence
  // the resize afterwards.
  std::size_t n = BrotliEncoderMaxCompressedSize(s.size());
  std::vector<unsigned char> out(n);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data());
  out.resize(n);
  return out;
}

// A small set shaped like the UI build.
struct Fixture {
  // The set only holds views: over entries, hashes and pages, whose entries in turn view these
  // buffers. A deque does not move its elements when it grows at the back. A copied Fixture would
  // still point into the first one.
  std::deque<std::vector<unsigned char>> blobs;
  std::vector<AssetEntry> entries;
  std::array<CspHash, 2> hashes{CspHash{CspKind::Script, "'sha256-AAA='"}, CspHash{CspKind::Script, "'sha256-BBB='"}};
  // The page has no hashes of its own, so the policy tests see just the two global ones.
  std::array<PageHashes, 1> pages{PageHashes{"/index.html", {}}};
  AssetSet set;

  void add(std::string_view key, std::string plain) {
    blobs.push_back(br(plain));
    entries.push_back(AssetEntry{key, blobs.back(), plain.size()});
  }
  Fixture() {
    add("/index.html", "<!doctype html><title>KesTerminal</title><div id=\"root\"></div>");
    add("/assets/index-abc.js", "console.log('app')");
    add("/assets/webview-def.js", "export const x = 1;");
    add("/assets/index-B_yeamaj.css", "body{margin:0}");
    // The explicit length, 8 signature bytes and 8 more, keeps the NUL bytes that would otherwise
    // end the string.
    add("/assets/app-icon-x.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    add("/assets/kestrune-symbols-y.woff2", "wOF2\0\1\0\0 font bytes");
    add("/assets/data.json", "{\"a\":1}");
    add("/assets/LICENSE", "MIT");
    // Built last, because adding to entries can reallocate it and leave the set's span dangling.
    set = AssetSet(entries, hashes, pages);
  }
};

TEST(WebAssets, PathsFallBackToThePage) {
  Fixture f;
  const std::string csp = config::content_security_policy();
  // The first three name the page directly; the others match no file and reach it through the last
  // candidate.
  for (std::string_view path : {"/", "", "/index.html/", "/hosts/42", "/settings/account/keys", "/nothing?x=1"}) {
    auto r = lookup_asset(f.set, path, csp);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, "/index.html") << path;
    EXPECT_EQ(r->content_type, "text/html") << path;
    EXPECT_TRUE(r->csp.has_value()) << path;
  }
}

TEST(WebAssets, QueryFragmentAndPercentEscapesAreHandled) {
  Fixture f;
  for (std::string_view path :
       {"/assets/index-B_yeamaj.css?q#f", "/assets/index%2DB_yeamaj.css", "/assets/index-B_yeamaj.css#frag"}) {
    auto r = lookup_asset(f.set, path, "default-src 'self'");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, "/assets/index-B_yeamaj.css") << path;
    EXPECT_EQ(r->content_type, "text/css");
    EXPECT_EQ(r->body, "body{margin:0}");
    EXPECT_FALSE(r->csp.has_value());
  }
  // A bad escape is kept as typed; a non-UTF-8 escape becomes U+FFFD and names no asset.
  EXPECT_EQ(asset_request_path("/a%zz"), "a%zz");
  // 0xFF can't occur in UTF-8, so it comes back as the three bytes of U+FFFD.
  EXPECT_EQ(asset_request_path("/a%FF"), "a\xEF\xBF\xBD");
}

TEST(WebAssets, ContentTypeBySignatureThenExtension) {
  Fixture f;
  struct Case {
    std::string_view path, type;
  };
  // "woff2" is not in the extension table and would give text/html, so that case passes only
  // through its signature. JSON and script text have no signature and go by extension; LICENSE has
  // no dot at all.
  for (auto c : {Case{"/assets/kestrune-symbols-y.woff2", "application/font-woff"},
                 Case{"/assets/app-icon-x.png", "image/png"}, Case{"/assets/index-abc.js", "text/javascript"},
                 Case{"/assets/data.json", "application/json"}, Case{"/assets/LICENSE", "application/octet-stream"}}) {
    auto r = lookup_asset(f.set, c.path, config::content_security_policy());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->content_type, c.type) << c.path;
    EXPECT_FALSE(r->csp.has_value()) << "no policy on " << c.path;
  }
  EXPECT_EQ(content_type_for_extension("/x.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for_extension("/x.unknown"), "text/html");
  EXPECT_EQ(content_type_for_extension("/x.ico"), "image/vnd.microsoft.icon");
}

TEST(WebAssets, ServedPolicyAppendsTheScriptHashesInOrder) {
  Fixture f;
  auto r = lookup_asset(f.set, "/", config::content_security_policy());
  ASSERT_TRUE(r && r->csp);
  const std::string& p = *r->csp;
  // Each configured directive once.
  for (std::string_view d : {"default-src ", "connect-src ", "script-src ", "style-src ", "img-src ", "font-src "}) {
    // The trailing space in each name keeps the match to a whole directive name; a second search
    // from the next byte must find nothing.
    auto first = p.find(d);
    ASSERT_NE(first, std::string::npos) << d;
    EXPECT_EQ(p.find(d, first + 1), std::string::npos) << d;
  }
  auto script = p.substr(p.find("script-src "));
  script = script.substr(0, script.find(';'));
  EXPECT_EQ(script, "script-src 'self' 'unsafe-inline' 'sha256-AAA=' 'sha256-BBB='");
  auto style = p.substr(p.find("style-src "));
  style = style.substr(0, style.find(';'));
  // Both hashes are of the Script kind and the page carries no placeholder, so style-src stays as
  // configured.
  EXPECT_EQ(style, "style-src 'self' 'unsafe-inline'");
}

TEST(WebAssets, NoncePlaceholdersBecomeFreshNonces) {
  std::string page = "<script nonce=\"__KT_SCRIPT_NONCE__\"></script><style nonce=\"__KT_STYLE_NONCE__\"></style>";
  std::string p = served_csp("default-src 'none'", {}, page);
  EXPECT_EQ(page.find("__KT_"), std::string::npos);
  EXPECT_NE(p.find("script-src 'self' 'nonce-"), std::string::npos) << p;
  EXPECT_NE(p.find("style-src 'self' 'nonce-"), std::string::npos) << p;
  // rfind with position 0 can match only at the start: the configured directive keeps its place
  // and the new ones follow it.
  EXPECT_EQ(p.rfind("default-src 'none'", 0), 0u);
}

TEST(WebAssets, ReadDecompressesExactlyAndMissingKeysGiveNothing) {
  Fixture f;
  EXPECT_EQ(f.set.read("/assets/index-abc.js"), "console.log('app')");
  // read takes the key literally; dropping a trailing slash is the work of asset_request_path.
  EXPECT_FALSE(f.set.read("/assets/index-abc.js/").has_value());
  EXPECT_FALSE(f.set.read("/Index.html").has_value());
  auto none = AssetSet{};
  // With no entries even the "/index.html" fallback is missing, which is the one way to get the
  // not-found error.
  auto r = lookup_asset(none, "/", "default-src 'self'");
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace kt
