/*
 * Checks the reading and verifying of minisign keys and signatures, the version named in the
 * trusted comment, strict Base64 decoding and hashing in pieces. The fixture has the real minisign
 * program make two key pairs once for the suite, and its tests sign a small artifact afresh, then
 * alter the key, signature, comment or content in memory. Those tests are skipped when the program
 * or its keys are not available. The version, Base64 and hash tests need no external program.
 * verify_artifact() takes the whole key and signature files wrapped in another layer of Base64,
 * which is why the tests encode file texts before they pass them on.
 */
#include "base/minisign/minisign.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvin::minisign {
namespace {

namespace fs = std::filesystem;

// The encoded length from libsodium includes room for a terminating NUL, which must go or it would
// become part of the text.
std::string encode_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// The span only borrows the bytes, so the text behind it must outlive every use of the result.
std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// For the shell: a temporary directory with spaces in its name stays one argument. The path itself
// must hold no single quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Real keys and signatures made by the minisign program: key "a" signs, key "b" is a stranger.
class MinisignProgram : public testing::Test {
 protected:
  // Any failure returns early with `ready_` still false, and SetUp() then skips each test instead
  // of failing it.
  static void SetUpTestSuite() {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) return;
    std::string pattern = (fs::temp_directory_path() / "minisign-test-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's, so it needs the string's own writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ / "artifact", std::ios::binary) << kArtifact;
    for (const char* name : {"a", "b"}) {
      // -W makes a key without a password, so neither this nor the later signing has to ask for
      // one.
      if (!run("minisign -G -W -p " + quoted(dir_ / (std::string(name) + ".pub")) + " -s " +
               quoted(dir_ / (std::string(name) + ".key")))) {
        return;
      }
    }
    ready_ = true;
  }

  static void TearDownTestSuite() {
    // Empty means no directory was made. One left by a key generation that failed halfway is still
    // removed.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the minisign program is needed (apt-get install minisign)";
  }

  static bool run(const std::string& command) {
    // With no input to read, a prompt from the program ends in an error and cannot hang the test.
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
  }

  static std::string public_key(std::string_view name) {
    return read_file(dir_ / (std::string(name) + ".pub"));
  }

  // The signature file text of `kArtifact` by key `name` with `trusted_comment`.
  static std::string sign(std::string_view name, const std::string& trusted_comment,
                          bool legacy = false) {
    const auto out = dir_ / "artifact.minisig";
    // Every call writes to the same path. Removing the old file first makes a failed signing
    // return an empty text, not the signature of an earlier call.
    fs::remove(out);
    const bool signed_ok =
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
            quoted(dir_ / (std::string(name) + ".key")) + " -m " + quoted(dir_ / "artifact") +
            " -x " + quoted(out) + " -t '" + trusted_comment + "'");
    EXPECT_TRUE(signed_ok) << "minisign could not sign";
    return read_file(out);
  }

  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  static constexpr std::string_view kArtifact =
      "\x7f"
      "ELF quorvin 1.3.4 payload\n";
  // Shared by the tests of the suite and set only by SetUpTestSuite(). The tests change copies of
  // the keys and the artifact, never the files, so their order does not matter.
  static inline fs::path dir_;
  static inline bool ready_ = false;
};

TEST_F(MinisignProgram, AcceptsPrehashedAndLegacySignatures) {
  const auto key = encode_base64(public_key("a"));
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    const auto signature_text = sign("a", "version:1.3.4", legacy);
    const auto signature = parse_signature(signature_text);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    // The -l option makes the legacy form, which signs the content itself and not its digest.
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "version:1.3.4");
    const auto result =
        verify_artifact(key, encode_base64(signature_text), "1.3.4", as_bytes(kArtifact));
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// Content hashed piece by piece as it arrived: a pre-hashed signature is checked against the
// digest alone, a legacy one asks for the bytes; a changed byte fails either way.
TEST_F(MinisignProgram, VerifiesContentHashedOnItsWay) {
  const auto key = encode_base64(public_key("a"));
  std::string tampered(kArtifact);
  // Index 6 is the "u" of "quorvin", which becomes "t". The content is cut after 5 bytes, so the
  // change falls into the second piece.
  tampered[6] ^= 0x01;
  for (const bool legacy : {false, true}) {
    for (const std::string_view content : {kArtifact, std::string_view(tampered)}) {
      SCOPED_TRACE(std::string(legacy ? "legacy" : "pre-hashed") +
                   (content == kArtifact ? "" : ", tampered"));
      ContentHash hash;
      hash.update(as_bytes(content.substr(0, 5)));
      hash.update(as_bytes(content.substr(5)));
      int asked = 0;
      // The digest comes first, then a callback that hands out the bytes on demand. Counting its
      // calls shows whether verification was content with the digest.
      const HashedContent hashed{
          hash.finish(), [&]() -> std::expected<std::span<const unsigned char>, std::string> {
            ++asked;
            return as_bytes(content);
          }};
      const auto signature = encode_base64(sign("a", "version:1.3.4", legacy));
      const auto result = verify_artifact(key, signature, "1.3.4", hashed);
      EXPECT_EQ(result.has_value(), content == kArtifact);
      // A legacy signature asks for the bytes once even when they were changed, since only they
      // can show the mismatch.
      EXPECT_EQ(asked, legacy ? 1 : 0);
    }
  }
}

