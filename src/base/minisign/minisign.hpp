#pragma once

// Minisign public keys and signatures, and the check that an update artefact carries a valid
// signature of the configured key over its exact bytes and names the announced version.

#include <sodium.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's EVP_MD_CTX, kept out of this header.
struct evp_md_ctx_st;

namespace quorvin::minisign {

// Standard Base64 (A–Z a–z 0–9 + /, "=" padding), strictly: no white space, no missing padding,
// no stray bits in the last character.
std::expected<std::string, std::string> decode_base64(std::string_view standard_base64);

struct PublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 32> key;  // Ed25519
};

// A public-key file ("untrusted comment: ..." line, then the Base64 key line) or the key line
// alone; LF or CRLF, with or without a final line ending.
std::expected<PublicKey, std::string> parse_public_key(std::string_view key_file_text);

struct Signature {
  bool prehashed;  // "ED": signs BLAKE2b-512 of the message; "Ed" (legacy): the message itself
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 64> signature;
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature;  // over signature || trusted comment
};

// A signature file: "untrusted comment: ..." line, signature line, "trusted comment: ..." line,
// global-signature line; LF or CRLF, with or without a final line ending.
std::expected<Signature, std::string> parse_signature(std::string_view sig_file_text);

// The signature and the global signature hold for `message` under `key`.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const unsigned char> message);

// The first TAB-separated part of the trusted comment that begins "version:" names the signed
// version. Without leading 'v's, it and `announced` must be equal semantic versions, build
// metadata included; a signed version that is no semantic version must equal `announced`
// exactly, as written.
std::expected<void, std::string> check_signed_version(const Signature& signature,
                                                      std::string_view announced);

// BLAKE2b-512, the digest pre-hashed signatures sign, computed piece by piece as content arrives.
// Two implementations give the same digest at speeds that depend on the processor: libsodium
// 1.0.18 picks its AVX2 code after sodium_init, which hashes 630 MB/s on AMD Zen against
// 1,150 MB/s for OpenSSL's portable code, and 670 MB/s on Intel Xeon against OpenSSL's 310 MB/s.
// By default the faster one on this machine hashes, timed once per process on a small buffer;
// libsodium's serves where OpenSSL offers no BLAKE2b (a FIPS-only configuration).
class ContentHash {
 public:
  using Digest = std::array<unsigned char, 64>;
  enum class Code { Faster, Openssl, Libsodium };
  explicit ContentHash(Code code = Code::Faster);
  void update(std::span<const unsigned char> piece);
  // The digest of everything so far; the hash starts over after it.
  Digest finish();
  // Forgets everything so far, keeping the implementation chosen.
  void restart();

 private:
  struct OpensslFree {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };

  std::unique_ptr<evp_md_ctx_st, OpensslFree> openssl_;  // null: libsodium's
  crypto_generichash_state sodium_;
};

// The content to verify when it was hashed on its way: a pre-hashed signature is checked against
// `digest`; a legacy one signs the bytes themselves and asks `bytes` for them (only then).
struct HashedContent {
  ContentHash::Digest digest;
  std::function<std::expected<std::span<const unsigned char>, std::string>()> bytes;
};

// The whole check of an update artefact: `pubkey_base64` is Base64 of the public-key file text,
// `signature_base64` Base64 of the signature file text.
std::expected<void, std::string> verify_artifact(std::string_view pubkey_base64,
                                                 std::string_view signature_base64,
                                                 std::string_view announced_version,
                                                 std::span<const unsigned char> bytes);
// The same, for content hashed as it arrived, so the bytes need not be in memory.
std::expected<void, std::string> verify_artifact(std::string_view pubkey_base64,
                                                 std::string_view signature_base64,
                                                 std::string_view announced_version,
                                                 const HashedContent& content);

}  // namespace quorvin::minisign
