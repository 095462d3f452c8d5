/*
 * Stands in for a shell::Window where a test needs the object but no GTK widget behind it. The
 * label and address are fixed at construction, and the actions report failure without touching any
 * state.
 */
#pragma once

#include <string>
#include <utility>

#include "shell/core/window.hpp"

namespace quorvin::testing {

// A window that is never shown: only its label and address are asked for, which is safe from
// any thread.
class FakeWindow final : public shell::Window {
 public:
  // The address comes first and the label second, so passing one argument changes the address and
  // leaves the label "main".
  explicit FakeWindow(std::string url = "https://app.example/dashboard", std::string label = "main")
      : label_(std::move(label)), url_(std::move(url)) {}
  const std::string& label() const override { return label_; }
  bool show() override { return false; }
  bool set_focus() override { return false; }
  bool activate(std::string_view) override { return false; }
  bool unminimize() override { return false; }
  bool is_focused() const override { return false; }
  bool is_alive() const override { return true; }
  std::string url() const override { return url_; }
  bool navigate(std::string_view) override { return false; }
  bool eval(std::string_view) override { return false; }
  // The callback is dropped without being called, so code that waits for a script's result would
  // wait in vain.
  void eval_with_result(std::string_view,
                        std::function<void(nlohmann::json, std::string)>) override {}
  void call_async_function(std::string_view,
                           std::function<void(nlohmann::json, std::string)>) override {}
  bool close() override { return false; }
  shell::CancelToken cancellation() const override { return {}; }
  // Both native handles are null, so a caller has to check them before handing them to GTK or
  // WebKit.
  GtkWidget* gtk_window() const override { return nullptr; }
  WebKitWebView* web_view() const override { return nullptr; }

 private:
  std::string label_;
  std::string url_;
};

}  // namespace quorvin::testing
