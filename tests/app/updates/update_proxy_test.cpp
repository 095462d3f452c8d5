// The update check goes through the proxy named in GNOME's settings alone, as the web view's
// requests do: no proxy variable is set, and a CONNECT proxy on loopback relays the check and the
// download to the local service. A process of its own: GIO picks its proxy resolver once, for
// the desktop the process starts under.

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_updates/staged_update.hpp"
#include "desktop_updates/updater.hpp"
#include "shell/foundation/gobject.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"
#include "support/update_publisher.hpp"

namespace quorvin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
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

// GNOME's proxy settings, as the desktop's settings panel writes them.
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

TEST(UpdateProxy, ACheckGoesThroughTheProxyOfGnomesSettings) {
  Publisher publisher;
  if (!publisher.available()) GTEST_SKIP() << "needs the minisign program (Debian: minisign)";
  for (const char* variable : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                               "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(variable);
  }
  // Before GIO first picks a resolver: GNOME's is the one for a GNOME session.
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  use_gnome_proxy(proxy.port());

  LocalService service({"--status", "503", "--updates", publisher.served().string()});
  const fs::path image = publisher.served().parent_path() / "Quorvin.AppImage";
  write_file(image, "the old image");
  publisher.publish("Quorvin-1.3.4.AppImage",
                    "\x7f"
                    "ELF and the new image",
                    "1.3.4", "1.3.4", "linux-x86_64");
  setenv("APPIMAGE", image.c_str(), 1);
  bool staged = false;
  run_application(
      [&](shell::AppHandle app) {
        staged = wait_until(
            [&] {
              auto* update = app.try_state<desktop_updates::StagedUpdate>();
              if (!update) return false;
              auto state = update->state().lock();
              return state && std::holds_alternative<desktop_updates::Ready>(**state);
            },
            20s);
      },
      [key = publisher.pubkey()](shell::Context& context) {
        context.config.plugins["updater"]["pubkey"] = key;
      });
  unsetenv("APPIMAGE");
  EXPECT_TRUE(staged) << "the check did not stage the update";
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty()) << "nothing went through the proxy";
  for (const auto& request : requests) {
    EXPECT_TRUE(request.starts_with("CONNECT localhost:")) << request;
  }
}

}  // namespace
}  // namespace quorvin::testing
