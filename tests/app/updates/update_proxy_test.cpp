// The real program's update check goes through the proxy named in GNOME's settings alone, as its
// web view's requests do: the settings are written through dconf (dconf-service on the test's
// session bus, started on demand as a desktop's bus starts it), the program is started as a
// desktop starts it, with no proxy variable, and a CONNECT proxy on loopback relays the check and
// the download to the local service. The release it stages is installed when it is asked to end.

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "shell/foundation/gobject.hpp"
#include "support/child_process.hpp"
#include "support/local_service.hpp"
#include "support/update_publisher.hpp"

namespace quorvin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kDconfService[] = "/usr/libexec/dconf-service";

// An HTTP proxy that takes CONNECT only and relays the tunnel's bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening =
        listener_ >= 0 &&
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!listening) return;
    port_ = ntohs(address.sin_port);
    server_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ConnectProxy() {
    server_ = {};  // stops and joins the listener, which joins its tunnels
    if (listener_ >= 0) close(listener_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // The head of each request, as it came.
  std::vector<std::string> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(std::stop_token stop) {
    std::vector<std::jthread> tunnels;
    while (!stop.stop_requested()) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      tunnels.emplace_back([this, client](std::stop_token until) {
        tunnel(client, until);
        close(client);
      });
    }
  }

  void tunnel(int client, std::stop_token stop) {
    std::string head;
    char piece[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t got = read(client, piece, sizeof piece);
      if (got <= 0) return;
      head.append(piece, static_cast<std::size_t>(got));
    }
    head.resize(head.find("\r\n\r\n") == std::string::npos ? head.size() : head.find("\r\n\r\n"));
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    // "CONNECT host:port HTTP/1.1"
    const auto target = line.substr(8, line.find(' ', 8) - 8);
    if (!line.starts_with("CONNECT ") || target.rfind(':') == std::string::npos) return;
    const int upstream =
        connect_to(target.substr(0, target.rfind(':')), target.substr(target.rfind(':') + 1));
    if (upstream < 0) return;
    constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (write(client, kEstablished.data(), kEstablished.size()) > 0) relay(client, upstream, stop);
    close(upstream);
  }

  static int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int connected = -1;
    for (addrinfo* at = found; at && connected < 0; at = at->ai_next) {
      const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
      if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
        connected = fd;
      } else if (fd >= 0) {
        close(fd);
      }
    }
    freeaddrinfo(found);
    return connected;
  }

  static void relay(int a, int b, std::stop_token stop) {
    char piece[16384];
    while (!stop.stop_requested()) {
      pollfd ends[] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(ends, 2, 50) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = read(ends[i].fd, piece, sizeof piece);
        if (got <= 0) return;
        if (write(ends[1 - i].fd, piece, static_cast<std::size_t>(got)) != got) return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread server_;
};

// The session bus starts dconf-service when a client first writes, as a desktop's bus does: the
// sandbox's bus reads the test's own service folder again when told to. As a desktop session
// does, the bus hands the services it starts the session's folders: dconf-service writes the
// settings file where the program reads it.
void offer_dconf_service() {
  const char* services = std::getenv("QUORVIN_BUS_SERVICE_DIR");
  ASSERT_TRUE(services) << "needs the sandbox's session bus";
  write_file(fs::path(services) / "ca.desrt.dconf.service",
             std::string("[D-BUS Service]\nName=ca.desrt.dconf\nExec=") + kDconfService + "\n");
  g_autoptr(GError) error = nullptr;
  const shell::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  ASSERT_TRUE(bus) << error->message;
  const auto call = [&](const char* method, GVariant* arguments) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_TRUE(reply) << method << ": " << error->message;
  };
  call("ReloadConfig", nullptr);
  GVariantBuilder folders;
  g_variant_builder_init(&folders, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&folders, "{ss}", "XDG_CONFIG_HOME", g_get_user_config_dir());
  g_variant_builder_add(&folders, "{ss}", "XDG_RUNTIME_DIR", g_get_user_runtime_dir());
  call("UpdateActivationEnvironment", g_variant_new("(a{ss})", &folders));
}

