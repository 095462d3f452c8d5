/*
 * Takes a page's message through parsing, the permission check and the dispatcher, and encodes
 * results for the way back. The send function moves into a Responder early on, and each refusal
 * here goes out through it.
 */
#include "shell/core/route.hpp"

#include <algorithm>

#include "shell/ipc/page_json.hpp"

namespace quorvin::shell {

void route_message(std::string_view message, const AccessControl& access,
                   const CommandDispatcher& dispatcher, CallSite site, Responder::Send send) {
  auto parsed = read_page_json(message);
  const auto command = parsed.is_object() ? parsed.find("command") : parsed.end();
  // Counts the members that are allowed; any other makes the object larger than that. {"command":
  // "x", "id": 1} has 1 known member out of 2 and is refused.
  const std::size_t known = parsed.is_object() ? parsed.count("command") + parsed.count("args") : 0;
  if (command == parsed.end() || !command->is_string() || known != parsed.size()) {
    Responder("", std::move(send)).reject(std::string(kMalformedCall));
    return;
  }
  std::string name = command->get<std::string>();
  Responder responder(name, std::move(send));

  std::optional<url::Url> page = url::parse(site.caller.url);
  // An address that does not parse reaches the check as an empty optional. The arguments are not
  // touched until the call is admitted.
  if (auto admitted = access.check(name, site.caller, page); !admitted) {
    responder.reject(std::move(admitted.error()));
    return;
  }

  nlohmann::json args = nlohmann::json::object();
  if (auto given = parsed.find("args"); given != parsed.end() && given->is_object()) {
    args = std::move(*given);
  }
  CommandCall call{name,
                   std::move(args),
                   std::move(site.app),
                   std::move(site.window),
                   std::string(site.caller.webview),
                   std::move(responder),
                   std::move(page)};
  const bool handled = dispatcher && dispatcher(call);
  // The responder now lives in the call, the local one having been moved from. A dispatcher that
  // returns false must therefore not have answered.
  if (!handled) call.responder.reject(not_found(name));
}

std::string encode_answer(const CommandResult& result) {
  // Texts made by commands are not checked for UTF-8 elsewhere: replace what is not.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (result) return result->dump(-1, ' ', false, kReplace);
  const std::string& error = result.error();
  // Error texts are nearly always printable ASCII, which JSON takes as it is.
  if (std::ranges::all_of(error,
                          [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; })) {
    // Same text as the JSON path below would give: no access becomes !"no access". Quotes and
    // backslashes would need escaping, so they take that path.
    std::string answer = "!\"";
    answer += error;
    answer += '"';
    return answer;
  }
  std::string answer = "!";
  answer += nlohmann::json(error).dump(-1, ' ', false, kReplace);
  return answer;
}

}  // namespace quorvin::shell