// The "v" is in the signed comment here, and the announced version may carry it or not.
TEST_F(MinisignProgram, SignedVersionWithLeadingV) {
  const auto key = encode_base64(public_key("a"));
  const auto signature = encode_base64(sign("a", "version:v1.3.4"));
  for (const std::string_view announced : {"1.3.4", "v1.3.4"}) {
    SCOPED_TRACE(announced);
    const auto result = verify_artifact(key, signature, announced, as_bytes(kArtifact));
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// Each case breaks one link between key, signature, comment, version and artifact, and leaves the
// others intact.
TEST_F(MinisignProgram, RejectsEveryBrokenLink) {
  const std::string key_a = encode_base64(public_key("a"));
  const std::string key_b = encode_base64(public_key("b"));
  const std::string good = sign("a", "version:1.3.4\tfile:artifact");

  std::string tampered_artifact(kArtifact);
  tampered_artifact[5] ^= 0x01;

  std::string tampered_comment = good;
  // 13 is the length of "file:artifact". Only the last letter changes, so the comment still names
  // version 1.3.4 and the refusal must come from the global signature that covers it.
  tampered_comment.replace(tampered_comment.find("file:artifact"), 13, "file:artifacu");

  // A pre-hashed signature relabelled as legacy: the global signature does not cover the label,
  // so only checking the right message catches it.
  std::string relabelled = good;
  {
    // The second line of the file holds the signature. Its first two bytes name the algorithm:
    // "ED" for pre-hashed, "Ed" for legacy.
    const auto begin = relabelled.find('\n') + 1;
    const auto end = relabelled.find('\n', begin);
    auto line = decode_base64(relabelled.substr(begin, end - begin));
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->substr(0, 2), "ED");
    (*line)[1] = 'd';
    relabelled.replace(begin, end - begin, encode_base64(*line));
  }

  // The right key under another key id: signatures name the key they were made with.
  std::string renamed_key;
  {
    const auto file = public_key("a");
    // A key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. That makes 42 /
    // 3 * 4 = 56 Base64 characters without padding. Index 2 is thus the first byte of the id.
    auto line = decode_base64(file.substr(file.find('\n') + 1, 56));
    ASSERT_TRUE(line.has_value());
    (*line)[2] ^= 0x01;
    renamed_key = encode_base64("untrusted comment: renamed\n" + encode_base64(*line) + "\n");
  }

  struct Case {
    std::string_view name;
    std::string key;
    std::string signature;
    std::string artifact;
  };
  const std::string artifact(kArtifact);
  const Case cases[] = {
      {"tampered byte", key_a, good, tampered_artifact},
      {"empty artefact", key_a, good, ""},
      {"another key", key_b, good, artifact},
      {"another key id", renamed_key, good, artifact},
      {"signed by the other key", key_a, sign("b", "version:1.3.4"), artifact},
      {"another version", key_a, sign("a", "version:1.3.5"), artifact},
      {"build metadata differs", key_a, sign("a", "version:1.3.4+b2"), artifact},
      {"no version part", key_a, sign("a", "timestamp:1700000000\tfile:artifact"), artifact},
      {"tampered trusted comment", key_a, tampered_comment, artifact},
      {"relabelled as legacy", key_a, relabelled, artifact},
      {"garbage key", "not base64!", good, artifact},
      {"key of the wrong kind", encode_base64("untrusted comment: x\nAAAA\n"), good, artifact},
      {"garbage signature", key_a, "", artifact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty signature in the table is sent as "%%%", which is no Base64, so this case fails at
    // decoding.
    const auto signature_base64 = c.signature.empty() ? "%%%" : encode_base64(c.signature);
    EXPECT_FALSE(verify_artifact(c.key, signature_base64, "1.3.4", as_bytes(c.artifact)));
  }
  // The same inputs unbroken are accepted, so the refusals above come from the changes and not
  // from a bad key or signature.
  ASSERT_TRUE(verify_artifact(key_a, encode_base64(good), "1.3.4", as_bytes(kArtifact)));
}

TEST_F(MinisignProgram, ReadsKeyAndSignatureFilesInEveryLayout) {
  const auto key_file = public_key("a");
  const auto key_line = key_file.substr(key_file.find('\n') + 1);
  const auto signature_file = sign("a", "version:1.3.4");
  const auto crlf = [](std::string text) {
    // The insertion moves the newline to at + 1, so the search goes on from at + 2. Starting any
    // earlier would find the same newline again and never end.
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
      text.insert(at, "\r");
    }
    return text;
  };
  const auto without_final_newline = [](std::string text) {
    if (text.ends_with('\n')) text.pop_back();
    return text;
  };
  // The file as minisign wrote it is the reference for the other layouts, which must give the same
  // key and key id. One of them is the bare key line without its comment.
  const auto key = parse_public_key(key_file);
  ASSERT_TRUE(key.has_value()) << key.error();
  for (const auto& text : {key_line, without_final_newline(key_line), crlf(key_file),
                           without_final_newline(key_file)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto parsed = parse_public_key(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->key, key->key);
    EXPECT_EQ(parsed->key_id, key->key_id);
  }
  for (const auto& text : {crlf(signature_file), without_final_newline(signature_file)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto parsed = parse_signature(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->trusted_comment, "version:1.3.4");
    // Verifying as well shows that the signature bytes survived the layout, not just the comment.
    EXPECT_TRUE(verify(*key, *parsed, as_bytes(kArtifact)));
  }
}

TEST_F(MinisignProgram, RefusesMalformedFiles) {
  const auto key_file = public_key("a");
  const auto signature_file = sign("a", "version:1.3.4");
  // Gives one line without its newline, counted from 0: for index 2 the loop steps past two
  // newlines. The cases below are put together from these lines.
  const auto line = [&signature_file](int index) {
    std::size_t begin = 0;
    for (int i = 0; i < index; ++i) begin = signature_file.find('\n', begin) + 1;
    return signature_file.substr(begin, signature_file.find('\n', begin) - begin);
  };
  // The last two keys differ from a good one in one point each: 2 + 39 bytes is one short of 42,
  // and the other has the full length but names the algorithm "ED", which only signatures use.
  const std::string key_cases[] = {
      "",
      key_file + "\n",
      "comment\n" + key_file.substr(key_file.find('\n') + 1),
      key_file + key_file,
      "untrusted comment: x\n" + encode_base64(std::string("Ed") + std::string(39, 'k')),
      "untrusted comment: x\n" + encode_base64(std::string("ED") + std::string(40, 'k')),
  };
  for (const auto& text : key_cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse_public_key(text).has_value());
  }
  // A signature file is exactly four lines. The cases drop one, add blank ones, change either
  // comment's prefix or double the signature. Cutting four characters from the last line leaves
  // valid Base64 that is three bytes short, so the length has to be checked too.
  const std::string signature_cases[] = {
      "",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n",
      signature_file + "\n",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n\n" + line(3),
      "comment: x\n" + line(1) + "\n" + line(2) + "\n" + line(3),
      line(0) + "\n" + line(1) + "\ncomment: version:1.3.4\n" + line(3),
      line(0) + "\n" + line(1) + line(1) + "\n" + line(2) + "\n" + line(3),
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3).substr(4),
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3) + " ",
  };
  for (const auto& text : signature_cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse_signature(text).has_value());
  }
}

