/*
 * Looks up a command's arguments in the page's JSON and turns each into a C++ value or an error
 * text. Both take_page overloads find the value through page_value and then check its JSON type
 * themselves. Nothing is converted from another type, so a string of digits is not taken as a
 * number.
 */
#include "app/command_table.hpp"

#include <limits>

namespace quorvin {
namespace {

using nlohmann::json;

std::expected<const json*, std::string> page_value(const json& args, std::string_view key,
                                                   std::string_view command) {
  // On JSON that is not an object find gives end(), so null or array arguments are reported as a
  // missing key.
  const auto found = args.find(key);
  if (found == args.end()) {
    std::string reason = "command ";
    reason += command;
    reason += " missing required key ";
    reason += key;
    return std::unexpected(invalid_args(key, command, reason));
  }
  // Points into args, so it must not outlive them.
  return &*found;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::expected<std::string, std::string> take_page(const PageString& spec, const json& args,
                                                  std::string_view command) {
  auto value = page_value(args, spec.key, command);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_args(
        spec.key, command, std::string("type must be string, but is ") + (*value)->type_name()));
  }
  return (*value)->get<std::string>();
}

std::expected<std::int32_t, std::string> take_page(const PageInt32& spec, const json& args,
                                                   std::string_view command) {
  auto found = page_value(args, spec.key, command);
  if (!found) return std::unexpected(found.error());
  const json& value = **found;
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected(invalid_args(spec.key, command, reason));
  };
  if (!value.is_number()) {
    return refuse(std::string("type must be number, but is ") + value.type_name());
  }
  // A float is refused even when it is whole: 3 is taken, 3.0 is not.
  if (value.is_number_float()) {
    return refuse("type must be integer, but is floating-point number " + value.dump());
  }
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Unsigned values are compared as unsigned: 18446744073709551615 read as int64 would become -1
  // and pass. 2147483647 is taken, 2147483648 refused.
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
          : value.get<std::int64_t>() >= kMin && value.get<std::int64_t>() <= kMax;
  if (!in_range) {
    return refuse("number " + value.dump() + " is out of the range of a 32-bit signed integer");
  }
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

}  // namespace quorvin