// GNOME's proxy settings, written through dconf as the desktop's settings panel writes them.
void use_gnome_proxy(int port) {
  const shell::GObjectPtr<GSettings> proxy(g_settings_new("org.gnome.system.proxy"));
  const shell::GObjectPtr<GSettings> https(g_settings_new("org.gnome.system.proxy.https"));
  g_settings_set_string(https.get(), "host", "127.0.0.1");
  g_settings_set_int(https.get(), "port", port);
  // The defaults leave localhost, where the local service is, out of the proxy.
  const char* const none[] = {nullptr};
  g_settings_set_strv(proxy.get(), "ignore-hosts", none);
  g_settings_set_string(proxy.get(), "mode", "manual");
  g_settings_sync();
}

// The program as a desktop starts it: the session's environment, GNOME as the desktop, GSettings
// on its default backend (dconf) and no proxy variable.
std::unique_ptr<ChildProcess> start_program(const fs::path& image, const fs::path& temp) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{QUORVIN_EXECUTABLE},
      std::vector<std::string>{"GSETTINGS_BACKEND", "http_proxy", "https_proxy", "all_proxy",
                               "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                               "XDG_CURRENT_DESKTOP=GNOME", "APPIMAGE=" + image.string(),
                               "TMPDIR=" + temp.string()});
}

// Whether process `pid` holds an unnamed file in `folder`: where a verified update waits to be
// installed.
bool holds_unnamed_file_in(pid_t pid, const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    const std::string target = fs::read_symlink(entry.path(), ignored).string();
    if (target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) return true;
  }
  return false;
}

// "host:port" of the service, as a CONNECT names it.
std::string service_authority() {
  std::string authority(config::kServiceOrigin.substr(std::string_view("https://").size()));
  if (authority.find(':') == std::string::npos) authority += ":443";
  return authority;
}

// Which of the proxy's requests were the updater's: libcurl's CONNECT carries Proxy-Connection,
// the web view's (libsoup's) does not; the manifest's request also names the updater.
bool from_curl(const std::string& head) {
  return head.find("\r\nProxy-Connection:") != std::string::npos;
}
bool names_updater(const std::string& head) {
  return head.find("\r\nUser-Agent: quorvin-updater/") != std::string::npos;
}

TEST(UpdateProxy, TheProgramChecksAndDownloadsThroughTheProxyOfGnomesSettingsAsItsWebViewDoes) {
  const fs::path keys = QUORVIN_TEST_UPDATER_KEY_DIR;
  if (keys.empty()) GTEST_SKIP() << "this build has no updater key (minisign was missing)";
  if (!fs::exists(kDconfService)) GTEST_SKIP() << "needs dconf-service (Debian: dconf-service)";
  Publisher publisher(keys);
  ASSERT_TRUE(publisher.available()) << "needs the minisign program (Debian: minisign)";
  // This process writes the settings through dconf too, not the sandbox's memory.
  setenv("GSETTINGS_BACKEND", "dconf", 1);
  ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  ASSERT_NO_FATAL_FAILURE(offer_dconf_service());
  use_gnome_proxy(proxy.port());

  LocalService service({"--status", "503", "--updates", publisher.served().string()});
  const fs::path image = publisher.root() / "Quorvin.AppImage";
  write_file(image, "the old image");
  fs::permissions(image, fs::perms(0751));
  const std::string release =
      "\x7f"
      "ELF the new image";
  publisher.publish("Quorvin-1.3.4.AppImage", release, "1.3.4", "1.3.4", "linux-x86_64-appimage");
  const fs::path temp = publisher.root() / "tmp";
  fs::create_directories(temp);

  const auto program = start_program(image, temp);
  // Verified, the update waits in an unnamed file in the temporary folder; it is staged at once
  // after that, while a signal takes milliseconds to reach the program's main loop.
  EXPECT_TRUE(eventually([&] { return holds_unnamed_file_in(program->pid(), temp); }, 30s))
      << "no update was staged";
  EXPECT_TRUE(eventually([&] { return !std::ranges::all_of(proxy.requests(), from_curl); }))
      << "the web view's requests did not take the proxy";
  program->signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return program->exit_status().has_value(); }));
  EXPECT_EQ(program->exit_status(), 0);
  EXPECT_EQ(read_record(image), release) << "the staged release was not installed";

  const auto requests = proxy.requests();
  for (const auto& head : requests) {
    EXPECT_TRUE(head.starts_with("CONNECT " + service_authority() + " ")) << head;
  }
  // The manifest and the artefact, one exchange each.
  EXPECT_EQ(std::ranges::count_if(requests, from_curl), 2);
  EXPECT_EQ(std::ranges::count_if(requests, names_updater), 1);
}

}  // namespace
}  // namespace quorvin::testing
