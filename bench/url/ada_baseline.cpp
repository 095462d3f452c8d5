#include "ada_baseline.hpp"

#include <dlfcn.h>

#include <utility>

namespace quorvin::bench {

namespace {

// ada::parse<ada::url_aggregator>(std::string_view, const ada::url_aggregator*). On x86-64 its
// by-value result comes through a hidden first pointer, and the string_view in two registers
// (length, then data), so the function pointer type below is its exact call.
constexpr const char* kParseSymbol =
    "_ZN3ada5parseINS_14url_aggregatorEEEN2tl8expectedIT_NS_6errorsEEESt17basic_string_viewIcSt11"
    "char_traitsIcEEPKS4_";

}  // namespace

std::expected<AdaBaseline, std::string> AdaBaseline::open(const std::string& library) {
  AdaBaseline ada;
  ada.handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (ada.handle_ == nullptr) return std::unexpected(std::string(dlerror()));
  auto find = [&](const char* name) { return dlsym(ada.handle_, name); };
  ada.parse_ = reinterpret_cast<ParseFn>(find(kParseSymbol));
  ada.is_valid_ = reinterpret_cast<IsValidFn>(find("ada_is_valid"));
  ada.href_ = reinterpret_cast<HrefFn>(find("ada_get_href"));
  if (ada.parse_ == nullptr || ada.is_valid_ == nullptr || ada.href_ == nullptr) {
    return std::unexpected("ada's symbols are missing from " + library);
  }
  return ada;
}

bool AdaBaseline::built_in() {
  return false;
}

AdaBaseline::AdaBaseline(AdaBaseline&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      parse_(other.parse_),
      is_valid_(other.is_valid_),
      href_(other.href_) {}

AdaBaseline::~AdaBaseline() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool AdaBaseline::parse(std::string_view input, const Result* base, Result& out) const {
  // The value sits at the start of tl::expected's storage, so a Result is also the base URL.
  parse_(out.bytes, input.size(), input.data(), base ? base->bytes : nullptr);
  return is_valid_(out.bytes);
}

void AdaBaseline::release(Result& parsed) const {
  // url_aggregator has a virtual destructor, declared first: slot 0 of its vtable is the
  // complete-object destructor, which frees the href buffer in place.
  using Destructor = void (*)(void*);
  auto* const* vtable = *reinterpret_cast<Destructor* const*>(parsed.bytes);
  vtable[0](parsed.bytes);
}

std::string_view AdaBaseline::href(const Result& parsed) const {
  const AdaString href = href_(parsed.bytes);
  return {href.data, href.length};
}

}  // namespace quorvin::bench