// Nothing is signed here: only the trusted comment is filled in, so the result depends on its text
// and the announced version.
TEST(MinisignSignedVersion, FirstVersionPartMustNameTheAnnouncedVersion) {
  struct Case {
    std::string_view comment;
    std::string_view announced;
    bool accepted;
  };
  // Parts are separated by tabs and the first "version:" part decides, so 9.9.9 followed by 1.3.4
  // does not pass for 1.3.4. The name must match exactly, in lower case and without spaces around
  // it. Pre-release and build parts have to agree as well.
  const Case cases[] = {
      {"version:1.3.4", "1.3.4", true},
      {"version:v1.3.4", "1.3.4", true},
      {"version:1.3.4", "vv1.3.4", true},
      {"timestamp:1700000000\tversion:1.3.4\tfile:quorvin.AppImage", "1.3.4", true},
      {"version:1.3.4\tversion:9.9.9", "1.3.4", true},
      {"version:9.9.9\tversion:1.3.4", "1.3.4", false},
      {"version:1.3.4-rc.1", "1.3.4-rc.1", true},
      {"version:1.3.4-rc.1", "1.3.4", false},
      {"version:1.3.4+b2", "1.3.4+b2", true},
      {"version:1.3.4+b2", "1.3.4", false},
      {"version:1.3.4", "1.3.4+b2", false},
      {"version:1.3.5", "1.3.4", false},
      {"version:1.3.4", "not a version", false},
      // A signed version that is no semantic version is compared as written.
      {"version:nightly", "nightly", true},
      {"version:vnightly", "nightly", false},
      {"version: 1.3.4", "1.3.4", false},
      {"version:", "", true},
      {"", "1.3.4", false},
      {"file:quorvin.AppImage", "1.3.4", false},
      {"Version:1.3.4", "1.3.4", false},
      {" version:1.3.4", "1.3.4", false},
      {"xversion:1.3.4", "1.3.4", false},
      {"versions:1.3.4", "1.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.comment)) + " announced " +
                 std::string(c.announced));
    Signature signature{};
    signature.trusted_comment = c.comment;
    EXPECT_EQ(check_signed_version(signature, c.announced).has_value(), c.accepted);
  }
}

