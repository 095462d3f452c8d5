#include "desktop_updates/updater.hpp"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "base/minisign/minisign.hpp"
#include "base/semver/semver.hpp"
#include "config/config.hpp"
#include "desktop_updates/manifest.hpp"
#include "desktop_updates/rules.hpp"
#include "desktop_updates/starts_during_install.hpp"
#include "shell/net/anonymous_file.hpp"
#include "shell/net/http_client.hpp"
#include "shell/runtime/runtime.hpp"

#ifndef QUORVIN_PROCESSOR
#error "the build passes QUORVIN_PROCESSOR, the processor it builds for"
#endif

namespace quorvin::desktop_updates {
namespace {

// Manifests are small; one that is not is not a manifest.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// The package kind this build is made as: it only runs the updater from an application image.
constexpr std::string_view kInstaller = "appimage";

// What every check of this run works with.
struct Updater {
  UpdaterSettings settings;
  std::string pubkey;
  bool allow_downgrades = false;
  semver::Version running;
  std::string image;
  std::optional<std::string> extra_ca_file;
  shell::WeakAppHandle app;
};

void say(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string failure_text(const shell::HttpFailure& failure) {
  return failure.error == shell::HttpError::TooLarge ? std::string(kTooLarge) : failure.message;
}

std::expected<std::optional<Offer>, std::string> fetch_offer(const Updater& updater,
                                                             const shell::CancelToken& cancel) {
  shell::HttpOptions options;
  options.total_timeout = updater.settings.check_timeout;
  options.max_body_bytes = kMaxManifestBytes;
  options.user_agent = "quorvin-updater/" + std::string(config::kVersion);
  options.headers = {{"accept", "application/json"}};
  options.extra_ca_file = updater.extra_ca_file;
  auto response = shell::http_get(updater.settings.manifest_url, options, &cancel);
  if (!response) return fail(failure_text(response.error()));
  if (response->status == 204) return std::optional<Offer>();
  if (response->status < 200 || response->status > 299) {
    return fail("the manifest request answered " + std::to_string(response->status));
  }
  const auto& body = response->body;
  auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (document.is_discarded()) return fail("the manifest is not JSON");
  auto manifest = parse_manifest(document);
  if (!manifest) return std::unexpected(manifest.error());
  const auto keys = platform_keys(QUORVIN_PROCESSOR, kInstaller);
  return offer(*manifest, updater.running, updater.allow_downgrades, keys);
}

// The body kept in memory (a file without a name in memory) as it arrives, and hashed in curl's
// own callback while each piece is still in the cache: nothing unverified reaches the disk, the
// memory grows piece by piece, never by doubling a buffer, and no piece is copied for a thread
// of its own (BLAKE2b keeps up with the transfer; a hand-off would cost more than it overlaps).
class StagingSink final : public shell::BodySink {
 public:
  explicit StagingSink(shell::AnonymousFile memory) : memory_(std::move(memory)) {}

  bool start() override {
    hash_ = minisign::ContentHash();
    return ftruncate(memory_.fd(), 0) == 0 && memory_.rewind().has_value();
  }
  bool write(std::span<const unsigned char> piece) override {
    hash_.update(piece);
    return memory_.write_all(piece).has_value();
  }
  minisign::ContentHash::Digest digest() { return hash_.finish(); }
  shell::AnonymousFile& memory() { return memory_; }

 private:
  shell::AnonymousFile memory_;
  minisign::ContentHash hash_;
};

// Copies all of `from` into `to` at its current offset.
bool copy_all(int from, int to) {
  struct stat status {};
  if (fstat(from, &status) != 0) return false;
  off_t offset = 0;
  while (offset < status.st_size) {
    const ssize_t sent =
        sendfile(to, from, &offset, static_cast<std::size_t>(status.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
  }
  return true;
}

// The verified artefact moves to a file without a name in the temporary folder, so that a staged
// update does not sit in memory all day; it stays in memory when that folder cannot take it
// (missing, unwritable or full). A file that failed part-way vanishes as it closes.
shell::AnonymousFile keep_verified(shell::AnonymousFile memory) {
  std::error_code error;
  const auto folder = std::filesystem::temp_directory_path(error);
  if (error) return memory;
  auto file = shell::AnonymousFile::create_in(folder);
  if (!file || !copy_all(memory.fd(), file->fd()) || !file->rewind()) return memory;
  return std::move(*file);
}

// The staged file mapped read-only: a legacy signature signs the bytes themselves.
class Mapping {
 public:
  explicit Mapping(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return;
    size_ = static_cast<std::size_t>(status.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return;
    data_ = data;
    ok_ = true;
  }
  ~Mapping() {
    if (data_) munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::expected<std::span<const unsigned char>, std::string> bytes() const {
    if (!ok_) return std::unexpected(std::string("cannot map the staged file"));
    return std::span(static_cast<const unsigned char*>(data_), data_ ? size_ : 0);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

// Parks the verified update for the exit. False when the lock is broken.
bool stage(shell::AppHandle app, UpdateRecord record, shell::AnonymousFile file) {
  auto* staged = app.try_state<StagedUpdate>();
  if (!staged) return false;
  auto state = staged->state().lock();
  if (!state) return false;
  **state = Ready{std::move(record), std::move(file)};
  return true;
}

bool allows_downgrades(const nlohmann::json& section) {
  const auto value = section.find("allowDowngrades");
  return value != section.end() && value->is_boolean() && value->get<bool>();
}

std::expected<bool, std::string> check(const Updater& updater, const shell::CancelToken& cancel) {
  auto offered = fetch_offer(updater, cancel);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return false;
  // A failed check like any other: the publisher learns of it from the update line.
  if (!allows_artifact((*offered)->url)) {
    return std::unexpected("the artefact address is not under the download path");
  }
  UpdateRecord record{(*offered)->version, (*offered)->url, (*offered)->signature, updater.pubkey,
                      updater.image};
  auto file = download_verified(record, updater.settings, updater.extra_ca_file, cancel);
  if (!file) return std::unexpected(file.error());
  auto app = updater.app.lock();
  if (!app) return false;
  return stage(*app, std::move(record), std::move(*file));
}

// Checks at once, then after each interval, counted from the end of a check, until one stages an
// update. Ends when the runtime is cancelled.
void run_update_task(const Updater& updater, const shell::CancelToken& cancel) {
  while (!cancel.cancelled()) {
    auto staged = check(updater, cancel);
    if (cancel.cancelled()) return;
    if (staged && *staged) return;
    if (!staged) say(kUpdateUnavailable);
    if (!cancel.wait_for(updater.settings.check_interval)) return;
  }
}

}  // namespace

void register_updates(shell::AppHandle app, UpdaterSettings settings) {
  const auto section = app.context().config.plugin("updater");
  switch (check_updater_config(section ? &*section : nullptr)) {
    case UpdaterConfig::Off:
      return;
    case UpdaterConfig::Unsafe:
      say(kUnsafeConfiguration);
      return;
    case UpdaterConfig::Enabled:
      break;
  }
  const char* image = std::getenv("APPIMAGE");
  if (!image || !*image) return;

  auto running = semver::parse(app.context().package.version);
  auto runtime = app.runtime();
  if (!running || !runtime) {
    say(kInitializationFailed);
    return;
  }
  if (settings.manifest_url.empty()) {
    settings.manifest_url =
        std::string(config::kServiceOrigin) + "/downloads/native-updates/latest.json";
  }
  Updater updater{std::move(settings),
                  (*section)["pubkey"].get<std::string>(),
                  allows_downgrades(*section),
                  std::move(*running),
                  image,
                  std::nullopt,
                  app.weak()};
  if (const auto& certificate = app.context().test_certificate) {
    updater.extra_ca_file = certificate->pem_file;
  }
  app.manage(StagedUpdate{});
  app.manage(DeferredStarts(image));
  (*runtime)->spawn([updater = std::move(updater)](const shell::CancelToken& cancel) {
    run_update_task(updater, cancel);
  });
}

std::expected<shell::AnonymousFile, std::string> download_verified(
    const UpdateRecord& record, const UpdaterSettings& settings,
    const std::optional<std::string>& extra_ca_file, const shell::CancelToken& cancel) {
  auto memory = shell::AnonymousFile::create();
  if (!memory) return std::unexpected(memory.error());
  StagingSink sink(std::move(*memory));
  shell::HttpOptions options;
  options.total_timeout = settings.download_timeout;
  options.max_body_bytes = settings.max_update_bytes;
  options.extra_ca_file = extra_ca_file;
  options.body_sink = &sink;
  auto response = shell::http_get(record.url, options, &cancel);
  if (!response) return fail(failure_text(response.error()));
  if (response->status >= 400 && response->status <= 599) {
    return fail("the artefact request answered " + std::to_string(response->status));
  }
  // A redirect's body is taken as it is: it fails the verification.
  std::optional<Mapping> mapping;
  const minisign::HashedContent content{
      sink.digest(), [&]() -> std::expected<std::span<const unsigned char>, std::string> {
        if (!mapping) mapping.emplace(sink.memory().fd());
        return mapping->bytes();
      }};
  if (auto verified =
          minisign::verify_artifact(record.pubkey, record.signature, record.version, content);
      !verified) {
    return std::unexpected(verified.error());
  }
  mapping.reset();
  auto kept = keep_verified(std::move(sink.memory()));
  if (auto rewound = kept.rewind(); !rewound) return std::unexpected(rewound.error());
  return kept;
}

}  // namespace quorvin::desktop_updates
