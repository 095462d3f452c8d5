/*
 * Runs the Python HTTPS service as a child process for the life of one object and talks to it
 * through libcurl. The constructor forks the child and returns only after reading a line with
 * "ready" from its standard output, so requests can follow at once. Control calls and statistics
 * both go through request(), and the destructor ends and reaps the child.
 */
#include "support/local_service.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quorvin::testing {
namespace {

std::string port_of(const std::string& origin) {
  const auto colon = origin.rfind(':');
  // Without a port the last colon is the scheme's, at index 5 for https, which gives 443. With
  // host localhost and port 8443 it is at index 17, and the text after it is returned.
  return colon == std::string::npos || colon < 6 ? "443" : origin.substr(colon + 1);
}

size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  // libcurl aborts the transfer if the callback reports fewer bytes than it was given.
  return size * count;
}

}  // namespace

LocalService::LocalService(std::vector<std::string> extra_args)
    : origin_(QUORVIN_TEST_SERVICE_ORIGIN) {
  const std::filesystem::path cert = QUORVIN_TEST_CERT_PATH;
  if (cert.empty()) throw std::runtime_error("this build trusts no local service certificate");
  std::filesystem::create_directories(cert.parent_path());

  std::vector<std::string> args = {
      "python3", std::string(QUORVIN_SOURCE_DIR) + "/tools/devservice/devservice.py",
      "--port",  port_of(origin_),
      "--cert",  cert.string(),
      "--key",   (cert.parent_path() / "key.pem").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes takes its service with it, so that the port is free for the next.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Had the test died before prctl ran, no death signal would come; the changed parent shows
    // that case.
    if (getppid() != test) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test.
    _exit(127);
  }
  // While the parent held this end open, fgets would never see end of file from a child that died
  // silently.
  close(out[1]);
  // The service prints one line once it listens.
  FILE* stream = fdopen(out[0], "r");
  char line[512] = {};
  const bool ready = std::fgets(line, sizeof line, stream) != nullptr &&
                     std::string(line).find("ready") != std::string::npos;
  std::fclose(stream);
  if (!ready) throw std::runtime_error("the local service did not start");
}

LocalService::~LocalService() {
  // kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting leaves no zombie and ensures that the process is gone before another service starts.
    waitpid(pid_, nullptr, 0);
  }
}

std::string LocalService::request(const std::string& method, const std::string& path) {
  std::string body;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   curl_easy_cleanup);
  CURL* curl = handle.get();
  const std::string url = origin_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, QUORVIN_TEST_CERT_PATH);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode result = curl_easy_perform(curl);
  // Only transport errors fail the test; an HTTP error status still returns its body.
  if (result != CURLE_OK) ADD_FAILURE() << "request to the local service failed: " << url;
  return body;
}

void LocalService::set_ready(int status, double delay_seconds, bool redirect) {
  request("POST", "/__control/ready?status=" + std::to_string(status) + "&delay=" +
                      std::to_string(delay_seconds) + "&redirect=" + (redirect ? "1" : "0"));
}

nlohmann::json LocalService::stats() {
  // Unparsable text gives a discarded JSON value instead of an exception.
  return nlohmann::json::parse(request("GET", "/__control/stats"), nullptr, false);
}

}  // namespace quorvin::testing
