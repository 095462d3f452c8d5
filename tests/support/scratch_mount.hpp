#pragma once

// File systems for tests of faults at the disk: a tiny one that fills up, a folder made read-only.
// They are mounted in a mount namespace of this process's own, so nobody else sees them and they
// vanish with the process. That needs CAP_SYS_ADMIN (root on a machine or in most containers);
// without it each function answers why, for the test to skip with.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>

namespace quorvin::testing {

inline std::unexpected<std::string> mount_failure(const std::string& what) {
  return std::unexpected(what + ": " + std::strerror(errno) + " (needs CAP_SYS_ADMIN)");
}

// Moves this process into a mount namespace of its own, once; later calls answer the first one's
// outcome. A namespace is a thread's: only the calling thread and the threads and processes it
// starts afterwards see the mounts, so call it before any other thread starts (e.g. from a
// static initialiser).
inline std::expected<void, std::string> private_mounts() {
  static const std::expected<void, std::string> outcome = []() -> std::expected<void, std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return mount_failure("cannot make a mount namespace");
    // Mounts made here must not reach the namespace this process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return mount_failure("cannot make the mounts private");
    }
    return {};
  }();
  return outcome;
}

// A tmpfs of `bytes` at `folder` (which must exist).
inline std::expected<void, std::string> mount_small_tmpfs(const std::filesystem::path& folder,
                                                          std::size_t bytes) {
  if (auto ready = private_mounts(); !ready) return ready;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return mount_failure("cannot mount a tmpfs at " + folder.string());
  }
  return {};
}

// Makes `folder` read-only for everyone, root included, by binding it over itself.
inline std::expected<void, std::string> make_read_only(const std::filesystem::path& folder) {
  if (auto ready = private_mounts(); !ready) return ready;
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return mount_failure("cannot make " + folder.string() + " read-only");
  }
  return {};
}

// Undoes a mount of the two above, so the folder can be cleaned up.
inline void unmount(const std::filesystem::path& folder) {
  static_cast<void>(::umount2(folder.c_str(), MNT_DETACH));
}

}  // namespace quorvin::testing
