#pragma once

#include <filesystem>
#include <string>

namespace quorvin::testing {

// Makes a desktop entry in the temporary XDG data folder the default handler for https, http and
// mailto. Its program appends each address it is given, one per line, to the returned file.
std::filesystem::path install_recording_browser();

// Makes the default handler for https one whose program does not exist, so every launch fails.
void install_missing_browser();

// The record file's contents; empty when there is none.
std::string read_record(const std::filesystem::path& record);

}  // namespace quorvin::testing
