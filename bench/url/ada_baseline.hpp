#pragma once

// The ada URL parser as a baseline, in one of two builds: compiled from its source with this
// build's compiler and flags (ada_source_baseline.cpp, when the source was fetched), or taken
// from Debian's libnode (ada_baseline.cpp: Node.js links ada in and exports its symbols; the
// library is opened at run time). Results live in caller-provided storage, as ada's own C++
// interface returns them by value, so a parse costs what it costs an ada user: no extra
// allocation.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quorvin::bench {

class AdaBaseline {
 public:
  // Room for ada's result type, tl::expected<ada::url_aggregator, ada::errors> (about 100 bytes).
  struct alignas(16) Result {
    unsigned char bytes[256];
  };

  // The source build needs nothing; the libnode build opens `library` (a libnode.so) and finds
  // ada's parse function and helpers in it.
  static std::expected<AdaBaseline, std::string> open(const std::string& library);
  // True for the build from source, which needs no library.
  static bool built_in();

  AdaBaseline(AdaBaseline&& other) noexcept;
  AdaBaseline& operator=(AdaBaseline&&) = delete;
  ~AdaBaseline();

  // ada::parse<ada::url_aggregator>(input, base) into `out`; true when it parsed. A true result
  // must be released with `release` before `out` is used again.
  bool parse(std::string_view input, const Result* base, Result& out) const;
  void release(Result& parsed) const;
  std::string_view href(const Result& parsed) const;

 private:
  using ParseFn = void* (*)(void* result, std::size_t length, const char* data, const void* base);
  struct AdaString {
    const char* data;
    std::size_t length;
  };
  using IsValidFn = bool (*)(const void*);
  using HrefFn = AdaString (*)(const void*);

  AdaBaseline() = default;

  void* handle_ = nullptr;
  ParseFn parse_ = nullptr;
  IsValidFn is_valid_ = nullptr;
  HrefFn href_ = nullptr;
};

}  // namespace quorvin::bench