TEST(MinisignBase64, DecodesStrictStandardBase64Only) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  // Padding is required and may only end the text, white space is refused, and so is the URL-safe
  // alphabet in "-_8=". "aGl=" differs from "aGk=" only in bits the two decoded bytes do not use:
  // k is 36 (100100) and l is 37 (100101), and the last two bits must be zero.
  const Case cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"+/8=", "\xfb\xff"},
      {"aGk", std::nullopt},
      {"aGk==", std::nullopt},
      {"aGk=\n", std::nullopt},
      {" aGk=", std::nullopt},
      {"aG k=", std::nullopt},
      {"-_8=", std::nullopt},
      {"aGl=", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"%%%", std::nullopt},
      // Bytes outside ASCII are no Base64 characters either, wherever they stand.
      {"R\xa9Q=", std::nullopt},
      {"\xc1Gk=", std::nullopt},
      {"aGk\xbd", std::nullopt},
      {"aG\xeb=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const auto decoded = decode_base64(c.text);
    // Stops here on a mismatch, so the expected bytes are read only where there are some.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(*decoded, *c.bytes);
    }
  }
}

// BLAKE2b-512 as libsodium computes it in one call, whatever the pieces (empty ones, pieces that
// end inside a 128-byte block, one across several), and again after finish() and restart(), with
// each code and with the one found faster here. Also where OpenSSL offers no BLAKE2b (only FIPS
// algorithms asked for), which leaves the hash to libsodium.
TEST(MinisignContentHash, IsBlake2bOfEveryPieceInOrder) {
  std::string content(1000, '\0');
  // The step of 7 makes neighbouring 128-byte blocks differ: byte 0 is 1 and byte 128 is 129. A
  // block lost or swapped with the next one changes the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 1);
  ContentHash::Digest expected;
  crypto_generichash(expected.data(), expected.size(), as_bytes(content).data(), content.size(),
                     nullptr, 0);
  // Neighbouring cuts bound one piece, which gives lengths of 0, 1, 126, 1, 1, 171 and 700 bytes.
  const std::size_t cuts[] = {0, 0, 1, 127, 128, 129, 300, 1000};
  using Code = ContentHash::Code;
  for (const char* properties : {"", "fips=yes"}) {
    SCOPED_TRACE(*properties ? "without OpenSSL's BLAKE2b" : "with OpenSSL's BLAKE2b");
    // Set before the hashes are built, so that each picks its code under these properties.
    ASSERT_EQ(EVP_set_default_properties(nullptr, properties), 1);
    for (const Code code : {Code::Openssl, Code::Libsodium, Code::Faster}) {
      ContentHash hash(code);
      // The second round uses the same object after finish(), so state left over from the first
      // would show in the digest.
      for (int round = 0; round < 2; ++round) {
        if (round == 1) {
          // What came before a restart does not count.
          hash.update(as_bytes(std::string_view("an earlier answer")));
          hash.restart();
        }
        for (std::size_t i = 1; i < std::size(cuts); ++i) {
          hash.update(
              as_bytes(std::string_view(content).substr(cuts[i - 1], cuts[i] - cuts[i - 1])));
        }
        EXPECT_EQ(hash.finish(), expected)
            << "code " << static_cast<int>(code) << ", round " << round;
      }
    }
  }
  // The properties belong to OpenSSL's default context, which the whole process shares. Left at
  // "fips=yes" they would reach the tests that run after this one.
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
}

}  // namespace
}  // namespace quorvin::minisign
