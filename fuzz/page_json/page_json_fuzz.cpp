// The input is a text as a page's message carries it. The fast reader must give what
// nlohmann::json::parse gives: the same values of the same types all the way down (an unsigned
// integer is not a signed one, -0.0 is not 0), or a discarded value for both.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/ipc/page_json.hpp"

namespace {

using nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

void require_same(const json& ours, const json& expected) {
  require(ours.type() == expected.type() && ours.size() == expected.size());
  if (ours.is_structured()) {
    auto a = ours.begin();
    for (auto b = expected.begin(); b != expected.end(); ++a, ++b) {
      if (ours.is_object()) require(a.key() == b.key());
      require_same(*a, *b);
    }
  } else if (!ours.is_discarded()) {
    require(ours.dump() == expected.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require_same(quorvin::shell::read_page_json(text), json::parse(text, nullptr, false));
  return 0;
}
