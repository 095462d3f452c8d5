#pragma once

// Deep links: URLs of the application's own schemes that the desktop hands to it, either on the
// command line of the process it starts or through a later process (see SingleInstance).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/url/url.hpp"

namespace quorvin::shell {

// The link in a later process's command line: exactly one argument after the program name,
// which parses as a URL of one of `schemes` (compared without regard to ASCII case). The link
// is handed on as parsed, so that no one downstream parses it again. Any other argument list
// gives nothing.
std::optional<url::Url> deep_link_from_second_instance(std::span<const std::string> argv,
                                                       std::span<const std::string> schemes);

// The links a process was started with: every argument after the program name that parses as
// a URL of one of `schemes`, in order, as parsed.
std::vector<url::Url> deep_links_from_command_line(std::span<const std::string> argv,
                                                   std::span<const std::string> schemes);

// Receives the links opened while the application runs.
using OpenUrlHandler = std::function<void(const std::vector<url::Url>& links)>;

// The deep-link service's state: the current links and the open-URL handlers. Copies share one
// state. Handlers are called on the thread that delivers the links (the main thread for links
// from later processes), never while the state's lock is held, so a handler may use the state.
class DeepLinks {
 public:
  // The links the application was started with (empty: none), or why they could not be read.
  using CurrentLinks = std::expected<std::vector<url::Url>, std::string>;

  DeepLinks(std::vector<std::string> schemes, CurrentLinks current);

  CurrentLinks current_links() const;
  void on_open_url(OpenUrlHandler handler);
  // A later process's command line: a single deep link in it becomes the current link and is
  // raised as one open-URL event; any other command line raises nothing.
  void handle_second_instance(std::span<const std::string> argv);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvin::shell
