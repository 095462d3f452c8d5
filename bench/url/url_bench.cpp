// URLs per second for the URL Standard's test inputs and for typical dashboard URLs, with the
// number of heap allocations each parse makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/url/url.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counts every allocation the benchmark makes, so the allocations per URL can be reported.
// GCC takes free() in a replaced operator delete for a mismatch; here it is the pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using quorvin::url::Url;

struct Case {
  std::string input;
  std::optional<Url> base;
};

std::vector<Case> load_testdata() {
  std::vector<Case> cases;
  std::ifstream in(QUORVIN_URLTESTDATA);
  if (!in) return cases;
  for (const auto& c : nlohmann::json::parse(in, nullptr, false)) {
    if (!c.is_object()) continue;
    Case item{c["input"].get<std::string>(), std::nullopt};
    if (c["base"].is_string()) {
      item.base = quorvin::url::parse(c["base"].get<std::string>());
      if (!item.base) continue;  // the constructor fails before parsing the input
    }
    cases.push_back(std::move(item));
  }
  return cases;
}

const std::vector<Case> kDashboardUrls = [] {
  std::vector<Case> cases;
  for (const char* input : {
           "https://app.quorvin.cz/",
           "https://app.quorvin.cz/dashboard",
           "https://app.quorvin.cz/dashboard/projects/4821/settings?tab=members&sort=name#invite",
           "https://app.quorvin.cz/api/v1/reports?from=2026-01-01&to=2026-03-31&format=json",
           "https://auth.quorvin.cz/oauth/callback?code=SplxlOBeZQQYbYS6WxSbIA&state=af0ifjsldkj",
           "https://cdn.quorvin.cz/assets/app.3f9c2b1e.js",
           "https://app.quorvin.cz:443/notifications?unread=1",
           "https://updates.quorvin.cz/linux/x86_64/quorvin-1.3.3.tar.zst",
       }) {
    cases.push_back({input, std::nullopt});
  }
  return cases;
}();

void run(benchmark::State& state, const std::vector<Case>& cases) {
  if (cases.empty()) {
    state.SkipWithError("no input: urltestdata.json not found at " QUORVIN_URLTESTDATA);
    return;
  }
  const long allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& c : cases) {
      auto url = quorvin::url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  const auto parsed = static_cast<double>(state.iterations() * cases.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cases.size()));
  state.counters["URLs/s"] = benchmark::Counter(parsed, benchmark::Counter::kIsRate);
  state.counters["allocs/URL"] =
      static_cast<double>(g_allocations.load() - allocations_before) / parsed;
}

void BM_UrlTestData(benchmark::State& state) {
  static const std::vector<Case> cases = load_testdata();
  run(state, cases);
}
BENCHMARK(BM_UrlTestData);

void BM_DashboardUrls(benchmark::State& state) {
  run(state, kDashboardUrls);
}
BENCHMARK(BM_DashboardUrls);

}  // namespace

BENCHMARK_MAIN();
