// The HTTP client against two local HTTPS services, each with a fresh certificate of its own: the
// development service (tools/devservice) for answers it can be told to give, and a small service
// of these tests for chunked, slow and echoed answers.

#include "shell/net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/net/temp_folder.hpp"

extern char** environ;

namespace quorvin::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service process that prints "... ready on <origin>" once it listens; stopped with it.
class ChildService {
 public:
  explicit ChildService(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + args.at(1));
    }
    FILE* stream = fdopen(out[0], "r");
    char line[512] = {};
    const std::string ready = std::fgets(line, sizeof line, stream) ? line : "";
    std::fclose(stream);
    const auto at = ready.find("ready on ");
    if (at == std::string::npos) {
      stop();
      throw std::runtime_error("did not start: " + args.at(1));
    }
    origin_ = ready.substr(at + 9);
    while (!origin_.empty() && std::isspace(static_cast<unsigned char>(origin_.back()))) {
      origin_.pop_back();
    }
  }
  ~ChildService() { stop(); }
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  const std::string& origin() const { return origin_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  std::string origin_;
};

// A TCP port that listens but never accepts: any connection attempt shows as a pending one.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || bind(fd_, generic, size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, generic, &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  bool contacted() const {
    pollfd pending{fd_, POLLIN, 0};
    return poll(&pending, 1, 100) > 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The development service's answer of this status, body and header lines ("Name: value").
std::string answer_path(int status, std::string_view body, std::vector<std::string> headers = {}) {
  std::string path = "/__answer?status=" + std::to_string(status) + "&body=" + encoded(body);
  for (const auto& header : headers) path += "&header=" + encoded(header);
  return path;
}

std::string text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The request header fields that the test service echoed, by name.
std::map<std::string, std::string> echoed(const HttpResponse& response) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text(response.body));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    fields[line.substr(0, colon)] = colon == std::string::npos ? "" : line.substr(colon + 2);
  }
  return fields;
}

std::string describe(const std::expected<HttpResponse, HttpFailure>& result) {
  if (result) return "status " + std::to_string(result->status);
  return "error " + std::to_string(static_cast<int>(result.error().error)) + ": " +
         result.error().message;
}

class HttpGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing::TempFolder>("http-client");
    const std::string source = QUORVIN_SOURCE_DIR;
    dev_ = std::make_unique<ChildService>(std::vector<std::string>{
        "python3", source + "/tools/devservice/devservice.py", "--port", "0", "--cert",
        dev_cert().string(), "--key", (folder_->path() / "dev-key.pem").string()});
    raw_ = std::make_unique<ChildService>(std::vector<std::string>{
        "python3", source + "/tests/shell/net/raw_service.py", "--cert", raw_cert().string(),
        "--key", (folder_->path() / "raw-key.pem").string()});
  }
  static void TearDownTestSuite() {
    raw_.reset();
    dev_.reset();
    folder_.reset();
  }

  static fs::path dev_cert() { return folder_->path() / "dev.pem"; }
  static fs::path raw_cert() { return folder_->path() / "raw.pem"; }
  static std::string dev(const std::string& path) { return dev_->origin() + path; }
  static std::string raw(const std::string& path) { return raw_->origin() + path; }

  static HttpOptions trusting(const fs::path& cert) {
    HttpOptions options;
    options.extra_ca_file = cert.string();
    return options;
  }

  static inline std::unique_ptr<testing::TempFolder> folder_;
  static inline std::unique_ptr<ChildService> dev_;
  static inline std::unique_ptr<ChildService> raw_;
};

