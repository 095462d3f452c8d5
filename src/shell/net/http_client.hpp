#pragma once

// A small HTTP client: one GET per call, synchronous on the calling thread. It blocks, so it runs
// on a runtime task or worker, never on the main thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shell/runtime/runtime.hpp"

namespace quorvin::shell {

// Takes a body piece by piece as it arrives, instead of the response holding it. `start` comes
// before each answer's body (an interim or redirected answer starts over), with the length that
// answer declared, if any; false from either ends the exchange.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool start(std::optional<std::uint64_t> declared) = 0;
  virtual bool write(std::span<const unsigned char> piece) = 0;
};

struct HttpOptions {
  // Refuses other schemes, for the first URL and for every redirect.
  bool https_only = true;
  // When false, a 3xx answer is returned as it is.
  bool follow_redirects = false;
  // For the whole exchange, from resolving the name to the last byte.
  std::chrono::milliseconds total_timeout{10000};
  // 0: unbounded.
  std::size_t max_body_bytes = 0;
  // No User-Agent is sent unless given.
  std::optional<std::string> user_agent;
  // Sent as given, in order; besides them only Host and curl's "Accept: */*" go out.
  std::vector<std::pair<std::string, std::string>> headers;
  // A PEM certificate trusted in addition to the system roots (for the local test service).
  std::optional<std::string> extra_ca_file;
  // Where the body goes; the response's body stays empty. Not owned. The limit still applies.
  BodySink* body_sink = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::vector<unsigned char> body;
  // As the final answer declared it.
  std::optional<std::uint64_t> content_length;
};

enum class HttpError {
  Transport,  // no answer: name, connection, certificate, protocol
  Timeout,    // total_timeout passed
  TooLarge,   // the body is or was declared larger than max_body_bytes
  Refused,    // not asked at all: the URL or an option is not allowed
  Cancelled,  // the token was cancelled
};

struct HttpFailure {
  HttpError error;
  std::string message;
};

// Certificates and host names are always verified, TLS 1.2 at least. No cookies, no credentials
// from netrc, no compression. The proxy is the desktop's for the URL (desktop_proxy), otherwise
// the environment's as curl reads it. Every status is an answer, not an error. Cancelling
// `cancel` ends the exchange at once; a default token never does.
std::expected<HttpResponse, HttpFailure> http_get(const std::string& url,
                                                  const HttpOptions& options,
                                                  const CancelToken& cancel = {});

}  // namespace quorvin::shell
