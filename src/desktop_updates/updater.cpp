#include "desktop_updates/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/minisign/minisign.hpp"
#include "base/semver/semver.hpp"
#include "config/config.hpp"
#include "desktop_updates/manifest.hpp"
#include "desktop_updates/rules.hpp"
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
  shell::Runtime* runtime = nullptr;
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

// The artefact, verified, in a file without a name. Nothing unverified reaches the disk.
std::expected<shell::AnonymousFile, std::string> download(const Updater& updater,
                                                          const UpdateRecord& record,
                                                          const shell::CancelToken& cancel) {
  shell::HttpOptions options;
  options.total_timeout = updater.settings.download_timeout;
  options.max_body_bytes = kMaxUpdateBytes;
  options.extra_ca_file = updater.extra_ca_file;
  auto response = shell::http_get(record.url, options, &cancel);
  if (!response) return fail(failure_text(response.error()));
  if (response->status >= 400 && response->status <= 599) {
    return fail("the artefact request answered " + std::to_string(response->status));
  }
  // A redirect's body is taken as it is: it fails the verification.
  auto verified_file =
      [record,
       body = std::move(response->body)]() -> std::expected<shell::AnonymousFile, std::string> {
    if (auto verified =
            minisign::verify_artifact(record.pubkey, record.signature, record.version, body);
        !verified) {
      return std::unexpected(verified.error());
    }
    // Unnamed in the temporary folder, so that a staged update does not sit in memory all day.
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    auto file = error ? shell::AnonymousFile::create() : shell::AnonymousFile::create_in(folder);
    if (!file) file = shell::AnonymousFile::create();
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write_all(body); !written) return std::unexpected(written.error());
    if (auto rewound = file->rewind(); !rewound) return std::unexpected(rewound.error());
    return std::move(*file);
  };
  auto file = updater.runtime->run_blocking(std::move(verified_file), cancel);
  if (!file) return std::unexpected(file.error());
  return std::move(*file);
}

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
  if (!allows_artifact((*offered)->url)) return false;
  UpdateRecord record{(*offered)->version, (*offered)->url, (*offered)->signature, updater.pubkey,
                      updater.image};
  auto file = download(updater, record, cancel);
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
                  app.weak(),
                  *runtime};
  if (const auto& certificate = app.context().test_certificate) {
    updater.extra_ca_file = certificate->pem_file;
  }
  app.manage(StagedUpdate{});
  (*runtime)->spawn([updater = std::move(updater)](const shell::CancelToken& cancel) {
    run_update_task(updater, cancel);
  });
}

}  // namespace quorvin::desktop_updates
