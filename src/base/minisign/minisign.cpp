/*
 * Checks Minisign signatures over update content and computes the BLAKE2b-512 digest that
 * pre-hashed signatures sign. Key and signature are decoded from Base64 and parsed, the content
 * signature is verified, then the global signature that covers the trusted comment, and only after
 * that is the version read from the comment. Content comes either whole or as a digest made while
 * it arrived. Both libraries are loaded on first use and shared by the whole process. Parsing and
 * checking report failure as an error string, while a hashing failure is thrown.
 */
#include "base/minisign/minisign.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/loader/shared_library.hpp"
#include "base/semver/semver.hpp"

namespace quorvin::minisign {
namespace {

// The space at the end belongs to the prefix: a comment line that has lost it is refused, and the
// trusted comment's text starts right after it.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionPrefix = "version:";

using Error = std::unexpected<std::string>;

// libsodium and OpenSSL's libcrypto are opened with the first check or hash: only an update
// needs them, and linked they cost every start 1.6 MiB of resident memory (libcrypto's 1.45 MiB
// most of it). The functions called, each with its header's type:
// clang-format off
#define QUORVIN_SODIUM_FUNCTIONS(X) \
  X(sodium_init) X(sodium_base642bin) X(crypto_generichash_init) X(crypto_generichash_update) \
  X(crypto_generichash_final) X(crypto_sign_verify_detached)
#define QUORVIN_CRYPTO_FUNCTIONS(X) \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) \
  X(EVP_DigestFinal_ex) X(EVP_blake2b512)
// clang-format on

struct Sodium {
  QUORVIN_SODIUM_FUNCTIONS(QUORVIN_LIBRARY_MEMBER)
};
struct Crypto {
  QUORVIN_CRYPTO_FUNCTIONS(QUORVIN_LIBRARY_MEMBER)
};

// Null when libsodium is missing or cannot be initialised; sodium_init runs before any other
// call of it.
const Sodium* sodium() {
  // The static is initialised once, also when threads race to the first call. A failed load is
  // kept as well, so later calls return null without trying again.
  static const auto loaded =
      base::load_library<Sodium>("libsodium.so.23", [](void* library, Sodium& functions) {
        bool complete = true;
        // Every name is looked up even after one is missing. The && below then keeps sodium_init
        // from being called through a null pointer; it returns 0 or, when already initialised, 1,
        // so only a negative result is a failure.
        QUORVIN_SODIUM_FUNCTIONS(QUORVIN_LIBRARY_LOOKUP)
        return complete && functions.sodium_init() >= 0;
      });
  return loaded ? &*loaded : nullptr;
}

bool sodium_ready() {
  return sodium() != nullptr;
}

// The version this build was compiled against, by its ABI's name.
static_assert(OPENSSL_VERSION_MAJOR == 3);
const Crypto* crypto() {
  // No set-up call follows the lookup, because libcrypto 3 initialises itself when first used.
  static const auto loaded =
      base::load_library<Crypto>("libcrypto.so.3", [](void* library, Crypto& functions) {
        bool complete = true;
        QUORVIN_CRYPTO_FUNCTIONS(QUORVIN_LIBRARY_LOOKUP)
        return complete;
      });
  return loaded ? &*loaded : nullptr;
}

// Lines ending in LF or CRLF; one final line ending is allowed, an empty line elsewhere is kept
// (and then fails whatever expects text there).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The loop stops as soon as nothing is left, so "a\r\nb\n" gives "a" and "b" with no empty line
  // after them, while "a\n\n" gives "a" and "". Empty text gives no lines at all. The views point
  // into `text`, which must outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies the first N bytes without checking the length, so callers must have made sure that
// `bytes` holds at least N.
template <std::size_t N>
std::array<unsigned char, N> take(std::string_view bytes) {
  std::array<unsigned char, N> out;
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// libsodium's decoder takes some bytes above 0x7F for alphabet characters, so the alphabet is
// checked here first; libsodium still checks the padding and the last character's bits.
bool is_base64_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view standard_base64) {
  if (!sodium_ready()) return Error("libsodium could not be initialised");
  if (!is_base64_text(standard_base64)) return Error("not valid standard Base64");
  // Four characters carry three bytes, and the extra 3 cover what the division drops. A key line
  // of 56 characters gets room for 45 bytes and decodes to 42; resize() then cuts the string to
  // the decoded length.
  std::string bytes(standard_base64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No ignore set and no end pointer: any character outside the alphabet fails the whole input.
  if (sodium()->sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                  standard_base64.data(), standard_base64.size(), nullptr, &length,
                                  nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("not valid standard Base64");
  }
  bytes.resize(length);
  return bytes;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view key_file_text) {
  const auto lines = split_lines(key_file_text);
  std::string_view key_line;
  // A single line is taken as the key itself, so a comment line alone fails in the Base64 check,
  // whose alphabet has no space or colon.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return Error("public key: expected a comment line and a key line");
  }
  auto decoded = decode_base64(key_line);
  if (!decoded) return Error("public key: " + decoded.error());
  const std::string_view bytes = *decoded;
  // The layout is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The exact size check
  // is what keeps the takes at offsets 2 and 10 within the data.
  if (bytes.size() != 2 + 8 + 32 || !bytes.starts_with("Ed")) {
    return Error("public key: not an Ed25519 Minisign key");
  }
  return PublicKey{take<8>(bytes.substr(2)), take<32>(bytes.substr(10))};
}

std::expected<Signature, std::string> parse_signature(std::string_view sig_file_text) {
  const auto lines = split_lines(sig_file_text);
  if (lines.size() != 4) return Error("signature: expected four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Error("signature: first line is not an untrusted comment");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Error("signature: third line is not a trusted comment");
  }
  auto signature_bytes = decode_base64(lines[1]);
  if (!signature_bytes) return Error("signature: " + signature_bytes.error());
  const std::string_view bytes = *signature_bytes;
  // Here the parts are 2 + 8 + 64 = 74 bytes. Only the second letter tells the two kinds apart,
  // and `prehashed` is read from it below.
  if (bytes.size() != 2 + 8 + 64 || !(bytes.starts_with("ED") || bytes.starts_with("Ed"))) {
    return Error("signature: not an Ed25519 Minisign signature");
  }
  auto global = decode_base64(lines[3]);
  if (!global) return Error("global signature: " + global.error());
  if (global->size() != 64) return Error("global signature: wrong length");
  // The trusted comment is kept without its prefix and line ending, because the global signature
  // covers only the text between them.
  return Signature{bytes[1] == 'D', take<8>(bytes.substr(2)), take<64>(bytes.substr(10)),
                   std::string(lines[2].substr(kTrustedPrefix.size())), take<64>(*global)};
}

void ContentHash::OpensslFree::operator()(evp_md_ctx_st* context) const noexcept {
  crypto()->EVP_MD_CTX_free(context);
}

namespace {

// Seconds the faster of two runs takes to hash `data` with `code`.
double best_time(ContentHash::Code code, std::span<const unsigned char> data) {
  // Keeping the smaller time means that a single delay, such as a cold cache or a task switch in
  // one run, does not decide the choice.
  double best = 0;
  for (int run = 0; run < 2; ++run) {
    const auto start = std::chrono::steady_clock::now();
    ContentHash hash(code);
    hash.update(data);
    static_cast<void>(hash.finish());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = run == 0 ? seconds : std::min(best, seconds);
  }
  return best;
}

// Whether OpenSSL's BLAKE2b is the faster here: each hashes 256 KiB twice (about 1 ms in all),
// once per process.
bool openssl_is_faster() {
  static const bool faster = [] {
    // With one library missing there is nothing to time. When both are missing the answer is
    // false, and the hash then fails on first use.
    if (crypto() == nullptr) return false;
    if (!sodium_ready()) return true;
    const std::vector<unsigned char> data(256 * 1024, 0x5A);
    // Both codes are named outright, never Faster: a hash built with Faster would come back into
    // this function while its static is still being initialised. A tie goes to libsodium.
    return best_time(ContentHash::Code::Openssl, data) <
           best_time(ContentHash::Code::Libsodium, data);
  }();
  return faster;
}

bool wants_openssl(ContentHash::Code code) {
  switch (code) {
    case ContentHash::Code::Openssl:
      return true;
    case ContentHash::Code::Libsodium:
      return false;
    case ContentHash::Code::Faster:
      // Only Faster reaches the timing; a named implementation returns above without starting it.
      break;
  }
  return openssl_is_faster();
}

}  // namespace

// crypto() is tested first, so without libcrypto nothing is timed and no null pointer is followed.
// If no context can be allocated, `openssl_` is null and restart() sets up libsodium instead.
ContentHash::ContentHash(Code code)
    : openssl_(crypto() && wants_openssl(code) ? crypto()->EVP_MD_CTX_new() : nullptr) {
  // finish() has either library fill the whole Digest, so the 64 bytes of the array must equal
  // libsodium's largest output.
  static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<Digest>);
  restart();
}

void ContentHash::restart() {
  if (openssl_ &&
      crypto()->EVP_DigestInit_ex(openssl_.get(), crypto()->EVP_blake2b512(), nullptr) == 1) {
    return;
  }
  // Initialising can fail although the context exists. Dropping the context moves this object to
  // libsodium for good, since update() and finish() choose by whether `openssl_` is null.
  openssl_.reset();
  // Neither library: update() and finish() fail, so nothing unhashed can verify.
  if (sodium_ready()) {
    // The null key of length 0 asks for the plain, unkeyed hash. The output length goes into
    // BLAKE2b's starting state, so it must be the same 64 here as in finish(); a shorter one would
    // give a different digest, not a prefix.
    sodium()->crypto_generichash_init(&sodium_, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

void ContentHash::update(std::span<const unsigned char> piece) {
  if (openssl_) {
    // Cannot fail once initialised; a digest that misses a piece must never verify.
    if (crypto()->EVP_DigestUpdate(openssl_.get(), piece.data(), piece.size()) != 1) {
      throw std::runtime_error("BLAKE2b failed");
    }
  } else if (sodium_ready()) {
    sodium()->crypto_generichash_update(&sodium_, piece.data(), piece.size());
  } else {
    throw std::runtime_error("no BLAKE2b: neither libcrypto nor libsodium could be loaded");
  }
}

ContentHash::Digest ContentHash::finish() {
  Digest digest;
  unsigned int size = 0;
  if (openssl_) {
    // Unlike libsodium, OpenSSL takes no output size but reports what it wrote, so the size is
    // compared with the array's 64 bytes.
    if (crypto()->EVP_DigestFinal_ex(openssl_.get(), digest.data(), &size) != 1 ||
        size != digest.size()) {
      throw std::runtime_error("BLAKE2b failed");
    }
  } else if (sodium_ready()) {
    sodium()->crypto_generichash_final(&sodium_, digest.data(), digest.size());
  } else {
    throw std::runtime_error("no BLAKE2b: neither libcrypto nor libsodium could be loaded");
  }
  // Finalising uses up the state of either library; without a fresh start the next update() would
  // not begin a new digest.
  restart();
  return digest;
}

namespace {

// The signature over the signed bytes (the digest or the message), then the global signature.
std::expected<void, std::string> verify_signed(const PublicKey& key, const Signature& signature,
                                               std::span<const unsigned char> signed_bytes) {
  // sodium() is followed without a check, so callers must have seen sodium_ready() return true.
  // For a pre-hashed signature `signed_bytes` is the 64-byte digest, handed over like any other
  // message.
  if (sodium()->crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                            signed_bytes.size(), key.key.data()) != 0) {
    return Error("signature does not match the content");
  }

  // The global signature covers the 64 signature bytes followed directly by the comment text:
  // "version:1.2.3" has 13 characters and gives a message of 77 bytes. This ties the comment to
  // this one signature, so a comment signed by the same key for other content does not pass.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  const auto comment = as_bytes(signature.trusted_comment);
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (sodium()->crypto_sign_verify_detached(signature.global_signature.data(),
                                            global_message.data(), global_message.size(),
                                            key.key.data()) != 0) {
    return Error("global signature does not match the trusted comment");
  }
  return {};
}

std::expected<void, std::string> verify_hashed(const PublicKey& key, const Signature& signature,
                                               const HashedContent& content) {
  if (!sodium_ready()) return Error("libsodium could not be initialised");
  // The key id is only a label that gives a clearer error early; the proof is the signature check
  // that follows.
  if (key.key_id != signature.key_id) return Error("signature made with another key");
  if (signature.prehashed) return verify_signed(key, signature, content.digest);
  // Reached only for a legacy signature, where the digest is of no use. The span borrows its
  // memory, so the owner must keep the bytes in place until verify_signed returns.
  auto bytes = content.bytes();
  if (!bytes) return Error(bytes.error());
  return verify_signed(key, signature, *bytes);
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const unsigned char> message) {
  if (!sodium_ready()) return Error("libsodium could not be initialised");
  if (key.key_id != signature.key_id) return Error("signature made with another key");
  if (!signature.prehashed) return verify_signed(key, signature, message);
  // libsodium is known to be loaded at this point, so hashing has at least that to work with. A
  // failure inside OpenSSL still leaves as an exception, not as an error string.
  ContentHash hash;
  hash.update(message);
  return verify_signed(key, signature, hash.finish());
}

// Call this only after the signature has verified: until the global signature holds, the trusted
// comment is merely text that came with the file.
std::expected<void, std::string> check_signed_version(const Signature& signature,
                                                      std::string_view announced) {
  // Unset means that no part begins with the prefix, which differs from a part with nothing after
  // it. For "timestamp:1\tversion:v1.2.3" the first pass skips "timestamp:1" and the second takes
  // "v1.2.3". The search ends at the first match, so a later "version:" part is ignored.
  std::optional<std::string_view> signed_text;
  std::string_view rest = signature.trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    const auto part = rest.substr(0, tab);
    if (part.starts_with(kVersionPrefix)) {
      signed_text = part.substr(kVersionPrefix.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_text) return Error("trusted comment names no version");

  // A signed "v1.2.3" matches an announced "1.2.3", but not "1.2.3+b1". Once the signed text
  // parses, the plain comparison below is out of reach, so an announced version that does not
  // parse is an error.
  if (const auto signed_version = semver::parse(semver::strip_leading_v(*signed_text))) {
    const auto announced_version = semver::parse(semver::strip_leading_v(announced));
    if (announced_version && *announced_version == *signed_version) return {};
  } else if (*signed_text == announced) {
    return {};
  }
  return Error("signed version differs from the announced version");
}

namespace {

// The configured key and the offered signature, both given as Base64 of their file text.
std::expected<std::pair<PublicKey, Signature>, std::string> parse_key_and_signature(
    std::string_view pubkey_base64, std::string_view signature_base64) {
  // There are two layers of Base64: this one yields the file's text, and the parser decodes the
  // key line inside it. The decoder accepts no white space, so even a line ending after the
  // configured value fails.
  const auto key_text = decode_base64(pubkey_base64);
  if (!key_text) return Error("public key: " + key_text.error());
  const auto key = parse_public_key(*key_text);
  // Passed on unchanged, since parse_public_key has already put "public key: " in front; the
  // signature's errors are treated the same way below.
  if (!key) return Error(key.error());
  const auto signature_text = decode_base64(signature_base64);
  if (!signature_text) return Error("signature: " + signature_text.error());
  const auto signature = parse_signature(*signature_text);
  if (!signature) return Error(signature.error());
  return std::pair{*key, *signature};
}

}  // namespace

std::expected<void, std::string> verify_artifact(std::string_view pubkey_base64,
                                                 std::string_view signature_base64,
                                                 std::string_view announced_version,
                                                 std::span<const unsigned char> bytes) {
  const auto parsed = parse_key_and_signature(pubkey_base64, signature_base64);
  if (!parsed) return Error(parsed.error());
  const auto& [key, signature] = *parsed;
  // The version is looked at only after both signatures hold, so the text compared is text the key
  // has signed.
  if (auto verified = verify(key, signature, bytes); !verified) return verified;
  return check_signed_version(signature, announced_version);
}

std::expected<void, std::string> verify_artifact(std::string_view pubkey_base64,
                                                 std::string_view signature_base64,
                                                 std::string_view announced_version,
                                                 const HashedContent& content) {
  const auto parsed = parse_key_and_signature(pubkey_base64, signature_base64);
  if (!parsed) return Error(parsed.error());
  const auto& [key, signature] = *parsed;
  // Same order as the overload above; only the source of the signed bytes differs, so a change to
  // one sequence belongs in both.
  if (auto verified = verify_hashed(key, signature, content); !verified) return verified;
  return check_signed_version(signature, announced_version);
}

}  // namespace quorvin::minisign
