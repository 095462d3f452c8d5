/*
 * Turns a request path into a complete answer from the embedded table. serve_asset drives the
 * rest: the path is resolved to an entry, the entry's bytes are decoded, and for HTML the policy
 * is split into directives, extended with hashes and joined again. Nothing is cached, so a
 * compressed entry is decoded anew on each request. Failures travel up as error strings.
 */
#include "shell/assets/asset_resolver.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "base/text/percent_decode.hpp"
#include "base/text/utf8.hpp"

namespace quorvin::shell {
namespace {

constexpr std::string_view kIndex = "index.html";

// Changes A to Z only, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares ignoring ASCII case; `lower` is written in lower case.
bool iequals(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

bool iends_with(std::string_view text, std::string_view lower_suffix) {
  return text.size() >= lower_suffix.size() &&
         iequals(text.substr(text.size() - lower_suffix.size()), lower_suffix);
}

// The asset name of a request path: without one trailing and one leading slash, decoded.
std::string asset_name(std::string_view path) {
  // The trailing slash goes before decoding, so an encoded one survives: "/docs/" becomes "docs",
  // but "/docs%2F" becomes "docs/". The root path "/" becomes empty here and is answered with the
  // index name below.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = base::utf8_lossy(base::percent_decode(path));
  if (name.empty()) return std::string(kIndex);
  if (name.front() == '/') name.erase(0, 1);
  return name;
}

// Serves both as the set that trim strips and as the separators between the tokens of a directive.
constexpr std::string_view kSpace = " \t\n\r\f";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Cuts at any one of the separator characters, trims the parts and drops blank ones, so doubled or
// trailing separators do no harm. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto end = std::min(text.find_first_of(separators), text.size());
    if (auto part = trim(text.substr(0, end)); !part.empty()) parts.push_back(part);
    // Skips the separator too; the last part has none, hence the min.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

// The name is a view into the policy text or into the name given to extend_directive, so a
// Directive must not outlive either. The sources are copies.
struct Directive {
  std::string_view name;
  std::vector<std::string> sources;
};

// Gives the first match, which is also the one browsers honour when a policy repeats a directive.
// The pointer goes stale as soon as the vector grows.
Directive* find_directive(std::vector<Directive>& directives, std::string_view name) {
  auto it =
      std::ranges::find_if(directives, [&](const Directive& d) { return iequals(d.name, name); });
  return it == directives.end() ? nullptr : &*it;
}

// Adds sources to a directive; "'none'" goes, as it would forbid them.
void add_sources(std::vector<std::string>& sources, std::span<const std::string> added) {
  std::erase_if(sources, [](const std::string& s) { return iequals(s, "'none'"); });
  for (const auto& source : added) {
    // Compared exactly, unlike the keywords and names, because the Base64 part of a hash is
    // case-sensitive.
    if (std::ranges::find(sources, source) == sources.end()) sources.push_back(source);
  }
}

void extend_directive(std::vector<Directive>& directives, std::string_view name,
                      std::span<const std::string> added) {
  // With nothing to add the policy stays untouched: no directive is created, and an existing
  // 'none' keeps its effect.
  if (added.empty()) return;
  if (Directive* directive = find_directive(directives, name)) {
    return add_sources(directive->sources, added);
  }
  // A missing directive falls back to default-src: start from its sources to keep them allowed.
  Directive directive{name, {}};
  // For "default-src 'self'" and an added 'sha256-x', script-src becomes "'self' 'sha256-x'". The
  // sources are copied before push_back, which may move the vector's elements and leave `fallback`
  // dangling.
  if (const Directive* fallback = find_directive(directives, "default-src")) {
    directive.sources = fallback->sources;
  }
  add_sources(directive.sources, added);
  directives.push_back(std::move(directive));
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::string_view content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Each extension starts with its only dot, so none is the ending of another and the order of the
  // table does not matter.
  for (const auto& [extension, type] : kTypes) {
    if (iends_with(name, extension)) return type;
  }
  // The asset scheme sends "nosniff", so the browser will not guess a better type: a new kind of
  // file needs its own row above.
  return "application/octet-stream";
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& assets,
                                           std::string_view request_path) {
  const std::string name = asset_name(request_path);
  // Tried in this order, so an exact file wins over a page: "pricing" looks for "/pricing",
  // "/pricing.html", "/pricing/index.html" and then "/index.html".
  const std::array<std::string, 4> candidates{"/" + name, "/" + name + ".html",
                                              "/" + name + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (const AssetEntry* entry = assets.find(key)) {
      // Type and HTML flag follow the key that matched, not the request. A missing "/app.js" that
      // falls back to the index page is therefore served as text/html with a policy.
      return ResolvedAsset{entry, content_type_for(key), iends_with(key, ".html")};
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected(std::string("out of memory"));
  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  // Chosen just to enter the loop; the first call replaces it.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<std::uint8_t, 16384> chunk;
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    // The decoder advances next_in and lowers available_in itself, so each round resumes where the
    // last one stopped, with an empty chunk. A round that leaves 9152 of the 16384 bytes free
    // appends 7232.
    result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  // All input is handed over at once, so a decoder asking for more means a truncated stream; that
  // ends the loop and fails here. Bytes left over after a complete stream count as corrupt too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return std::unexpected(std::string("corrupt Brotli data"));
  }
  return out;
}

std::expected<std::string, std::string> asset_bytes(const AssetEntry& entry) {
  if (entry.encoding == AssetEncoding::Identity) {
    return std::string(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
  }
  return brotli_decompress(entry.bytes);
}

std::string extend_policy(std::string_view policy, std::span<const std::string> script_sources,
                          std::span<const std::string> style_sources) {
  std::vector<Directive> directives;
  for (std::string_view text : split(policy, ";")) {
    const auto tokens = split(text, kSpace);
    // Keeps tokens[0] below valid.
    if (tokens.empty()) continue;
    Directive& directive = directives.emplace_back(Directive{tokens[0], {}});
    for (std::size_t i = 1; i < tokens.size(); ++i) directive.sources.emplace_back(tokens[i]);
  }
  extend_directive(directives, "script-src", script_sources);
  extend_directive(directives, "style-src", style_sources);

  std::string out;
  // The text is rebuilt rather than patched, so spacing is normalised: "img-src  *;;font-src
  // 'self';" comes out as "img-src *; font-src 'self'".
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += " " + source;
  }
  return out;
}

std::expected<AssetResponse, std::string> serve_asset(const AssetTable& assets,
                                                      std::string_view policy,
                                                      std::string_view request_path) {
  const auto resolved = resolve_asset(assets, request_path);
  if (!resolved) return std::unexpected(std::string("the asset table has no index page"));
  auto body = asset_bytes(*resolved->entry);
  if (!body) return std::unexpected(std::string(resolved->entry->key) + ": " + body.error());

  AssetResponse response{std::move(*body), std::string(resolved->content_type), std::nullopt};
  if (resolved->html) {
    // A copy, since the page's own hashes are appended to it and the table is shared by all
    // requests.
    std::vector<std::string> scripts = assets.script_hashes;
    std::vector<std::string> styles;
    // Looked up by the entry's key, so "/" and "/index.html" get the same hashes. A page without a
    // record still gets the table-wide script hashes, while its style-src stays as it was.
    if (auto it = assets.inline_hashes.find(resolved->entry->key);
        it != assets.inline_hashes.end()) {
      scripts.insert(scripts.end(), it->second.scripts.begin(), it->second.scripts.end());
      styles = it->second.styles;
    }
    response.content_security_policy = extend_policy(policy, scripts, styles);
  }
  return response;
}

}  // namespace quorvin::shell
