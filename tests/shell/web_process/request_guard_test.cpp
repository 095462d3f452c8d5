// Which top-level requests the web process lets out: the admitted origins' http(s) addresses,
// exactly, and whatever goes to no server.

#include "shell/web_process/request_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvin::shell {
namespace {

TEST(RequestGuard, LetsOutOnlyTheAdmittedOriginsAndWhatGoesToNoServer) {
  const std::vector<std::string> origins = {"https://app.example:8443", "https://other.example"};
  const struct {
    const char* uri;
    bool admitted;
  } cases[] = {
      {"https://app.example:8443/dashboard?x=1#y", true},
      {"https://APP.example:8443/", true},  // the host as the URL Standard writes it
      {"https://other.example/", true},
      {"https://other.example:443/", true},  // the default port
      {"https://app.example/", false},       // another port
      {"http://app.example:8443/", false},   // another scheme
      {"https://user@app.example:8443/", false},
      {"https://:secret@app.example:8443/", false},
      {"https://app.example.evil:8443/", false},
      {"https://127.0.0.1:8443/", false},
      {"http://[::1]/", false},
      {"https://", false},  // no address at all
      {"not a url", false},
      // Not sent to any server: left to the window's policy.
      {"quorvin://localhost/index.html", true},
      {"data:text/html,<p>", true},
      {"blob:https://app.example:8443/0b5e", true},
      {"about:blank", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(top_level_request_admitted(c.uri, origins), c.admitted) << c.uri;
  }
}

TEST(RequestGuard, NoOriginAdmitsNoServer) {
  EXPECT_FALSE(top_level_request_admitted("https://app.example/", {}));
  EXPECT_TRUE(top_level_request_admitted("quorvin://localhost/", {}));
}

}  // namespace
}  // namespace quorvin::shell
