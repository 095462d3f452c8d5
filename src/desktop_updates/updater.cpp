#include "desktop_updates/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/semver/semver.hpp"
#include "config/config.hpp"
#include "desktop_updates/manifest.hpp"
#include "desktop_updates/rules.hpp"
#include "desktop_updates/starts_during_install.hpp"
#include "shell/foundation/fault.hpp"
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

// What ended a check without an update staged.
enum class CheckError {
  Manifest,  // no manifest: the request failed, or its answer is none
  Offer,     // the manifest offers nothing this build may take
  Download,  // the artefact did not arrive verified
};
using CheckFault = shell::Fault<CheckError>;

std::unexpected<CheckFault> fail(CheckError code, std::string message, std::string cause = {}) {
  return std::unexpected(CheckFault{code, std::move(message), std::move(cause)});
}

std::expected<std::optional<Offer>, CheckFault> fetch_offer(const Updater& updater,
                                                            const shell::CancelToken& cancel) {
  shell::HttpOptions options;
  options.total_timeout = updater.settings.check_timeout;
  options.max_body_bytes = kMaxManifestBytes;
  options.user_agent = "quorvin-updater/" + std::string(config::kVersion);
  options.headers = {{"accept", "application/json"}};
  options.extra_ca_file = updater.extra_ca_file;
  auto response = shell::http_get(updater.settings.manifest_url, options, cancel);
  if (!response) {
    return fail(CheckError::Manifest, "the manifest request failed",
                http_failure_text(response.error()));
  }
  if (response->status == 204) return std::optional<Offer>();
  if (response->status < 200 || response->status > 299) {
    return fail(CheckError::Manifest,
                "the manifest request answered " + std::to_string(response->status));
  }
  const auto& body = response->body;
  auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (document.is_discarded()) return fail(CheckError::Manifest, "the manifest is not JSON");
  auto manifest = parse_manifest(document);
  if (!manifest) return fail(CheckError::Manifest, "the manifest was refused", manifest.error());
  const auto keys = platform_keys(QUORVIN_PROCESSOR, kInstaller);
  auto offered = offer(*manifest, updater.running, updater.allow_downgrades, keys);
  if (!offered) return fail(CheckError::Offer, "the manifest's offer was refused", offered.error());
  return std::move(*offered);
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

std::expected<bool, CheckFault> check(const Updater& updater, const shell::CancelToken& cancel) {
  auto offered = fetch_offer(updater, cancel);
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (!*offered) return false;
  // A failed check like any other: the publisher learns of it from the update line.
  if (!allows_artifact((*offered)->url)) {
    return fail(CheckError::Offer, "the artefact address is not under the download path");
  }
  UpdateRecord record{(*offered)->version, (*offered)->url, (*offered)->signature, updater.pubkey,
                      updater.image};
  auto file = download_verified(record, updater.settings, updater.extra_ca_file, cancel);
  if (!file) {
    return fail(CheckError::Download, std::move(file.error().message),
                std::move(file.error().cause));
  }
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
    if (!staged) {
      say(kUpdateUnavailable);
      shell::log_cause("update check", staged.error());
    }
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

}  // namespace quorvin::desktop_updates
