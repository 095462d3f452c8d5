// Serves arbitrary request paths from an asset table shaped like the embedded one: the startup
// files themselves, Brotli-compressed as the build does, and a few nested and oddly named
// entries. The input is a request path, then after a NUL a content security policy. Every path
// is answered (the table has an index page) by one of the table's entries with the body it was
// made from, the content type of that entry's name and, for HTML pages only, a policy. Each key
// answers for itself, also percent-encoded byte by byte or with a trailing slash. Extending a
// policy keeps every directive, adds every source once, and doing it again changes nothing.
// Without an index page, a path that names nothing finds nothing. Arbitrary bytes given to the
// Brotli decoder fail or decode; they never crash it.

#include <brotli/encode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/policy.hpp"
#include "shell/assets/asset_resolver.hpp"

namespace {

namespace shell = quorvin::shell;

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<unsigned char> compress(std::string_view bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  require(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                &size, out.data()) == BROTLI_TRUE);
  out.resize(size);
  return out;
}

std::string read_startup_file(std::string_view name) {
  std::ifstream in(std::string(QUORVIN_STARTUP_DIR) + "/" + std::string(name), std::ios::binary);
  require(in.good());
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Table {
  std::map<std::string, std::string, std::less<>> bodies;  // key -> uncompressed bytes
  std::vector<std::vector<unsigned char>> blobs;
  std::vector<shell::AssetEntry> all;
  std::vector<shell::AssetEntry> all_but_index;
  shell::AssetTable with_index;
  shell::AssetTable without_index;

  Table() {
    for (const char* name : {"index.html", "startup.js", "startup.css", "quor.svg"}) {
      bodies["/" + std::string(name)] = read_startup_file(name);
    }
    bodies["/guide.html"] = "<p>guide</p>";
    bodies["/docs/index.html"] = "<p>docs</p>";
    bodies["/docs/a b.TXT"] = "spaced";
    bodies["/\xc3\xbc.json"] = "{}";
    bodies["/%41.css"] = "a literal percent sign";
    blobs.reserve(bodies.size());
    for (const auto& [key, body] : bodies) {
      blobs.push_back(compress(body));
      all.push_back(shell::AssetEntry{key, blobs.back()});
      if (key != "/index.html") all_but_index.push_back(all.back());
    }
    with_index.entries = all;
    with_index.script_hashes = {"'sha256-startup'"};
    with_index.inline_hashes["/index.html"] = {{"'sha256-inline'"}, {"'sha256-style'"}};
    without_index.entries = all_but_index;
  }
};

const Table& table() {
  static const Table instance;
  return instance;
}

bool ends_with_html(std::string_view key) {
  if (key.size() < 5) return false;
  std::string tail(key.substr(key.size() - 5));
  std::ranges::transform(tail, tail.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return tail == ".html";
}

void check_response(std::string_view policy, std::string_view path) {
  const auto& assets = table().with_index;
  const auto resolved = shell::resolve_asset(assets, path);
  require(resolved.has_value() && resolved->entry != nullptr);
  const auto key = resolved->entry->key;
  require(table().bodies.contains(key));
  require(resolved->content_type == shell::content_type_for(key));
  require(resolved->html == ends_with_html(key));
  const auto response = shell::serve_asset(assets, policy, path);
  require(response.has_value());
  require(response->body == table().bodies.find(key)->second);
  require(response->content_security_policy.has_value() == resolved->html);
}

std::string percent_encode_all(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

void check_keys() {
  const auto& assets = table().with_index;
  for (const auto& entry : assets.entries) {
    // Request paths are percent-decoded, so a key with a '%' answers only when encoded.
    const bool literal = entry.key.find('%') == std::string_view::npos;
    for (const std::string& path :
         {std::string(entry.key), std::string(entry.key) + "/", percent_encode_all(entry.key)}) {
      if (!literal && path != percent_encode_all(entry.key)) continue;
      const auto resolved = shell::resolve_asset(assets, path);
      require(resolved && resolved->entry->key == entry.key);
    }
  }
}

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The directives as the policy's reader sees them: ';'-separated, white-space-separated tokens.
Directives directives_of(std::string_view policy) {
  constexpr std::string_view kSpace = " \t\n\r\f";
  Directives out;
  while (!policy.empty()) {
    const auto end = std::min(policy.find(';'), policy.size());
    std::string_view text = policy.substr(0, end);
    policy.remove_prefix(std::min(end + 1, policy.size()));
    std::vector<std::string> tokens;
    while (true) {
      const auto first = text.find_first_not_of(kSpace);
      if (first == std::string_view::npos) break;
      text.remove_prefix(first);
      const auto last = std::min(text.find_first_of(kSpace), text.size());
      tokens.emplace_back(text.substr(0, last));
      text.remove_prefix(last);
    }
    if (tokens.empty()) continue;
    out.emplace_back(tokens.front(), std::vector<std::string>(tokens.begin() + 1, tokens.end()));
  }
  return out;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

const std::vector<std::string>* first_named(const Directives& directives, std::string_view name) {
  for (const auto& [directive, sources] : directives) {
    if (lower(directive) == name) return &sources;
  }
  return nullptr;
}

void check_policy(std::string_view policy) {
  const std::vector<std::string> scripts = {"'sha256-a'", "'sha256-b'", "'sha256-a'"};
  const std::vector<std::string> styles = {"'sha256-c'"};
  const std::string once = shell::extend_policy(policy, scripts, styles);
  require(shell::extend_policy(once, scripts, styles) == once);
  require(shell::extend_policy(once, {}, {}) == once);
  const auto before = directives_of(policy);
  const auto after = directives_of(once);
  for (const auto& [name, sources] : before) {
    require(std::ranges::any_of(after, [&](const auto& d) { return d.first == name; }));
  }
  for (const auto& [name, added] :
       {std::pair{"script-src", scripts}, std::pair{"style-src", styles}}) {
    const auto* sources = first_named(after, name);
    require(sources != nullptr);
    for (const auto& source : added) require(std::ranges::count(*sources, source) >= 1);
    require(
        std::ranges::none_of(*sources, [](const std::string& s) { return lower(s) == "'none'"; }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool keys_checked = (check_keys(), true);
  (void)keys_checked;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view path = input.substr(0, nul);
  const std::string_view policy =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  static const std::string production = quorvin::config::compose_policy(
      "https://app.quorvin.cz", quorvin::config::PolicyKind::Production);
  check_response(policy.empty() ? std::string_view(production) : policy, path);
  if (!policy.empty()) check_policy(policy);

  // Without an index page only a name of the table, or its .html or /index.html, is found.
  if (const auto found = shell::resolve_asset(table().without_index, path)) {
    require(found->entry->key != "/index.html");
  }

  const auto decoded =
      shell::brotli_decompress(std::span(reinterpret_cast<const unsigned char*>(data), size));
  if (decoded) {
    const auto again = shell::brotli_decompress(compress(*decoded));
    require(again && *again == *decoded);
  }
  return 0;
}
