// The window's kept state read back from its key file: whatever the file holds, the window opens
// with sound values, within the monitor, at one of the zoom steps.

#include "shell/core/saved_window.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <vector>

#include "shell/core/zoom.hpp"
#include "support/temporary_folder.hpp"

namespace quorvin::shell {
namespace {

// Taken from the type itself, so the expected values follow a change of its defaults.
constexpr SavedWindow kDefaults{};

TEST(SavedWindow, BadTextGivesTheDefaultsForWhatItSpoils) {
  struct Case {
    const char* name;
    std::string text;
    SavedWindow expected;
  };
  // Fields are judged one by one: a negative width drops the whole size, as half a size is no use,
  // but the zoom of 2 stays. A file without its final newline is refused whole, since 1.2 may be
  // the start of 1.25. Zoom goes to the nearest step: 1.3 becomes 1.25, and 1e308 the top step,
  // 3.0. The garbage text is given with a length because it holds null bytes.
  const Case cases[] = {
      {"sound",
       "[Window]\nwidth=900\nheight=600\nmaximized=true\nzoom=1.25\n",
       {WindowSize{900, 600}, true, 1.25}},
      {"empty", "", kDefaults},
      {"cut short", "[Window]\nwidth=900\nheight=600\nmaximized=true\nzoom=1.2", kDefaults},
      {"garbage",
       std::string("\x7f"
                   "ELF\x01\x02\0\0[Window\nwidth==\n",
                   20),
       kDefaults},
      {"another group", "[Other]\nwidth=900\nheight=600\nmaximized=true\nzoom=2\n", kDefaults},
      {"negative size", "[Window]\nwidth=-900\nheight=600\nzoom=2\n", {std::nullopt, false, 2.0}},
      {"size beyond int", "[Window]\nwidth=99999999999\nheight=600\n", kDefaults},
      {"only a width", "[Window]\nwidth=900\n", kDefaults},
      {"wrong types", "[Window]\nwidth=wide\nheight=6e2\nmaximized=yes\nzoom=large\n", kDefaults},
      {"NaN zoom", "[Window]\nzoom=nan\n", kDefaults},
      {"infinite zoom", "[Window]\nzoom=-inf\n", kDefaults},
      {"zoom above the steps", "[Window]\nzoom=1e308\n", {std::nullopt, false, 3.0}},
      {"zoom below the steps", "[Window]\nzoom=0.01\n", {std::nullopt, false, 0.3}},
      {"zoom between steps", "[Window]\nzoom=1.3\n", {std::nullopt, false, 1.25}},
      {"huge size, kept for the fit",
       "[Window]\nwidth=2147483647\nheight=2147483647\n",
       {WindowSize{2147483647, 2147483647}, false, 1.0}},
  };
  for (const auto& [name, text, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_saved_window(text), expected);
  }
}

TEST(SavedWindow, TheSizeFitsTheWorkAreaAndStaysUsable) {
  struct Case {
    const char* name;
    std::optional<WindowSize> saved;
    WindowSize work_area;
    WindowSize expected;
  };
  constexpr WindowSize kPreferred{1280, 800};
  // Without a saved size the preferred one is used. A size is raised to the minimum and then cut
  // to the work area, in that order: the work area wins, so on 320×240 the window is 320×240 even
  // though that is below the minimum.
  const Case cases[] = {
      {"first start on a large monitor", std::nullopt, {1600, 1000}, {1280, 800}},
      {"first start on a small monitor", std::nullopt, {1024, 700}, {1024, 700}},
      // 1400×900 device pixels at scale 2: GTK's work area is in application pixels.
      {"first start at scale 2", std::nullopt, {700, 450}, {700, 450}},
      {"saved size", WindowSize{900, 600}, {1600, 1000}, {900, 600}},
      {"saved on a larger monitor", WindowSize{2560, 1400}, {1600, 1000}, {1600, 1000}},
      {"saved tiny", WindowSize{1, 1}, {1600, 1000}, kMinimumWindowSize},
      {"work area below the minimum", WindowSize{900, 600}, {320, 240}, {320, 240}},
  };
  for (const auto& [name, saved, work_area, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fit_window_size(saved, kPreferred, work_area), expected);
  }
}

TEST(SavedWindow, ZoomMovesThroughTheStepsAndStopsAtTheEnds) {
  struct Case {
    double level;
    double in;
    double out;
  };
  // At either end the level stays where it is: 0.3 zooms out to 0.3, and 3.0 zooms in to 3.0. A
  // level of 1.3 counts as 1.25, so its neighbours are 1.5 and 1.1. NaN behaves like 1.0.
  const Case cases[] = {
      {1.0, 1.1, 0.9},
      {0.3, 0.5, 0.3},
      {3.0, 3.0, 2.5},
      {0.67, 0.8, 0.5},
      {1.3, 1.5, 1.1},  // a level between the steps goes from the nearest
      {std::numeric_limits<double>::quiet_NaN(), 1.1, 0.9},
  };
  for (const auto& [level, in, out] : cases) {
    SCOPED_TRACE(level);
    // Compared exactly, so the result has to be the step's own value and not a product close to
    // it.
    EXPECT_EQ(zoom_in(level), in);
    EXPECT_EQ(zoom_out(level), out);
  }
}

// A touchpad's scroll comes in small deltas; the zoom moves a step for each whole one.
TEST(SavedWindow, SmoothScrollZoomsByWholeSteps) {
  struct Case {
    const char* name;
    std::vector<double> deltas;
    std::vector<int> steps;
  };
  // The remainder is carried over: -0.4 three times makes -1.2, which gives -1 and leaves -0.2,
  // and two more reach -1 again. A change of direction drops it; otherwise 0.9 - 0.5 + 0.9 would
  // make a step. NaN is ignored, or it would spoil each later sum. A huge delta is capped at the
  // number of steps, as converting 1e300 to int is undefined.
  const Case cases[] = {
      {"a wheel's notch", {1.0}, {1}},
      {"small deltas gathered", {-0.4, -0.4, -0.4, -0.4, -0.4}, {0, 0, -1, 0, -1}},
      {"a change of direction starts over", {0.9, -0.5, 0.9}, {0, 0, 0}},
      {"a fast flick", {2.5, 0.5}, {2, 1}},
      {"sideways only", {0.0, 0.0}, {0, 0}},
      {"no number", {std::numeric_limits<double>::quiet_NaN(), 1.0}, {0, 1}},
      {"a broken device", {1e300}, {static_cast<int>(kZoomSteps.size())}},
  };
  for (const auto& [name, deltas, steps] : cases) {
    SCOPED_TRACE(name);
    // New for each case, as it keeps the remainder between calls.
    ScrollSteps scroll;
    std::vector<int> taken;
    for (const double delta : deltas) taken.push_back(scroll.add(delta));
    EXPECT_EQ(taken, steps);
  }
}

class SavedWindowFile : public ::testing::Test {
 protected:
  std::filesystem::path folder_ = testing::make_temporary_folder("saved-window");
  // Built from `folder_`, which must therefore be declared first. The "state" folder does not
  // exist yet, so storing has to create it.
  std::filesystem::path file_ = folder_ / "state" / "window.ini";
};

TEST_F(SavedWindowFile, IsStoredWholeAndReadBack) {
  // 0.67 is one of the steps; a level between them would come back changed and the comparison
  // would fail.
  const SavedWindow saved{WindowSize{1000, 700}, true, 0.67};
  ASSERT_TRUE(store_saved_window(file_, saved));
  EXPECT_EQ(load_saved_window(file_), saved);
  // Readable by the user alone, and no temporary file left beside it.
  struct stat status {};
  ASSERT_EQ(stat(file_.c_str(), &status), 0);
  // The mask removes the file type bits, which `st_mode` also holds.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(SavedWindowFile, WhatIsNoFileOfOursGivesTheDefaultsAndIsReplaced) {
  EXPECT_EQ(load_saved_window(file_), kDefaults) << "missing";

  // Nothing has been stored in this test yet, so the folder has to be made by hand.
  std::filesystem::create_directories(file_.parent_path());
  {
    // A sound file with more than any file of ours holds after it.
    std::ofstream out(file_);
    out << "[Window]\nwidth=900\nheight=600\nmaximized=true\nzoom=2\n";
    // A line starting with "#" is a comment in a key file, so the text would still parse; its
    // length alone makes it refused.
    out << std::string(kSavedWindowMaxBytes, '#') << "\n";
  }
  EXPECT_EQ(load_saved_window(file_), kDefaults) << "huge";
  const SavedWindow saved{WindowSize{800, 500}, false, 1.5};
  ASSERT_TRUE(store_saved_window(file_, saved));
  EXPECT_EQ(load_saved_window(file_), saved);

  // A pipe in the file's place would block a plain read for ever.
  std::filesystem::remove(file_);
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(load_saved_window(file_), kDefaults) << "pipe";
  // Storing has to put a regular file in the pipe's place, as opening the pipe to write would wait
  // for a reader. The read below shows that it did.
  ASSERT_TRUE(store_saved_window(file_, saved));
  EXPECT_EQ(load_saved_window(file_), saved);
}

}  // namespace
}  // namespace quorvin::shell
