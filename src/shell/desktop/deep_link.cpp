/*
 * Picks the URLs of given schemes out of command-line arguments and hands those from a second
 * instance to registered handlers. Both command-line functions filter through as_deep_link(), but
 * one accepts a single argument and the other scans them all. DeepLinks keeps the latest links and
 * the handlers behind one mutex, which it releases before calling a handler.
 */
#include "shell/desktop/deep_link.hpp"

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/text/utf8.hpp"

namespace quorvin::shell {
namespace {

bool is_scheme_of(std::string_view scheme, std::span<const std::string> schemes) {
  return std::ranges::any_of(schemes, [&](const std::string& candidate) {
    // ASCII case is ignored, so "APP" matches "app". The copy supplies the terminating null that a
    // string_view lacks.
    return g_ascii_strcasecmp(candidate.c_str(), std::string(scheme).c_str()) == 0;
  });
}

// Arguments come from anyone who can start the program: anything that is not UTF-8 or not a
// URL of our schemes is not a deep link.
std::optional<url::Url> as_deep_link(const std::string& argument,
                                     std::span<const std::string> schemes) {
  if (!base::is_valid_utf8(argument)) return std::nullopt;
  auto url = url::parse(argument);
  if (!url || !is_scheme_of(url->scheme(), schemes)) return std::nullopt;
  return url;
}

}  // namespace

std::optional<url::Url> deep_link_from_second_instance(std::span<const std::string> argv,
                                                       std::span<const std::string> schemes) {
  // The program's name and exactly one argument; with more, even a valid link among them is
  // ignored.
  if (argv.size() != 2) return std::nullopt;
  return as_deep_link(argv[1], schemes);
}

std::vector<url::Url> deep_links_from_command_line(std::span<const std::string> argv,
                                                   std::span<const std::string> schemes) {
  std::vector<url::Url> links;
  // Skips the program's name. For an empty argv the offset is 0, since subspan(1) would reach past
  // its end.
  for (const auto& argument : argv.subspan(std::min<std::size_t>(argv.size(), 1))) {
    if (auto link = as_deep_link(argument, schemes)) links.push_back(std::move(*link));
  }
  return links;
}

struct DeepLinks::Shared {
  Shared(std::vector<std::string> deep_link_schemes, CurrentLinks links)
      : schemes(std::move(deep_link_schemes)), current(std::move(links)) {}

  // Never changes after construction, so it is read without the mutex, which guards the two
  // members below.
  const std::vector<std::string> schemes;
  mutable std::mutex mutex;
  CurrentLinks current;
  std::vector<std::shared_ptr<const OpenUrlHandler>> handlers;
};

DeepLinks::DeepLinks(std::vector<std::string> schemes, CurrentLinks current)
    : shared_(std::make_shared<Shared>(std::move(schemes), std::move(current))) {}

DeepLinks::CurrentLinks DeepLinks::current_links() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->current;
}

void DeepLinks::on_open_url(OpenUrlHandler handler) {
  auto shared_handler = std::make_shared<const OpenUrlHandler>(std::move(handler));
  std::lock_guard lock(shared_->mutex);
  shared_->handlers.push_back(std::move(shared_handler));
}

void DeepLinks::handle_second_instance(std::span<const std::string> argv) {
  auto link = deep_link_from_second_instance(argv, shared_->schemes);
  if (!link) return;
  const std::vector<url::Url> links{std::move(*link)};
  std::vector<std::shared_ptr<const OpenUrlHandler>> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    // Replaces the earlier links, and does so before the handlers run, so current_links() called
    // from one returns the new link.
    shared_->current = links;
    handlers = shared_->handlers;
  }
  // Runs on a copy without the lock, so a handler may call on_open_url() without deadlock; one
  // added that way waits for the next link.
  for (const auto& handler : handlers) (*handler)(links);
}

}  // namespace quorvin::shell
