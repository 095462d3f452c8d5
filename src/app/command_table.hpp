#pragma once

// Walking the command table (config/commands.hpp) by name, and taking a command's arguments in
// the order it takes them. Reading the page's arguments is pure; the arguments the shell supplies
// (the calling web view, a managed state, the application, the call's responder) are the
// dispatcher's to fill in, so the table can be walked without a window.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/commands.hpp"
#include "shell/core/app.hpp"
#include "shell/core/command.hpp"
#include "shell/core/window.hpp"

namespace quorvin {

using config::CallingApp;
using config::CallingPage;
using config::CallingWebview;
using config::CallResponder;
using config::kCommandNames;
using config::ManagedState;
using config::PageInt32;
using config::PageString;

// Calls `visit(row, arguments...)` for the row of the command named exactly `name`, with its
// arguments in the order the command takes them. Returns false when no command has that name.
template <class Visit>
bool visit_command(std::string_view name, Visit&& visit) {
  bool found = false;
  config::for_each_command([&](auto row) {
    if (found || name != row.name) return;
    found = true;
    std::apply([&](const auto&... arguments) { visit(row, arguments...); }, row.arguments);
  });
  return found;
}

// The "invalid args" text for `key` of `command`.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A page argument from the call's arguments object, or the "invalid args" text saying why not:
// a missing key, a value of another type, a number that is not an integer in the signed 32-bit
// range.
std::expected<std::string, std::string> take_page(const PageString& spec,
                                                  const nlohmann::json& args,
                                                  std::string_view command);
std::expected<std::int32_t, std::string> take_page(const PageInt32& spec,
                                                   const nlohmann::json& args,
                                                   std::string_view command);

// Takes the arguments with `take(spec)` in the order given and calls `handler` with them. The
// first argument that cannot be taken ends the call with its error; the later ones are not
// looked at and the handler does not run.
template <class Take, class Handler, class... Specs>
auto with_arguments(Take&& take, Handler&& handler, const Specs&... specs)
    -> std::expected<std::invoke_result_t<Handler, typename Specs::type...>, std::string> {
  using Result = std::invoke_result_t<Handler, typename Specs::type...>;
  std::tuple<std::optional<typename Specs::type>...> values;
  std::string error;
  const auto take_one = [&](const auto& spec, auto& slot) {
    auto taken = take(spec);
    if (!taken) {
      error = std::move(taken.error());
      return false;
    }
    slot.emplace(std::move(*taken));
    return true;
  };
  const auto specs_tuple = std::tie(specs...);
  const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (take_one(std::get<I>(specs_tuple), std::get<I>(values)) && ...);
  }
  (std::index_sequence_for<Specs...>{});
  if (!complete) return std::unexpected(std::move(error));
  return std::apply(
      [&](auto&... slot) -> std::expected<Result, std::string> {
        if constexpr (std::is_void_v<Result>) {
          handler(std::move(*slot)...);
          return {};
        } else {
          return handler(std::move(*slot)...);
        }
      },
      values);
}

}  // namespace quorvin
