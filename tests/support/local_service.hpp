#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::testing {

// The local HTTPS service (tools/devservice) on the port and with the certificate that this
// build was configured to trust. Started for one test, stopped when it goes out of scope.
class LocalService {
 public:
  explicit LocalService(std::vector<std::string> extra_args = {});
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  const std::string& origin() const { return origin_; }
  // Sets how the readiness address answers from now on.
  void set_ready(int status, double delay_seconds = 0, bool redirect = false);
  // Counts of readiness requests so far, by method.
  nlohmann::json stats();
  // GET or POST to the service with this build's trust, returning the body.
  std::string request(const std::string& method, const std::string& path);

 private:
  std::string origin_;
  pid_t pid_ = -1;
};

}  // namespace quorvin::testing