TEST_F(HttpGet, EveryStatusIsAnAnswerAndRedirectsAreFollowedOnlyWhenAsked) {
  const std::string onward = "Location: " + answer_path(200, "followed");
  struct Case {
    std::string path;
    bool follow;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {answer_path(200, "hello"), false, 200, "hello"},
      {answer_path(204, ""), false, 204, ""},
      {answer_path(301, "moved", {onward}), false, 301, "moved"},
      {answer_path(302, "moved", {onward}), false, 302, "moved"},
      {answer_path(307, "moved", {onward}), false, 307, "moved"},
      {answer_path(308, "moved", {onward}), false, 308, "moved"},
      {answer_path(404, "missing"), false, 404, "missing"},
      {answer_path(500, "broken"), false, 500, "broken"},
      {answer_path(302, "moved", {onward}), true, 200, "followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto options = trusting(dev_cert());
    options.follow_redirects = c.follow;
    auto result = http_get(dev(c.path), options);
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(text(result->body), c.body);
    EXPECT_EQ(result->content_length, c.body.size());
  }

  // Followed redirects keep to https as well.
  auto options = trusting(dev_cert());
  options.follow_redirects = true;
  const std::string plain = "http://localhost:1/";
  auto result = http_get(dev(answer_path(302, "", {"Location: " + plain})), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, HttpError::Refused) << result.error().message;
}

// Keeps every answer's declared length and the last answer's body.
class RecordingSink : public BodySink {
 public:
  bool start(std::optional<std::uint64_t> declared) override {
    declared_.push_back(declared);
    body_.clear();
    return true;
  }
  bool write(std::span<const unsigned char> piece) override {
    body_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  }
  const std::vector<std::optional<std::uint64_t>>& declared() const { return declared_; }
  const std::string& body() const { return body_; }

 private:
  std::vector<std::optional<std::uint64_t>> declared_;
  std::string body_;
};

// A sink sizes what it holds by the length each answer declares: a redirect's length must not
// carry over to the answer it leads to, nor any length to a chunked answer.
TEST_F(HttpGet, ASinkIsToldEachAnswersOwnDeclaredLength) {
  using Lengths = std::vector<std::optional<std::uint64_t>>;
  struct Case {
    const char* name;
    std::string url;
    Lengths declared;
    std::size_t body_size;
  };
  const Case cases[] = {
      {"a redirect followed",
       dev(answer_path(302, "moved", {"Location: " + answer_path(200, "followed")})),
       {5, 8},
       8},
      {"chunked", raw("/chunked?size=100"), {std::nullopt}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = trusting(c.url.starts_with(dev_->origin()) ? dev_cert() : raw_cert());
    options.follow_redirects = true;
    RecordingSink sink;
    options.body_sink = &sink;
    auto result = http_get(c.url, options);
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(sink.declared(), c.declared);
    EXPECT_EQ(sink.body().size(), c.body_size);
    EXPECT_TRUE(result->body.empty());
  }
}

TEST_F(HttpGet, TheBodyLimitIsExactWithAndWithoutADeclaredLength) {
  constexpr std::size_t kLimit = 16;
  struct Case {
    const char* name;
    std::string url;
    std::size_t limit;
    std::optional<std::size_t> size;  // nothing: refused as too large
    std::optional<std::uint64_t> declared;
  };
  const Case cases[] = {
      {"declared, exactly the limit", dev(answer_path(200, std::string(kLimit, 'a'))), kLimit,
       kLimit, kLimit},
      {"declared, one byte over", dev(answer_path(200, std::string(kLimit + 1, 'a'))), kLimit,
       std::nullopt, std::nullopt},
      {"chunked, exactly the limit", raw("/chunked?size=16"), kLimit, kLimit, std::nullopt},
      {"chunked, one byte over", raw("/chunked?size=17"), kLimit, std::nullopt, std::nullopt},
      {"chunked, no limit", raw("/chunked?size=100000"), 0, 100000, std::nullopt},
      // Nothing follows the header until long after the time limit: only a client that refuses
      // at the header answers TooLarge rather than Timeout.
      {"declared, no body sent", raw("/declare?length=17&delay=10"), kLimit, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = trusting(c.url.starts_with(dev_->origin()) ? dev_cert() : raw_cert());
    options.max_body_bytes = c.limit;
    options.total_timeout = 3s;
    auto result = http_get(c.url, options);
    if (!c.size) {
      ASSERT_FALSE(result.has_value()) << describe(result);
      EXPECT_EQ(result.error().error, HttpError::TooLarge) << result.error().message;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->body.size(), *c.size);
    EXPECT_EQ(result->content_length, c.declared);
  }
}

TEST_F(HttpGet, WhatIsNotAllowedIsRefusedBeforeAnyConnection) {
  const Listener listener;
  const std::string port = std::to_string(listener.port());
  const std::string https = "https://127.0.0.1:" + port + "/";
  CancelSource cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::string url;
    std::function<void(HttpOptions&)> adjust;
    HttpError error;
    CancelToken cancel = {};
  };
  const CancelToken cancelled_token = cancelled.token();
  const Case cases[] = {
      {"plain http", "http://127.0.0.1:" + port + "/", [](HttpOptions&) {}, HttpError::Refused},
      {"another scheme, even without https_only", "ftp://127.0.0.1:" + port + "/",
       [](HttpOptions& o) { o.https_only = false; }, HttpError::Refused},
      {"no scheme", "127.0.0.1:" + port + "/", [](HttpOptions&) {}, HttpError::Refused},
      {"a line break in a header value", https,
       [](HttpOptions& o) {
         o.headers = {{"X-Value", "a\r\nX-Injected: 1"}};
       },
       HttpError::Refused},
      {"a space in a header name", https,
       [](HttpOptions& o) {
         o.headers = {{"Bad Name", "1"}};
       },
       HttpError::Refused},
      {"a line break in the user agent", https,
       [](HttpOptions& o) { o.user_agent = "agent\nX-Injected: 1"; }, HttpError::Refused},
      {"no time limit", https, [](HttpOptions& o) { o.total_timeout = 0ms; }, HttpError::Refused},
      {"an unreadable extra certificate", https,
       [](HttpOptions& o) { o.extra_ca_file = "/nonexistent/cert.pem"; }, HttpError::Refused},
      {"already cancelled", https, [](HttpOptions&) {}, HttpError::Cancelled, cancelled_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions options;
    // A client that did connect would stall on the silent port and end in a time-out instead.
    options.total_timeout = 500ms;
    c.adjust(options);
    auto result = http_get(c.url, options, c.cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, c.error) << result.error().message;
    EXPECT_FALSE(listener.contacted());
  }
}

TEST_F(HttpGet, OnlyTheTrustedCertificateIsAccepted) {
  struct Case {
    const char* name;
    std::optional<fs::path> extra;
    bool accepted;
  };
  const Case cases[] = {
      {"the system roots alone", std::nullopt, false},
      {"another local certificate", dev_cert(), false},
      {"the service's own certificate", raw_cert(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions options;
    if (c.extra) options.extra_ca_file = c.extra->string();
    auto result = http_get(raw("/echo"), options);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << describe(result);
      EXPECT_EQ(result->status, 200);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().error, HttpError::Transport) << result.error().message;
    }
  }
}

// Takes the body and tells, once, that its first piece has arrived.
class FirstPieceSignal : public BodySink {
 public:
  bool start(std::optional<std::uint64_t>) override { return true; }
  bool write(std::span<const unsigned char>) override {
    if (!told_) arrived_.set_value();
    told_ = true;
    return true;
  }
  std::future<void> arrived() { return arrived_.get_future(); }

 private:
  std::promise<void> arrived_;
  bool told_ = false;
};

// Which error comes back tells what ended the exchange: the service would answer only after 30 s,
// and a cancellation has 20 s before the time limit. How soon a cancellation takes effect is not
// asserted: curl looks at it at least once a second even without the wake-up, so only a stopwatch
// could tell the two apart, and a loaded machine can stall either for longer than that.
TEST_F(HttpGet, TheTimeLimitAndCancellationEndASlowExchange) {
  struct Case {
    const char* name;
    const char* stage;  // where the service holds back: "head" or "body"
    bool cancel;        // otherwise the time limit ends it
  };
  const Case cases[] = {
      {"time limit before the answer", "head", false},
      {"time limit in the middle of the body", "body", false},
      {"cancelled before the answer", "head", true},
      {"cancelled in the middle of the body", "body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool in_body = std::string_view(c.stage) == "body";
    auto options = trusting(raw_cert());
    options.total_timeout = c.cancel ? 20s : 300ms;
    FirstPieceSignal sink;
    auto first_piece = sink.arrived();
    if (c.cancel && in_body) options.body_sink = &sink;
    CancelSource source;
    const CancelToken token = source.token();
    std::thread canceller;
    if (c.cancel) {
      // From another thread, while the client waits: in the body once its first piece is in,
      // otherwise while the service holds back its answer.
      canceller = std::thread([&] {
        if (in_body) {
          // Bounded, so an exchange that fails before its body does not hang the test.
          first_piece.wait_for(20s);
        } else {
          std::this_thread::sleep_for(100ms);
        }
        source.cancel();
      });
    }
    const auto path = std::string("/slow?stage=") + c.stage + "&delay=30";
    auto result = http_get(raw(path), options, token);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result.has_value()) << describe(result);
    EXPECT_EQ(result.error().error, c.cancel ? HttpError::Cancelled : HttpError::Timeout)
        << result.error().message;
  }
}

TEST_F(HttpGet, SendsOnlyTheHeadersItIsAsked) {
  // Credentials for the service in the user's netrc must not be used.
  const auto home = folder_->path() / "home";
  fs::create_directories(home);
  std::ofstream(home / ".netrc") << "machine localhost login user password secret\n"
                                 << "machine 127.0.0.1 login user password secret\n";
  const char* saved_home = std::getenv("HOME");
  const std::optional<std::string> previous =
      saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  setenv("HOME", home.c_str(), 1);

  auto plain = http_get(raw("/echo"), trusting(raw_cert()));
  ASSERT_TRUE(plain.has_value()) << describe(plain);
  std::set<std::string> names;
  for (const auto& [name, value] : echoed(*plain)) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));

  auto options = trusting(raw_cert());
  options.user_agent = "Agent/1.0";
  options.headers = {{"X-Trace", "abc"}, {"X-Empty", ""}};
  auto asked = http_get(raw("/echo"), options);
  ASSERT_TRUE(asked.has_value()) << describe(asked);
  const auto fields = echoed(*asked);
  EXPECT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields.at("User-Agent"), "Agent/1.0");
  EXPECT_EQ(fields.at("X-Trace"), "abc");
  EXPECT_EQ(fields.at("X-Empty"), "");

  // A cookie set on the way is not sent back, even within one exchange.
  options = trusting(raw_cert());
  options.follow_redirects = true;
  auto redirected = http_get(raw("/cookie-redirect"), options);
  ASSERT_TRUE(redirected.has_value()) << describe(redirected);
  EXPECT_EQ(redirected->status, 200);
  EXPECT_FALSE(echoed(*redirected).contains("Cookie"));
  EXPECT_FALSE(echoed(*redirected).contains("Authorization"));

  if (previous) {
    setenv("HOME", previous->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(HttpGet, ThreadsMayAskAtTheSameTime) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&outcomes, i] {
      outcomes[i] = describe(http_get(raw("/chunked?size=1000"), trusting(raw_cert())));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "status 200");
}

}  // namespace
}  // namespace quorvin::shell
