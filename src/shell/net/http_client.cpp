#include "shell/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string_view>

#include "base/loader/shared_library.hpp"
#include "shell/foundation/barrier.hpp"
#include "shell/net/desktop_proxy.hpp"

namespace quorvin::shell {
namespace {

// libcurl is loaded with the first request, not with the shell: it brings OpenSSL and a dozen
// more libraries, whose loading and relocation took about 10 ms of every start, most of which
// make no request at all. Only these functions are used, each with the type its header gives.
// clang-format off
#define QUORVIN_CURL_FUNCTIONS(X) \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) \
  X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_free) X(curl_multi_init) \
  X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle) \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read) \
  X(curl_multi_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) \
  X(curl_url_cleanup) X(curl_url_get) X(curl_url_set)
// clang-format on

struct Curl {
  QUORVIN_CURL_FUNCTIONS(QUORVIN_LIBRARY_MEMBER)
};

// The library this build was compiled against, by its ABI's name.
constexpr const char* kCurlLibrary = "libcurl.so.4";

std::optional<Curl> load_curl() {
  return base::load_library<Curl>(kCurlLibrary, [](void* library, Curl& functions) {
    bool complete = true;
    QUORVIN_CURL_FUNCTIONS(QUORVIN_LIBRARY_LOOKUP)
    return complete && functions.curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
}

const std::optional<Curl>& loaded_curl() {
  static const std::optional<Curl> functions = load_curl();
  return functions;
}

bool curl_ready() {
  return loaded_curl().has_value();
}

// Only after curl_ready() has said yes.
const Curl& curl() {
  return *loaded_curl();
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl().curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl().curl_multi_cleanup(multi); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl().curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl().curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl().curl_free(text); }
};

// The easy handle leaves the multi handle before either is cleaned up.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~Attached() { curl().curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

std::unexpected<HttpFailure> fail(HttpError error, std::string message) {
  return std::unexpected(HttpFailure{error, std::move(message)});
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// No line breaks or NUL, which would let a value start a header of its own.
bool is_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> scheme_of(const std::string& url) {
  const std::unique_ptr<CURLU, UrlCleanup> parsed(curl().curl_url());
  if (!parsed || curl().curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl().curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return std::nullopt;
  const std::unique_ptr<char, CurlFree> owned(scheme);
  return std::string(scheme);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return std::move(content).str();
}

// The system roots followed by the extra certificate: CURLOPT_CAINFO alone would replace the
// roots instead of adding to them.
std::optional<std::string> trust_bundle(CURL* easy, const std::string& extra_file) {
  auto extra = read_file(extra_file);
  if (!extra) return std::nullopt;
  const char* system_file = nullptr;
  if (curl().curl_easy_getinfo(easy, CURLINFO_CAINFO, &system_file) != CURLE_OK || !system_file) {
    system_file = "/etc/ssl/certs/ca-certificates.crt";
  }
  std::string bundle = read_file(system_file).value_or("");
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += *extra;
  return bundle;
}

// A Content-Length header line's value; the largest number when it does not fit.
std::optional<std::uint64_t> content_length(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() < name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  }
  line.remove_prefix(name.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    value = value * 10 + digit;
  }
  return value;
}

enum class Abort { None, TooLarge, Cancelled, Failed };

struct Transfer {
  std::size_t limit = 0;
  CancelToken cancel;  // the request's
  BodySink* sink = nullptr;
  std::vector<unsigned char> body;
  std::size_t received = 0;  // of the current answer's body
  std::optional<std::uint64_t> declared;
  bool in_headers = false;
  Abort abort = Abort::None;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::size_t taken = barrier_or("the HTTP header callback", std::size_t{0}, [&] {
    const std::string_view line(data, length);
    // Each answer (an interim one, or one that is redirected) starts over.
    if (line.starts_with("HTTP/")) {
      transfer.in_headers = true;
      transfer.declared.reset();
      transfer.body.clear();
      transfer.received = 0;
      return length;
    }
    if (!transfer.in_headers) return length;  // trailers after a chunked body
    if (line == "\r\n" || line == "\n") {
      transfer.in_headers = false;
      if (transfer.sink) {
        return transfer.sink->start(transfer.declared) ? length : std::size_t{0};
      }
      if (transfer.declared && transfer.limit != 0) {
        transfer.body.reserve(static_cast<std::size_t>(*transfer.declared));
      }
      return length;
    }
    if (const auto declared = content_length(line)) {
      transfer.declared = declared;
      // Refused before a byte of the body is read.
      if (transfer.limit != 0 && *declared > transfer.limit) {
        transfer.abort = Abort::TooLarge;
        return std::size_t{0};
      }
    }
    return length;
  });
  if (taken != length && transfer.abort == Abort::None) transfer.abort = Abort::Failed;
  return taken;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::size_t taken = barrier_or("the HTTP body callback", std::size_t{0}, [&] {
    if (transfer.limit != 0 && length > transfer.limit - transfer.received) {
      transfer.abort = Abort::TooLarge;
      return std::size_t{0};
    }
    transfer.received += length;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (transfer.sink) return transfer.sink->write({bytes, length}) ? length : std::size_t{0};
    transfer.body.insert(transfer.body.end(), bytes, bytes + length);
    return length;
  });
  if (taken != length && transfer.abort == Abort::None) transfer.abort = Abort::Failed;
  return taken;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  return barrier_or("the HTTP progress callback", 1, [&] {
    if (!transfer.cancel.cancelled()) return 0;
    transfer.abort = Abort::Cancelled;
    return 1;
  });
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_get(const std::string& url,
                                                  const HttpOptions& options,
                                                  const CancelToken& cancel) {
  if (!curl_ready()) return fail(HttpError::Transport, "curl could not start");
  const auto scheme = scheme_of(url);
  if (!scheme) return fail(HttpError::Refused, "not a valid URL");
  if (*scheme != "https" && (options.https_only || *scheme != "http")) {
    return fail(HttpError::Refused, "the " + *scheme + " scheme is not allowed");
  }
  // Zero would mean no limit to curl.
  if (options.total_timeout.count() <= 0) {
    return fail(HttpError::Refused, "the time limit must be positive");
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : options.headers) {
    const bool token = !name.empty() && std::ranges::all_of(name, [](char c) {
      return is_token_char(static_cast<unsigned char>(c));
    });
    if (!token || !is_field_value(value)) {
      return fail(HttpError::Refused, "the header " + name + " is not allowed");
    }
    // "Name:" would remove a header of curl's instead of sending an empty one.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl().curl_slist_append(headers.get(), line.c_str());
    if (!grown) return fail(HttpError::Transport, "out of memory");
    (void)headers.release();  // the grown list holds it now
    headers.reset(grown);
  }
  if (options.user_agent && !is_field_value(*options.user_agent)) {
    return fail(HttpError::Refused, "the user agent is not allowed");
  }
  if (cancel.cancelled()) return fail(HttpError::Cancelled, "cancelled");

  const std::unique_ptr<CURL, EasyCleanup> handle(curl().curl_easy_init());
  const std::unique_ptr<CURLM, MultiCleanup> multi(curl().curl_multi_init());
  if (!handle || !multi) return fail(HttpError::Transport, "curl could not start");
  CURL* easy = handle.get();

  std::optional<std::string> bundle;
  if (options.extra_ca_file) {
    bundle = trust_bundle(easy, *options.extra_ca_file);
    if (!bundle) {
      return fail(HttpError::Refused, "cannot read the certificate " + *options.extra_ca_file);
    }
  }

  Transfer transfer;
  transfer.limit = options.max_body_bytes;
  transfer.cancel = cancel;
  transfer.sink = options.body_sink;
  char error_text[CURL_ERROR_SIZE] = {};
  const char* protocols = options.https_only ? "https" : "http,https";
  CURLcode setup = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl().curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // Worker threads: no signals for name resolution time limits.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  // Larger pieces for a streamed body: fewer calls into the sink (curl's default is 16 KiB).
  if (options.body_sink) set(CURLOPT_BUFFERSIZE, 512L * 1024);
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (options.user_agent) set(CURLOPT_USERAGENT, options.user_agent->c_str());
  // The desktop's proxy, as the web view's requests go; without one, curl's from the environment.
  const auto proxy = desktop_proxy(url, cancel);
  if (proxy) set(CURLOPT_PROXY, proxy->c_str());
  if (bundle) {
    curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (setup != CURLE_OK) {
    return fail(HttpError::Transport,
                std::string("curl refused an option: ") + curl().curl_easy_strerror(setup));
  }

  if (curl().curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return fail(HttpError::Transport, "curl could not start");
  }
  const Attached attached(multi.get(), easy);
  // Ends a poll early on cancellation; curl_multi_wakeup may come from any thread. Destroyed
  // before the multi handle, after a wakeup that is running on another thread.
  const CancelCallback wake =
      cancel.on_cancel([multi = multi.get()] { curl().curl_multi_wakeup(multi); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode step = curl().curl_multi_perform(multi.get(), &running);
    if (step == CURLM_OK && running == 0) {
      int left = 0;
      while (const CURLMsg* message = curl().curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (step == CURLM_OK && cancel.cancelled()) transfer.abort = Abort::Cancelled;
    if (transfer.abort == Abort::Cancelled) break;
    // Curl's own timers end the poll when they are due, and a cancellation wakes it.
    if (step == CURLM_OK) step = curl().curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (step != CURLM_OK) {
      return fail(HttpError::Transport,
                  std::string("curl failed: ") + curl().curl_multi_strerror(step));
    }
  }

  switch (transfer.abort) {
    case Abort::Cancelled:
      return fail(HttpError::Cancelled, "cancelled");
    case Abort::TooLarge:
      return fail(HttpError::TooLarge,
                  "the body is larger than " + std::to_string(options.max_body_bytes) + " bytes");
    case Abort::Failed:
      return fail(HttpError::Transport, "the answer could not be stored");
    case Abort::None:
      break;
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail(HttpError::Timeout, "no complete answer within " +
                                        std::to_string(options.total_timeout.count()) + " ms");
  }
  // A redirect to a scheme that is not allowed.
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(HttpError::Refused, error_text[0] ? error_text : curl().curl_easy_strerror(result));
  }
  if (result != CURLE_OK) {
    std::string message = curl().curl_easy_strerror(result);
    if (error_text[0]) message += std::string(": ") + error_text;
    return fail(HttpError::Transport, std::move(message));
  }

  HttpResponse response;
  curl().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  response.content_length = transfer.declared;
  return response;
}

}  // namespace quorvin::shell
