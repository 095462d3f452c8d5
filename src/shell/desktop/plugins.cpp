/*
 * Wraps the desktop services as plugins for the application core. Each factory at the end only
 * stores its settings in a plugin; the work waits for initialize(), which sets the service up and
 * then continues the start, reports it handed over, or returns an error. The plugins don't know
 * each other and meet through states the application manages: a later process's command line
 * reaches the DeepLinks state, and handlers reach notifications through DesktopNotifier.
 */
#include "shell/desktop/plugins.hpp"

#include <utility>

#include "shell/core/app_core.hpp"
#include "shell/desktop/application_bus.hpp"
#include "shell/desktop/deep_link.hpp"
#include "shell/desktop/desktop_notifier.hpp"
#include "shell/desktop/process_arguments.hpp"
#include "shell/desktop/single_instance.hpp"

namespace quorvin::shell {
namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(std::string identifier, SecondInstanceCallback callback)
      : identifier_(std::move(identifier)), callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  std::expected<PluginStart, std::string> initialize(AppHandle app) override {
    // The application owns this plugin: a weak handle keeps the two from owning each other.
    const auto bus = application_session_bus(app);
    // The closure holds its own copy of the callback and no pointer to this plugin. Without a
    // usable bus, claim() is still called, with a null connection.
    auto role = instance_.claim(
        identifier_,
        [weak = app.weak(), callback = callback_](std::vector<std::string> argv, std::string cwd,
                                                  std::string activation_token) {
          // A hand-over that arrives once the application has gone is dropped.
          auto running = weak.lock();
          if (!running) return;
          // Looked up per call: the deep-link service registers after this one.
          if (auto* links = running->try_state<DeepLinks>()) links->handle_second_instance(argv);
          // Must come after the deep links: argv is moved from here. An empty std::function would
          // throw if called.
          if (callback) {
            callback(*running, std::move(argv), std::move(cwd), std::move(activation_token));
          }
        },
        bus ? *bus : nullptr);
    if (!role) return std::unexpected(role.error());
    return *role == InstanceRole::Forwarded ? PluginStart::HandedOver : PluginStart::Continue;
  }

 private:
  std::string identifier_;
  SecondInstanceCallback callback_;
  SingleInstance instance_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  std::string_view name() const override { return "deep-link"; }

  std::expected<PluginStart, std::string> initialize(AppHandle app) override {
    // An unreadable command line is not fatal here: it is reported as the current links.
    auto argv = process_arguments();
    DeepLinks::CurrentLinks current =
        argv ? DeepLinks::CurrentLinks(deep_links_from_command_line(*argv, schemes_))
             : std::unexpected(argv.error());
    // The schemes are copied, since the state matches later command lines against them too.
    app.manage(DeepLinks(schemes_, std::move(current)));
    return PluginStart::Continue;
  }

 private:
  std::vector<std::string> schemes_;
};

class DesktopNotificationPlugin final : public Plugin {
 public:
  explicit DesktopNotificationPlugin(NotificationIdentity identity)
      : identity_(std::move(identity)) {}

  std::string_view name() const override { return "desktop-notification"; }

  std::expected<PluginStart, std::string> initialize(AppHandle app) override {
    // Its calls in flight are cancelled with the application's, first thing at teardown.
    auto service =
        NotificationService::start(application_session_bus(app), identity_,
                                   NotificationService::kReplyTimeout, app.cancellation());
    if (!service) return std::unexpected(service.error());
    service_ = std::move(*service);
    // The notifier keeps a plain pointer, so it is made from the service's final owner. Destroying
    // service_ cancels the token, after which the notifier no longer follows that pointer.
    app.manage(DesktopNotifier(*service_, service_->cancellation()));
    return PluginStart::Continue;
  }

 private:
  NotificationIdentity identity_;
  std::unique_ptr<NotificationService> service_;
};

// Has nothing to set up or hold, since open_with_default_handler is a free function.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::expected<PluginStart, std::string> initialize(AppHandle) override {
    return PluginStart::Continue;
  }
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(std::string identifier,
                                               SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(identifier), std::move(callback));
}

std::unique_ptr<Plugin> deep_link_plugin(std::vector<std::string> schemes) {
  return std::make_unique<DeepLinkPlugin>(std::move(schemes));
}

std::unique_ptr<Plugin> desktop_notification_plugin(NotificationIdentity identity) {
  return std::make_unique<DesktopNotificationPlugin>(std::move(identity));
}

std::unique_ptr<Plugin> opener_plugin() {
  return std::make_unique<OpenerPlugin>();
}

}  // namespace quorvin::shell
