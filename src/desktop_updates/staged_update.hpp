#pragma once

// The update that waits for the user's exit: one install state behind one breakable lock.

#include <string>
#include <variant>

#include "base/sync/guarded.hpp"
#include "shell/net/anonymous_file.hpp"

namespace quorvin::desktop_updates {

// What a check found and everything needed to verify and install it.
struct UpdateRecord {
  std::string version;    // the announced version, without leading 'v's
  std::string url;        // the artefact
  std::string signature;  // Base64 of the Minisign signature file text
  std::string pubkey;     // Base64 of the configured Minisign public-key file text
  std::string image;      // the application image to replace (APPIMAGE at start)
};

struct Idle {};
// A verified update: the file holds exactly the verified bytes and is positioned at its start.
struct Ready {
  UpdateRecord record;
  shell::AnonymousFile file;
};
struct Installing {};

using InstallState = std::variant<Idle, Ready, Installing>;

class StagedUpdate {
 public:
  StagedUpdate() : state_(InstallState(Idle{})) {}
  base::Guarded<InstallState>& state() { return state_; }

 private:
  base::Guarded<InstallState> state_;
};

}  // namespace quorvin::desktop_updates
