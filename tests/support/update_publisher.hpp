#pragma once

// A publisher of signed releases for tests of self-updates: a Minisign key made by the real
// program and a folder that the local service serves under /downloads/native-updates/.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/recording_browser.hpp"
#include "support/temporary_folder.hpp"

namespace quorvin::testing {

inline std::string standard_base64(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const auto byte = [&](std::size_t k) {
      return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < text.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class Publisher {
 public:
  // With a key of its own.
  Publisher() {
    root_ = make_temporary_folder("quorvin-updates");
    std::filesystem::create_directories(root_ / "served");
    available_ = std::system(("minisign -G -W -p '" + (root_ / "key.pub").string() + "' -s '" +
                              (root_ / "key.sec").string() + "' >/dev/null 2>&1")
                                 .c_str()) == 0;
  }
  // With the key pair in `key_folder` (minisign.pub and minisign.key), such as the one a build for
  // the local service was made with.
  explicit Publisher(const std::filesystem::path& key_folder) {
    root_ = make_temporary_folder("quorvin-updates");
    std::filesystem::create_directories(root_ / "served");
    std::error_code error;
    std::filesystem::copy_file(key_folder / "minisign.pub", root_ / "key.pub", error);
    if (!error) std::filesystem::copy_file(key_folder / "minisign.key", root_ / "key.sec", error);
    available_ = !error && std::system("minisign -v >/dev/null 2>&1") == 0;
  }
  ~Publisher() { std::filesystem::remove_all(root_); }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  bool available() const { return available_; }
  // A folder of the publisher's own, beside the served one, for images and scratch files.
  std::filesystem::path root() const { return root_; }
  std::filesystem::path served() const { return root_ / "served"; }
  std::string pubkey() const { return standard_base64(read_record(root_ / "key.pub")); }

  // Publishes `bytes` as `name`, signed with the trusted comment "version:<signed>", and a
  // manifest that announces `version` for `platform`. `legacy` signs the bytes themselves
  // (minisign -l) instead of their BLAKE2b hash.
  void publish(const std::string& name, const std::string& bytes, const std::string& version,
               const std::string& signed_version, const std::string& platform,
               bool legacy = false) {
    write_file(served() / name, bytes);
    const std::filesystem::path signature = root_ / (name + ".minisig");
    const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                                (root_ / "key.sec").string() + "' -m '" +
                                (served() / name).string() + "' -x '" + signature.string() +
                                "' -t 'version:" + signed_version + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const nlohmann::json entry = {
        {"url", std::string(config::kServiceOrigin) + "/downloads/native-updates/" + name},
        {"signature", standard_base64(read_record(signature))}};
    write_file(served() / "latest.json", nlohmann::json{{"version", version},
                                                        {"pub_date", "2026-12-18T10:00:00Z"},
                                                        {"platforms", {{platform, entry}}}}
                                             .dump());
  }

 private:
  std::filesystem::path root_;
  bool available_ = false;
};

}  // namespace quorvin::testing
