/*
 * Registers a throwaway default browser by writing a desktop entry and a mimeapps.list under the
 * temporary home's XDG folders. The recording variant points that entry at a shell script that
 * logs its arguments, which read_record then loads.
 */
#include "support/recording_browser.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/app_harness.hpp"

namespace quorvin::testing {
namespace fs = std::filesystem;

namespace {

void install_browser(const std::string& entry, const fs::path& program) {
  use_temporary_home();
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / entry)
      << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
      << "Exec=" << program.string() << " %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=" << entry << "\n"
      << "x-scheme-handler/http=" << entry << "\n"
      << "x-scheme-handler/mailto=" << entry << "\n";
  unsetenv("XDG_CURRENT_DESKTOP");  // the plain mimeapps.list decides
}

}  // namespace

fs::path install_recording_browser() {
  // Must run before the getenv below, since building a path from a null pointer is undefined.
  use_temporary_home();
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path record = data / "opened.txt";
  const fs::path script = data / "record-browser";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // anything can run it.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  install_browser("recording-browser.desktop", script);
  return record;
}

void install_missing_browser() {
  use_temporary_home();
  const fs::path data = std::getenv("XDG_DATA_HOME");
  install_browser("missing-browser.desktop", data / "no-such-browser");
}

std::string read_record(const fs::path& record) {
  std::ifstream in(record);
  std::ostringstream text;
  // A missing file inserts nothing and only sets the stream's failbit, so the result is an empty
  // string.
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorvin::testing
