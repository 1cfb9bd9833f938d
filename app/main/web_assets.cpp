/*
 * Turns a request path into a finished response from a fixed table of Brotli-compressed files.
 * lookup_asset drives it: asset_request_path normalises the request, the first candidate key
 * present in the AssetSet is decompressed, and the type comes from the bytes or, failing that,
 * from the key's extension. For an HTML page with a configured policy, served_csp rewrites the
 * nonce placeholders in the body and adds the matching sources to the policy, so the two must be
 * sent together. Nothing decompressed is cached; the one state kept between calls is a random
 * generator per thread.
 */
#include "app/main/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <random>

#include <fmt/format.h>

#include "kt/utf8.hpp"

namespace kt {

// Linear scan with an exact, case-sensitive match; with duplicate keys the first entry wins. The
// pointer refers into the entries span, so it lasts only as long as that storage.
const AssetEntry* AssetSet::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

bool AssetSet::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> AssetSet::read(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  std::string out(e->plain_size, '\0');
  // Capacity going in, bytes written coming out. Data longer than plain_size fails in the decoder
  // and shorter data fails the size comparison, so a wrong plain_size yields nothing instead of a
  // cut or padded body.
  std::size_t out_size = out.size();
  auto r = BrotliDecoderDecompress(e->compressed.size(), e->compressed.data(), &out_size,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != e->plain_size) return std::nullopt;
  return out;
}

std::vector<CspHash> AssetSet::hashes_for(std::string_view key) const {
  // A key with no PageHashes entry still gets the global hashes.
  std::vector<CspHash> out(global_.begin(), global_.end());
  for (const auto& p : pages_)
    if (p.page == key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::vector<std::string_view> AssetSet::keys() const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes to bytes first and repairs UTF-8 once at the end, so a character spread over several
// escapes is joined before it is checked. For "%2D", 2 * 16 + 13 = 45, which is '-'.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there: a "%" or "%4" at the very end is copied through as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return utf8::from_lossy(out);
}

// The length test comes first because substr throws when offset lies past the end.
bool starts_with_bytes(std::string_view b, std::string_view sig, std::size_t offset = 0) {
  return b.size() >= offset + sig.size() && b.substr(offset, sig.size()) == sig;
}

}  // namespace

std::string asset_request_path(std::string_view request) {
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path.
  auto cut = request.find_first_of("?#");
  std::string_view p = request.substr(0, cut);
  // One trailing slash goes: "/index.html/" names the file, and "/" becomes empty and ends as
  // "index.html".
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string decoded = percent_decode(p);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return decoded;
}

std::optional<std::string_view> sniff_content_type(std::string_view b) {
  using namespace std::string_view_literals;
  struct Sig {
    std::string_view magic;
    std::size_t offset;
    std::string_view type;
  };
  // The sv literals keep embedded NUL bytes, where a plain C string conversion would stop. The
  // wasm magic is split in two because in "\x00asm" the 'a' would be read as one more hex digit.
  static constexpr std::array kSigs = {
      Sig{"\x89PNG\r\n\x1a\n"sv, 0, "image/png"sv},
      Sig{"\xFF\xD8\xFF"sv, 0, "image/jpeg"sv},
      Sig{"GIF87a"sv, 0, "image/gif"sv},
      Sig{"GIF89a"sv, 0, "image/gif"sv},
      Sig{"BM"sv, 0, "image/bmp"sv},
      Sig{"\x00\x00\x01\x00"sv, 0, "image/x-icon"sv},
      Sig{"wOFF"sv, 0, "application/font-woff"sv},
      Sig{"wOF2"sv, 0, "application/font-woff"sv},
      Sig{"\x00\x01\x00\x00\x00"sv, 0, "application/font-sfnt"sv},
      Sig{"OTTO\x00"sv, 0, "application/font-sfnt"sv},
      Sig{"%PDF"sv, 0, "application/pdf"sv},
      Sig{"\x1F\x8B\x08"sv, 0, "application/gzip"sv},
      Sig{"PK\x03\x04"sv, 0, "application/zip"sv},
      Sig{"\x00"
          "asm"sv,
          0, "application/wasm"sv},
      Sig{"ftyp"sv, 4, "video/mp4"sv},
      Sig{"OggS"sv, 0, "audio/ogg"sv},
      Sig{"ID3"sv, 0, "audio/mpeg"sv},
  };
  // RIFF is a container shared with other formats, so the name at byte 8 must match as well.
  if (starts_with_bytes(b, "RIFF") && starts_with_bytes(b, "WEBP", 8)) return "image/webp";
  for (const auto& s : kSigs)
    if (starts_with_bytes(b, s.magic, s.offset)) return s.type;
  return std::nullopt;
}

std::string_view content_type_for_extension(std::string_view key) {
  auto slash = key.rfind('/');
  // Only the last path segment is searched: in "/v1.2/LICENSE" the folder's dot does not count as
  // an extension.
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr std::array kTable = {
      Ext{"css", "text/css"},
      Ext{"less", "text/css"},
      Ext{"sass", "text/css"},
      Ext{"styl", "text/css"},
      Ext{"csv", "text/csv"},
      Ext{"html", "text/html"},
      Ext{"ico", "image/vnd.microsoft.icon"},
      Ext{"js", "text/javascript"},
      Ext{"mjs", "text/javascript"},
      Ext{"json", "application/json"},
      Ext{"jsonld", "application/ld+json"},
      Ext{"mp4", "video/mp4"},
      Ext{"rtf", "application/rtf"},
      Ext{"svg", "image/svg+xml"},
      Ext{"txt", "text/plain"},
      Ext{"bin", "application/octet-stream"},
  };
  for (const auto& e : kTable)
    if (e.ext == ext) return e.type;
  return "text/html";
}

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // With <=, a policy ending in ';' gets one last empty piece, for which substr at size() is still
  // valid. Pieces without a name are dropped below.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    std::string_view piece = policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    Directive d;
    std::size_t i = 0;
    while (i < piece.size()) {
      while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t' || piece[i] == '\n' || piece[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < piece.size() && !(piece[j] == ' ' || piece[j] == '\t' || piece[j] == '\n' || piece[j] == '\r')) ++j;
      if (j > i) {
        if (d.name.empty())
          d.name = std::string(piece.substr(i, j - i));
        else
          d.sources.emplace_back(piece.substr(i, j - i));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> replace_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> nonces;
  // Seeded on a thread's first call, so concurrent lookups need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (std::size_t pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos)) {
    std::string n = std::to_string(rng());
    text.replace(pos, placeholder.size(), n);
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

}  // namespace

std::string served_csp(std::string_view configured_csp, std::span<const CspHash> hashes, std::string& page_text) {
  auto directives = parse_policy(configured_csp);
  // Handles one kind of source. A directive is touched only when the page held a placeholder or
  // the list holds a hash of that kind; otherwise its configured sources stand.
  const auto apply = [&](std::string_view name, CspKind kind, std::string_view placeholder) {
    auto nonces = replace_nonces(page_text, placeholder);
    std::vector<std::string_view> list;
    for (const auto& h : hashes)
      if (h.kind == kind) list.push_back(h.value);
    if (nonces.empty() && list.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
    // A missing directive is appended: "default-src 'none'" and one script placeholder give an
    // extra "script-src 'self' 'nonce-…'". The iterator is taken again because push_back may
    // reallocate.
    if (it == directives.end()) {
      directives.push_back(Directive{std::string(name), {}});
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.emplace_back("'self'");
    for (const auto& n : nonces) it->sources.push_back(fmt::format("'nonce-{}'", n));
    for (auto h : list) it->sources.emplace_back(h);
  };
  apply("script-src", CspKind::Script, kScriptNoncePlaceholder);
  apply("style-src", CspKind::Style, kStyleNoncePlaceholder);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

Result<AssetResponse> lookup_asset(const AssetSet& set, std::string_view request, std::string_view configured_csp) {
  std::string path = asset_request_path(request);
  // In order of preference: "/hosts/42" tries "/hosts/42", "/hosts/42.html",
  // "/hosts/42/index.html", then "/index.html", which lets the page's own routes load the page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (!set.contains(key)) continue;
    auto body = set.read(key);
    // A key that exists but does not decompress ends the lookup with an error; later candidates
    // are not tried.
    if (!body) return failf("asset {} could not be decompressed", key);
    AssetResponse r;
    r.key = key;
    std::string_view type;
    // An SVG skips the signatures and takes its type from the extension.
    if (!key.ends_with(".svg")) {
      auto sniffed = sniff_content_type(*body);
      if (sniffed && *sniffed != "text/plain") type = *sniffed;
    }
    if (type.empty()) type = content_type_for_extension(key);
    r.content_type = std::string(type);
    if (key.ends_with(".html") && !configured_csp.empty()) {
      std::string text = utf8::from_lossy(*body);
      auto hashes = set.hashes_for(key);
      // served_csp edits text in place, so the body may be moved out only after this call.
      r.csp = served_csp(configured_csp, hashes, text);
      r.body = std::move(text);
    } else {
      r.body = std::move(*body);
    }
    return r;
  }
  return failf("Asset `{}` not found; fallback to index.html not found either", path);
}

}  // namespace kt
