// Two halves. The parsers take the input as it is: as Base64, as a public-key file and as a
// signature file, each checked against the fixed key. Then the input shapes a real signature:
// it chooses the signed bytes, the trusted comment, the announced version and the kind of
// signature, the artefact is signed with a key made from a fixed seed, and one edit chosen by
// the input is made to the key file, the signature file, the bytes or the announced version.
// An unedited artefact must verify, from bytes in memory and from content hashed on its way alike.
// Whenever an edited one still verifies, the key, the signature and the bytes it verified must be
// exactly the ones that were signed, and the announced version must be the signed one.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/minisign/minisign.hpp"
#include "base/semver/semver.hpp"

namespace {

namespace minisign = quorvin::minisign;

void require(bool condition) {
  if (!condition) std::abort();
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes).data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::array<unsigned char, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};

  Signer() {
    require(sodium_init() >= 0);
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(42);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }

  std::string key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    return "untrusted comment: minisign public key\n" + base64(raw) + "\n";
  }

  std::array<unsigned char, 64> sign(std::span<const unsigned char> message) const {
    std::array<unsigned char, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         secret_key.data());
    return signature;
  }

  std::string signature_file(std::string_view bytes, std::string_view trusted_comment,
                             bool prehashed) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    std::span<const unsigned char> signed_bytes = bytes_of(bytes);
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), signed_bytes.data(), signed_bytes.size(),
                         nullptr, 0);
      signed_bytes = digest;
    }
    const auto signature = sign(signed_bytes);
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message += trusted_comment;
    const auto global = sign(bytes_of(global_message));
    return "untrusted comment: signature from minisign secret key\n" + base64(raw) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) +
           "\n";
  }
};

const Signer& signer() {
  static const Signer instance;
  return instance;
}

// Reads the input front to back: length-prefixed parts, then single bytes.
class Reader {
 public:
  explicit Reader(std::string_view input) : rest_(input) {}
  std::string_view part() {
    const std::size_t length = byte() % 64;
    const auto taken = rest_.substr(0, length);
    rest_.remove_prefix(taken.size());
    return taken;
  }
  unsigned char byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

void check_parsers(std::string_view input) {
  if (const auto decoded = minisign::decode_base64(input)) require(base64(*decoded) == input);
  const auto key = minisign::parse_public_key(input);
  if (key) {
    // A parsed key line is the Base64 of "Ed", the id and the key.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key->key_id.data()), 8);
    raw.append(reinterpret_cast<const char*>(key->key.data()), 32);
    require(input.find(base64(raw)) != std::string_view::npos);
  }
  if (const auto signature = minisign::parse_signature(input)) {
    const minisign::PublicKey fixed{signer().key_id, signer().public_key};
    (void)minisign::verify(key ? *key : fixed, *signature, bytes_of(input));
    (void)minisign::check_signed_version(*signature, input);
  }
}

// One edit of one of the four inputs of the check, chosen by the input.
struct Artifact {
  std::string key_file;
  std::string signature_file;
  std::string bytes;
  std::string announced;
};

void edit(Artifact& artifact, Reader& reader) {
  std::string* targets[] = {&artifact.key_file, &artifact.signature_file, &artifact.bytes,
                            &artifact.announced};
  std::string& target = *targets[reader.byte() % 4];
  const std::size_t at =
      target.empty() ? 0 : (reader.byte() * 256u + reader.byte()) % target.size();
  const unsigned char value = reader.byte();
  switch (reader.byte() % 3) {
    case 0:
      if (!target.empty()) target[at] = static_cast<char>(value);
      break;
    case 1:
      target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(value));
      break;
    default:
      if (!target.empty()) target.erase(at, 1);
      break;
  }
}

// Verified as bytes in memory and as content hashed on its way, which must agree.
std::expected<void, std::string> verify(const Artifact& artifact) {
  const std::string key = base64(artifact.key_file);
  const std::string signature = base64(artifact.signature_file);
  const auto bytes = bytes_of(artifact.bytes);
  auto in_memory = minisign::verify_artifact(key, signature, artifact.announced, bytes);
  minisign::ContentHash hash;
  hash.update(bytes.first(bytes.size() / 2));
  hash.update(bytes.subspan(bytes.size() / 2));
  const minisign::HashedContent content{
      hash.finish(),
      [bytes]() -> std::expected<std::span<const unsigned char>, std::string> { return bytes; }};
  const auto hashed = minisign::verify_artifact(key, signature, artifact.announced, content);
  require(hashed.has_value() == in_memory.has_value());
  return in_memory;
}

void check_signed(std::string_view input) {
  Reader reader(input);
  const bool prehashed = (reader.byte() & 1) != 0;
  const std::string version(reader.part());
  const std::string extra(reader.part());
  const std::string bytes(reader.rest());
  // One line of tab-separated parts, where ours is the only one that names a version.
  if (version.find_first_of("\t\r\n") != std::string::npos ||
      extra.find_first_of("\t\r\n") != std::string::npos || extra.starts_with("version:")) {
    return;
  }
  const std::string comment = (extra.size() % 2 == 0) ? "version:" + version + "\t" + extra
                                                      : extra + "\tversion:" + version;
  const Artifact signed_artifact{
      signer().key_file(), signer().signature_file(bytes, comment, prehashed), bytes, version};
  require(verify(signed_artifact).has_value());

  Artifact edited = signed_artifact;
  edit(edited, reader);
  if (!verify(edited)) return;
  const auto key = minisign::parse_public_key(edited.key_file);
  const auto signature = minisign::parse_signature(edited.signature_file);
  require(key && signature);
  require(key->key == signer().public_key && key->key_id == signer().key_id);
  require(edited.bytes == bytes);
  require(signature->trusted_comment == comment && signature->prehashed == prehashed);
  // The announced version may be written differently only where both are semantic versions.
  if (edited.announced != version) {
    const auto strip = quorvin::semver::strip_leading_v;
    const auto announced = quorvin::semver::parse(strip(edited.announced));
    require(announced && announced == quorvin::semver::parse(strip(version)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_parsers(input);
  check_signed(input);
  return 0;
}
