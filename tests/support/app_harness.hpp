#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time/clock.hpp"
#include "shell/core/app.hpp"

namespace quorvin::testing {

using namespace std::chrono_literals;

// Points HOME and the XDG folders at a fresh temporary folder (once per process), so the
// application's website data and desktop settings stay out of the developer's own.
void use_temporary_home();

// Builds the application exactly as the program does and runs its event loop; `body` runs on
// the main thread once the set-up step has opened the main window and it shows its first page.
// The loop ends when `body` returns. `adjust` may change the context first (for a test that needs,
// say, another policy); `clock`, when given, measures the age of stored records. Returns the
// application's exit code.
int run_application(const std::function<void(shell::AppHandle)>& body,
                    const std::function<void(shell::Context&)>& adjust = {},
                    base::Clock clock = {});

// Waits until the window has left its initial empty document for a page of its own (or 15
// seconds have passed); run_application does so for the main window before the body starts.
void wait_for_first_page(shell::Window& window);

// Spins the main loop until `done` holds or `timeout` passes; returns whether it holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// Evaluates `script` in the window's top-level frame and returns its value as JSON (null for
// undefined); an exception becomes {"error": message}. Spins the main loop meanwhile.
nlohmann::json evaluate(shell::Window& window, const std::string& script,
                        std::chrono::milliseconds timeout = 10s);

// Evaluates an async function body (may use await) and returns what it returns.
nlohmann::json evaluate_async(shell::Window& window, const std::string& body,
                              std::chrono::milliseconds timeout = 15s);

// Calls a command through the page's bridge: {"value": …} when it resolves, {"error": text} when
// it rejects.
nlohmann::json invoke_command(shell::Window& window, const std::string& command,
                              const nlohmann::json& args);

// Navigates the window to `url` and waits until it is shown; the listener counts each dispatch
// of the DOM event `event` on the page in `window.<counter>`.
bool open_counting_events(shell::Window& window, const std::string& url, const std::string& event,
                          const std::string& counter);

// Waits until the window shows the document at `url`, loaded completely.
bool wait_for_url(shell::Window& window, const std::string& url,
                  std::chrono::milliseconds timeout = 15s);

// Spins the main loop for `duration` (to show that something does not happen).
void settle(std::chrono::milliseconds duration);

std::string service_origin();
// The local service under another name is another origin ("https://127.0.0.1:<port>"): the web
// view accepts its certificate there too, so it can play a hostile origin.
std::string second_origin(shell::AppHandle app);
std::string startup_url();

}  // namespace quorvin::testing
