/*
 * Keeps a window's size, maximized state and zoom between runs in a small key file, and does the
 * arithmetic for zoom steps and window sizes. Loading reads a bounded regular file and parses it;
 * whatever cannot be used falls back to defaults instead of failing. Storing formats the same keys
 * and replaces the file, reporting errors as text. Zoom is snapped to a step both when written and
 * when read.
 */
#include "shell/core/saved_window.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

namespace quorvin::shell {
namespace {

constexpr char kGroup[] = "Window";

// Index of the step closest to `level`; on a tie the earlier one wins, because the comparison is
// strict. The clamp relies on kZoomSteps being in ascending order. NaN and infinities count as
// 1.0.
std::size_t nearest_step(double level) {
  if (!std::isfinite(level)) level = 1.0;
  // Far beyond the ends every step is as far away as the next.
  level = std::clamp(level, kZoomSteps.front(), kZoomSteps.back());
  std::size_t best = 0;
  for (std::size_t i = 1; i < kZoomSteps.size(); ++i) {
    if (std::abs(kZoomSteps[i] - level) < std::abs(kZoomSteps[best] - level)) best = i;
  }
  return best;
}

// A key that is missing, not an integer, zero or negative counts as absent.
std::optional<int> positive_integer(GKeyFile* file, const char* key) {
  g_autoptr(GError) error = nullptr;
  const int value = g_key_file_get_integer(file, kGroup, key, &error);
  if (error || value <= 0) return std::nullopt;
  return value;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

double snap_zoom(double level) {
  return kZoomSteps[nearest_step(level)];
}

// Snaps to a step first and then moves one up, staying on the last step at the end of the table.
double zoom_in(double level) {
  return kZoomSteps[std::min(nearest_step(level) + 1, kZoomSteps.size() - 1)];
}

double zoom_out(double level) {
  const std::size_t step = nearest_step(level);
  return kZoomSteps[step == 0 ? 0 : step - 1];
}

WindowSize fit_window_size(std::optional<WindowSize> saved, WindowSize preferred,
                           WindowSize work_area) {
  const WindowSize size = saved.value_or(preferred);
  const auto fit = [](int value, int minimum, int available) {
    // The work area wins over the minimum. With a minimum of 400, a value of 200 becomes 400 on
    // 1366 available, but 300 on 300 available. An available size of zero or less counts as 1.
    return std::min(std::max(value, minimum), std::max(available, 1));
  };
  return {fit(size.width, kMinimumWindowSize.width, work_area.width),
          fit(size.height, kMinimumWindowSize.height, work_area.height)};
}

SavedWindow parse_saved_window(std::string_view text) {
  SavedWindow saved;
  // format_saved_window() ends with a newline, so a text without one may be cut short: "width=12"
  // could be the start of "width=1280".
  if (text.empty() || !text.ends_with('\n')) return saved;
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return saved;
  }
  const auto width = positive_integer(file, "width");
  const auto height = positive_integer(file, "height");
  // One dimension alone is of no use: both have to be good or the size stays unset.
  if (width && height) saved.size = WindowSize{*width, *height};
  saved.maximized = g_key_file_get_boolean(file, kGroup, "maximized", nullptr);  // false if bad
  g_autoptr(GError) error = nullptr;
  const double zoom = g_key_file_get_double(file, kGroup, "zoom", &error);
  saved.zoom = error ? 1.0 : snap_zoom(zoom);
  return saved;
}

std::string format_saved_window(const SavedWindow& saved) {
  char zoom[G_ASCII_DTOSTR_BUF_SIZE];
  // Writes a decimal point whatever the locale, as the key file's reader expects; a comma would
  // not parse back.
  g_ascii_formatd(zoom, sizeof zoom, "%g", snap_zoom(saved.zoom));
  std::string text = std::string("[") + kGroup + "]\n";
  if (saved.size) {
    text += "width=" + std::to_string(saved.size->width) +
            "\nheight=" + std::to_string(saved.size->height) + "\n";
  }
  text +=
      std::string("maximized=") + (saved.maximized ? "true" : "false") + "\nzoom=" + zoom + "\n";
  return text;
}

SavedWindow load_saved_window(const std::filesystem::path& file) {
  // Not blocking on a pipe or device put in the file's place, and not following a link there.
  const Descriptor input{open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  struct stat status {};
  // Checks the descriptor, not the path, so what is tested is the very file that is read below.
  if (input.fd < 0 || fstat(input.fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  // One byte more than the limit, so that a file that is too large shows itself by filling it.
  std::string text(kSavedWindowMaxBytes + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t read_now = read(input.fd, text.data() + length, text.size() - length);
    if (read_now < 0 && errno == EINTR) continue;
    if (read_now < 0) return {};
    if (read_now == 0) break;
    length += static_cast<std::size_t>(read_now);
  }
  if (length > kSavedWindowMaxBytes) return {};
  text.resize(length);
  return parse_saved_window(text);
}

std::expected<void, std::string> store_saved_window(const std::filesystem::path& file,
                                                    const SavedWindow& saved) {
  const std::string folder = file.parent_path();
  // A folder that already exists counts as success; new ones are open to this user alone.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return std::unexpected("cannot make " + folder + ": " + g_strerror(errno));
  }
  const std::string text = format_saved_window(saved);
  g_autoptr(GError) error = nullptr;
  // Written to a temporary file and renamed into place, so a reader finds either the old contents
  // or the new.
  if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    return std::unexpected(error->message);
  }
  return {};
}

}  // namespace quorvin::shell
