/*
 * Builds JavaScript source text that defines the two window globals. Each public function writes
 * an object literal, and define_global wraps it in the guard and the property definition.
 */
#include "app/page_globals.hpp"

#include <nlohmann/json.hpp>

namespace quorvin {
namespace {

std::string_view literal(bool value) {
  return value ? "true" : "false";
}

// Both globals are read-only properties of the top-level window only: the guard keeps them out of
// nested frames even if the script were injected there.
std::string define_global(std::string_view name, const std::string& value_line) {
  std::string script = "if (window.top === window) {\n";
  script += "          Object.defineProperty(window, '";
  script += name;
  // With value alone the property is neither writable nor configurable, so running the script
  // twice in one window throws a TypeError.
  script += "', {\n";
  script += "            value: " + value_line + ",\n";
  script += "          });\n";
  script += "        }";
  return script;
}

}  // namespace

std::string native_features_script(std::string_view platform, std::string_view version, bool oauth,
                                   bool push, bool desktop_notifications) {
  // The property being read-only does not protect the object's fields; the freeze does. Platform
  // and version go between single quotes unescaped, so they must hold no quote, backslash or line
  // break.
  std::string value = "Object.freeze({ platform: '";
  value += platform;
  value += "', version: '";
  value += version;
  value += "', oauth: ";
  value += literal(oauth);
  value += ", push: ";
  value += literal(push);
  value += ", desktopNotifications: ";
  value += literal(desktop_notifications);
  value += " })";
  return define_global("__QUORVIN_VARNOK_NATIVE__", value);
}

std::string startup_global_script(std::string_view dashboard, std::string_view catalog) {
  std::string value = "{ dashboard: ";
  // dump adds the quotes and escapes: a"b becomes "a\"b".
  value += nlohmann::json(std::string(dashboard)).dump();
  value += ", catalog: ";
  value += catalog;
  value += ", minimumAndroidWebView: 0 }";
  return define_global("__QUORVIN_STARTUP__", value);
}

}  // namespace quorvin
