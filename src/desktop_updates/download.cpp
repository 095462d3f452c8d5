#include "desktop_updates/download.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/minisign/minisign.hpp"
#include "desktop_updates/staging_sink.hpp"
#include "shell/net/file_copy.hpp"

namespace quorvin::desktop_updates {
namespace {

// The verified artefact moves to a file without a name in the temporary folder, so that a staged
// update does not sit in memory all day; it stays in memory when that folder cannot take it
// (missing, unwritable or full). A file that failed part-way vanishes as it closes.
shell::AnonymousFile keep_verified(shell::AnonymousFile memory, std::uint64_t size) {
  std::error_code error;
  const auto folder = std::filesystem::temp_directory_path(error);
  if (error) return memory;
  auto file = shell::AnonymousFile::create_in(folder);
  if (!file || !shell::copy_file_bytes(memory.fd(), file->fd(), size) || !file->rewind()) {
    return memory;
  }
  return std::move(*file);
}

std::unexpected<DownloadFault> fail(DownloadError code, std::string message, std::string cause) {
  return std::unexpected(DownloadFault{code, std::move(message), std::move(cause)});
}

}  // namespace

std::expected<void, std::string> verify_hashed_file(const UpdateRecord& record,
                                                    const minisign::ContentHash::Digest& digest,
                                                    int fd) {
  std::optional<shell::ReadOnlyMapping> mapping;
  const minisign::HashedContent content{
      digest, [&]() -> std::expected<std::span<const unsigned char>, std::string> {
        auto mapped = shell::ReadOnlyMapping::of(fd);
        if (!mapped) return std::unexpected(mapped.error());
        return mapping.emplace(std::move(*mapped)).bytes();
      }};
  return minisign::verify_artifact(record.pubkey, record.signature, record.version, content);
}

std::string http_failure_text(const shell::HttpFailure& failure) {
  return failure.error == shell::HttpError::TooLarge ? std::string(kTooLarge) : failure.message;
}

std::expected<shell::AnonymousFile, DownloadFault> download_verified(
    const UpdateRecord& record, const UpdaterSettings& settings,
    const std::optional<std::string>& extra_ca_file, const shell::CancelToken& cancel) {
  auto memory = shell::AnonymousFile::create();
  if (!memory) {
    return fail(DownloadError::Storage, "no memory file for the artefact", memory.error());
  }
  StagingSink sink(std::move(*memory));
  shell::HttpOptions options;
  options.total_timeout = settings.download_timeout;
  options.max_body_bytes = settings.max_update_bytes;
  options.extra_ca_file = extra_ca_file;
  options.body_sink = &sink;
  auto response = shell::http_get(record.url, options, cancel);
  if (!response) {
    return fail(DownloadError::Request, "the artefact request failed",
                http_failure_text(response.error()));
  }
  if (response->status >= 400 && response->status <= 599) {
    return fail(DownloadError::Status, "the artefact request was refused",
                "status " + std::to_string(response->status));
  }
  auto digest = sink.finish();
  if (!digest) return fail(DownloadError::Hashing, "the artefact was not hashed", digest.error());
  // A redirect's body is taken as it is: it fails the verification.
  if (auto verified = verify_hashed_file(record, *digest, sink.memory().fd()); !verified) {
    return fail(DownloadError::Signature, "the artefact's signature was refused", verified.error());
  }
  auto kept = keep_verified(std::move(sink.memory()), sink.received());
  if (auto rewound = kept.rewind(); !rewound) {
    return fail(DownloadError::Storage, "the verified artefact cannot be read back",
                rewound.error());
  }
  return kept;
}

}  // namespace quorvin::desktop_updates
