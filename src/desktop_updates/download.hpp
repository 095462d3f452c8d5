#pragma once

// The update task's download: the artefact is held in the process's own memory, hashed as it
// arrives, and is verified before a byte of it reaches the disk or any file. Needs no display: it
// links the shell's headless part only.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/minisign/minisign.hpp"
#include "desktop_updates/rules.hpp"
#include "desktop_updates/staged_update.hpp"
#include "shell/foundation/fault.hpp"
#include "shell/net/anonymous_file.hpp"
#include "shell/net/http_client.hpp"
#include "shell/runtime/runtime.hpp"

namespace quorvin::desktop_updates {

inline constexpr std::string_view kTooLarge = "Desktop update exceeds size limit";

// The updater's timing and where it looks. The program uses the defaults; tests shorten them.
struct UpdaterSettings {
  std::string manifest_url;  // empty: the service origin's "/downloads/native-updates/latest.json"
  std::chrono::milliseconds check_interval = std::chrono::seconds(900);
  std::chrono::milliseconds check_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds download_timeout = std::chrono::seconds(240);
  std::size_t max_update_bytes = kMaxUpdateBytes;
};

// The text a failed request gives the update line: a body over its limit says so.
std::string http_failure_text(const shell::HttpFailure& failure);

// Checks `record`'s signature over the file `fd` whose BLAKE2b is `digest`; a legacy signature,
// which signs the bytes themselves, maps the file read-only for the check, and only then.
std::expected<void, std::string> verify_hashed_file(const UpdateRecord& record,
                                                    const minisign::ContentHash::Digest& digest,
                                                    int fd);

// Why the artefact did not arrive verified.
enum class DownloadError {
  Storage,    // no file to receive it or to hand it back from
  Request,    // the request failed, or its body was over the limit
  Status,     // the service answered with an error status
  Hashing,    // the bytes received could not be hashed
  Signature,  // the signature does not verify the bytes received
};
using DownloadFault = shell::Fault<DownloadError>;

// Fetches the artefact of `record` and verifies it; then it is written to a file without a name
// in the temporary folder (or to one in memory when that folder cannot take it) and comes back
// positioned at its start. `extra_ca_file` is a PEM certificate trusted besides the system roots
// (the local test service's).
std::expected<shell::AnonymousFile, DownloadFault> download_verified(
    const UpdateRecord& record, const UpdaterSettings& settings,
    const std::optional<std::string>& extra_ca_file, const shell::CancelToken& cancel);

}  // namespace quorvin::desktop_updates
