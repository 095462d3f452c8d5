#include "desktop_updates/download.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/minisign/minisign.hpp"
#include "desktop_updates/staging_sink.hpp"

namespace quorvin::desktop_updates {
namespace {

// The verified artefact goes to a file without a name in the temporary folder, so that a staged
// update does not sit in memory all day, and the memory is given back as it is written. When
// that folder cannot take it (missing, unwritable, or without room, which is made before the
// first byte so that the write cannot run out of it half-way), it is copied to a file in memory
// instead. A file that failed part-way vanishes as it closes.
std::expected<shell::AnonymousFile, std::string> keep_verified(StagingSink& sink) {
  const auto size = sink.received();
  std::error_code error;
  const auto folder = std::filesystem::temp_directory_path(error);
  if (!error) {
    auto file = shell::AnonymousFile::create_in(folder);
    if (file && file->make_room(size)) {
      if (auto moved = sink.take_body().move_to(file->fd(), static_cast<std::size_t>(size));
          !moved) {
        return std::unexpected(std::string("cannot write the temporary file: ") +
                               std::strerror(moved.error()));
      }
      if (auto rewound = file->rewind(); !rewound) return std::unexpected(rewound.error());
      return file;
    }
  }
  auto memory = shell::AnonymousFile::create();
  if (!memory) return memory;
  if (auto written = memory->write_all(sink.body()); !written) {
    return std::unexpected(written.error());
  }
  if (auto rewound = memory->rewind(); !rewound) return std::unexpected(rewound.error());
  return memory;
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
  StagingSink sink(settings.max_update_bytes);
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
  // A redirect's body is taken as it is: it fails the verification. A legacy signature checks the
  // bytes where they lie.
  const minisign::HashedContent content{
      *digest,
      [&]() -> std::expected<std::span<const unsigned char>, std::string> { return sink.body(); }};
  if (auto verified =
          minisign::verify_artifact(record.pubkey, record.signature, record.version, content);
      !verified) {
    return fail(DownloadError::Signature, "the artefact's signature was refused", verified.error());
  }
  auto kept = keep_verified(sink);
  if (!kept) {
    return fail(DownloadError::Storage, "the verified artefact cannot be kept", kept.error());
  }
  return std::move(*kept);
}

}  // namespace quorvin::desktop_updates
