// The ada baseline built from ada's source with this build's compiler and flags: the same
// interface as the libnode build, calling ada::parse directly.

#include <ada.h>

#include <new>
#include <utility>

#include "ada_baseline.hpp"

namespace quorvin::bench {
namespace {

using Parsed = ada::result<ada::url_aggregator>;
// Results are constructed inside the caller's bytes, so too small a buffer must stop the build.
static_assert(sizeof(Parsed) <= sizeof(AdaBaseline::Result));
static_assert(alignof(Parsed) <= alignof(AdaBaseline::Result));

// Valid only between a successful parse() and release(); launder is needed because the object was
// made by placement new in raw bytes.
Parsed& parsed_in(AdaBaseline::Result& storage) {
  return *std::launder(reinterpret_cast<Parsed*>(storage.bytes));
}

const Parsed& parsed_in(const AdaBaseline::Result& storage) {
  return *std::launder(reinterpret_cast<const Parsed*>(storage.bytes));
}

}  // namespace

std::expected<AdaBaseline, std::string> AdaBaseline::open(const std::string&) {
  return AdaBaseline();
}

// True makes main skip the libnode search, and open() ignores its path.
bool AdaBaseline::built_in() {
  return true;
}

AdaBaseline::AdaBaseline(AdaBaseline&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      parse_(other.parse_),
      is_valid_(other.is_valid_),
      href_(other.href_) {}

AdaBaseline::~AdaBaseline() = default;

// On success a live object stays in out and the caller must release() it once; on failure it is
// destroyed here, so release() must not follow.
bool AdaBaseline::parse(std::string_view input, const Result* base, Result& out) const {
  const ada::url_aggregator* base_url = base ? &*parsed_in(*base) : nullptr;
  Parsed* parsed = new (out.bytes) Parsed(ada::parse<ada::url_aggregator>(input, base_url));
  if (parsed->has_value()) return true;
  parsed->~Parsed();
  return false;
}

// Only the destructor runs; the storage stays the caller's, so ada_pass can reuse one Result.
void AdaBaseline::release(Result& parsed) const {
  parsed_in(parsed).~Parsed();
}

// The view points into parsed, so use it before release().
std::string_view AdaBaseline::href(const Result& parsed) const {
  return parsed_in(parsed)->get_href();
}

}  // namespace quorvin::bench
