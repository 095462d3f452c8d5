#pragma once

// What a window keeps across starts (its size, whether it was maximised, its zoom) as a small key
// file, and the bounds every value read back is held to. No GTK here: the file is hostile input
// like any other, so its reading is tested without a display.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin::shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct SavedWindow {
  // The size the window has when it is not maximised; none when the file gave no sound one.
  std::optional<WindowSize> size;
  bool maximized = false;
  double zoom = 1.0;  // one of kZoomSteps
  bool operator==(const SavedWindow&) const = default;
};

// The zoom levels browsers offer, from 30 % to 300 %.
inline constexpr std::array<double, 13> kZoomSteps = {0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                      1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The step nearest to `level`; 100 % for a level that is no number.
double snap_zoom(double level);
// The next step above or below `level` (snapped first); the last step stays where it is.
double zoom_in(double level);
double zoom_out(double level);

// Below this a window is no longer usable; a work area smaller still wins over it.
inline constexpr WindowSize kMinimumWindowSize{400, 300};

// The size to open with: the saved one, or `preferred` without one, held within the monitor's
// work area and, where the work area allows, at least kMinimumWindowSize.
WindowSize fit_window_size(std::optional<WindowSize> saved, WindowSize preferred,
                           WindowSize work_area);

// A file longer than this is not one this shell wrote: it is not read at all.
inline constexpr std::size_t kSavedWindowMaxBytes = 4096;

// Reads the key file's text. Each value that is missing, malformed or out of range is left at its
// default (no size, not maximised, 100 %); a zoom between the steps is snapped to the nearest. A
// text that does not end its last line was cut short and gives the defaults altogether.
SavedWindow parse_saved_window(std::string_view text);
std::string format_saved_window(const SavedWindow& saved);

// Reads and parses `file`, at most kSavedWindowMaxBytes of it: a missing, unreadable or larger
// file gives the defaults.
SavedWindow load_saved_window(const std::filesystem::path& file);
// Replaces `file` atomically (a complete new file or the old one, never a part), making its
// folder first. Errors: the folder or the file cannot be written.
std::expected<void, std::string> store_saved_window(const std::filesystem::path& file,
                                                    const SavedWindow& saved);

}  // namespace quorvin::shell
