// URL parsing time per URL, ours against the ada URL parser, over the URL Standard's test inputs
// and over typical dashboard URLs. Both parse the same inputs in the same process, in
// alternating rounds; base URLs are parsed once up front by each side. Prints the table rows
// and the heap allocations each of our parses makes.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ada_baseline.hpp"
#include "base/url/url.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counts every allocation, so the allocations per URL can be reported.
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

using quorvin::bench::AdaBaseline;
using quorvin::url::Url;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

struct Prepared {
  std::string input;
  std::optional<Url> base;
  // Heap-held: ada's result keeps pointers into itself (the href's short-string buffer), so it
  // never moves once parsed.
  std::unique_ptr<AdaBaseline::Result> ada_base;
};

std::vector<Case> load_testdata() {
  std::vector<Case> cases;
  std::ifstream in(QUORVIN_URLTESTDATA);
  if (!in) return cases;
  for (const auto& c : nlohmann::json::parse(in, nullptr, false)) {
    if (!c.is_object()) continue;
    Case item{c["input"].get<std::string>(), std::nullopt};
    if (c["base"].is_string()) item.base = c["base"].get<std::string>();
    cases.push_back(std::move(item));
  }
  return cases;
}

// Dashboard-like URLs, generated from a fixed seed so every run parses the same ones: the
// service's hosts, paths of words, ids and hashed asset names, queries, fragments, now and then
// a port, a percent-encoded or non-ASCII segment, and (`with_relative`) relative references
// against a dashboard page; without them, every input is an absolute URL.
std::vector<Case> dashboard_urls(std::size_t count, bool with_relative) {
  constexpr std::array kHosts{"app.quorvin.cz",  "app.quorvin.cz", "app.quorvin.cz",
                              "auth.quorvin.cz", "cdn.quorvin.cz", "updates.quorvin.cz",
                              "api.quorvin.cz"};
  constexpr std::array kWords{"dashboard",     "projects", "settings", "reports",  "members",
                              "notifications", "api",      "v1",       "invoices", "teams",
                              "messages",      "assets",   "oauth",    "callback", "exports"};
  constexpr std::array kKeys{"tab",    "sort", "page",  "from", "to",    "format",
                             "unread", "q",    "state", "code", "filter"};
  constexpr std::array kOdd{"Q1%202026", "zpr\xC3\xA1vy", "a b", "%7Euser", "caf%C3%A9"};
  constexpr char kBase[] = "https://app.quorvin.cz/dashboard/projects/4821/";
  std::mt19937 random(20260101);  // the engine's sequence is fixed by the standard
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto pick = [&](const auto& list) { return std::string(list[below(list.size())]); };
  const auto token = [&](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += "0123456789abcdef"[below(16)];
    return text;
  };
  const auto segment = [&] {
    switch (below(10)) {
      case 0:
        return std::to_string(below(100000));
      case 1:
        return "app." + token(8) + ".js";
      case 2:
        return pick(kOdd);
      default:
        return pick(kWords);
    }
  };
  std::vector<Case> cases;
  while (cases.size() < count) {
    const bool relative = below(100) < 15 && with_relative;
    std::string url;
    if (!relative) {
      url = "https://" + pick(kHosts);
      if (below(100) < 8) url += below(2) ? ":443" : ":8443";
    }
    const std::size_t segments = relative && below(4) == 0 ? 0 : 1 + below(5);
    for (std::size_t i = 0; i < segments; ++i)
      url += (relative && i == 0 && below(3) == 0 ? "../" : "/") + segment();
    if (url.empty()) url = "./";
    for (std::size_t i = 0, n = below(5); i < n; ++i) {
      url += i == 0 ? '?' : '&';
      url += pick(kKeys) + "=" + (below(3) == 0 ? token(22) : segment());
    }
    if (below(100) < 15) url += "#" + pick(kWords);
    cases.push_back({std::move(url), relative ? std::optional<std::string>(kBase) : std::nullopt});
  }
  return cases;
}

// Parses each base once on both sides; a case whose base fails on either side is left out, as
// the URL constructor fails before it looks at the input.
std::vector<Prepared> prepare(const std::vector<Case>& cases, const AdaBaseline* ada) {
  std::vector<Prepared> prepared;
  for (const auto& c : cases) {
    Prepared item{c.input, std::nullopt, nullptr};
    if (c.base) {
      item.base = quorvin::url::parse(*c.base);
      if (!item.base) continue;
      if (ada) {
        item.ada_base = std::make_unique<AdaBaseline::Result>();
        if (!ada->parse(*c.base, nullptr, *item.ada_base)) continue;
      }
    }
    prepared.push_back(std::move(item));
  }
  return prepared;
}

void release_bases(std::vector<Prepared>& cases, const AdaBaseline& ada) {
  for (auto& c : cases) {
    if (c.ada_base) ada.release(*c.ada_base);
  }
}

template <typename T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

double ours_pass(const std::vector<Prepared>& cases, int passes) {
  const auto start = Clock::now();
  for (int p = 0; p < passes; ++p) {
    for (const auto& c : cases) {
      auto url = quorvin::url::parse(c.input, c.base ? &*c.base : nullptr);
      keep(url);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double ada_pass(const std::vector<Prepared>& cases, int passes, const AdaBaseline& ada) {
  AdaBaseline::Result result;
  const auto start = Clock::now();
  for (int p = 0; p < passes; ++p) {
    for (const auto& c : cases) {
      if (ada.parse(c.input, c.ada_base.get(), result)) {
        keep(result);
        ada.release(result);
      }
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Half the interquartile range of the per-round ratios, relative to their median.
double spread(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  const double q1 = ratios[ratios.size() / 4];
  const double q3 = ratios[(ratios.size() * 3) / 4];
  return (q3 - q1) / 2 / median(ratios) * 100;
}

double allocations_per_url(const std::vector<Prepared>& cases) {
  const long before = g_allocations.load();
  ours_pass(cases, 1);
  return static_cast<double>(g_allocations.load() - before) / static_cast<double>(cases.size());
}

// Both parsers must agree on which inputs fail, or the comparison would time different work.
void report_agreement(const char* name, const std::vector<Prepared>& cases,
                      const AdaBaseline& ada) {
  std::size_t same = 0;
  for (const auto& c : cases) {
    auto ours = quorvin::url::parse(c.input, c.base ? &*c.base : nullptr);
    AdaBaseline::Result theirs;
    const bool ada_ok = ada.parse(c.input, c.ada_base.get(), theirs);
    if (ours.has_value() == ada_ok && (!ada_ok || ours->href() == ada.href(theirs))) ++same;
    if (ada_ok) ada.release(theirs);
  }
  std::printf("%s: %zu inputs, %zu parsed alike by both (success and href)\n", name, cases.size(),
              same);
}

void compare(const char* figure, std::vector<Prepared>& cases, const AdaBaseline& ada, int rounds) {
  report_agreement(figure, cases, ada);
  // Enough passes for a sample of about 20 ms.
  const double per_pass = std::max(1.0, ours_pass(cases, 20) / 20);
  const int passes = std::max(1, static_cast<int>(20e6 / per_pass));
  const double urls = static_cast<double>(passes) * static_cast<double>(cases.size());
  std::vector<double> ours, theirs, ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = ours_pass(cases, passes) / urls;
      b = ada_pass(cases, passes, ada) / urls;
    } else {
      b = ada_pass(cases, passes, ada) / urls;
      a = ours_pass(cases, passes) / urls;
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  const double ours_ns = median(ours), ada_ns = median(theirs);
  std::printf("%s: %.1f allocations per URL (ours)\n", figure, allocations_per_url(cases));
  std::printf("ROW\t%s, vs %s\t%.1f ns/URL\t%.1f ns/URL\t%.2f\t±%.1f%%\t%d\n", figure,
              QUORVIN_ADA_BUILD, ours_ns, ada_ns, ours_ns / ada_ns, spread(ratios), rounds);
  std::fflush(stdout);
}

std::string find_libnode() {
  if (const char* path = std::getenv("QUORVIN_ADA_LIBNODE")) return path;
  for (const char* path : {QUORVIN_ADA_LIBNODE, "/usr/lib/x86_64-linux-gnu/libnode.so.108"}) {
    if (std::filesystem::exists(path)) return path;
  }
  // Unpacks Debian's libnode into the build folder (not installed: it conflicts with other
  // Node.js packages).
  std::printf("ada baseline: unpacking Debian's libnode108 (%s)\n", QUORVIN_ADA_FETCH);
  std::fflush(stdout);
  if (std::system(QUORVIN_ADA_FETCH) == 0 && std::filesystem::exists(QUORVIN_ADA_LIBNODE)) {
    return QUORVIN_ADA_LIBNODE;
  }
  return {};
}

constexpr int kDashboardUrls = 1000;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 21;
  // One input set alone ("standard", "dashboard" or "absolute"), e.g. for callgrind.
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const char* set) { return only.empty() || only == set; };
  const std::string libnode = AdaBaseline::built_in() ? std::string() : find_libnode();
  auto ada = !AdaBaseline::built_in() && libnode.empty()
                 ? std::unexpected(std::string("libnode.so.108 not found"))
                 : AdaBaseline::open(libnode);
  if (!ada) {
    std::printf("ada baseline unavailable: %s\n", ada.error().c_str());
    std::printf("ROW\tURL parsing, URL Standard inputs\t-\t-\t-\t-\t0\n");
    std::printf("ROW\tURL parsing, %d dashboard-like URLs\t-\t-\t-\t-\t0\n", kDashboardUrls);
    std::printf("ROW\tURL parsing, %d absolute dashboard URLs\t-\t-\t-\t-\t0\n", kDashboardUrls);
    return 1;
  }
  std::printf("ada baseline: %s%s%s\n", QUORVIN_ADA_BUILD, libnode.empty() ? "" : ", ",
              libnode.c_str());
  // A set that is not wanted is not even prepared, so that a profile shows only the one run.
  std::vector<Prepared> testdata;
  if (wanted("standard")) {
    testdata = prepare(load_testdata(), &*ada);
    if (testdata.empty()) {
      std::printf("no input: urltestdata.json not found at %s\n", QUORVIN_URLTESTDATA);
    } else {
      compare("URL parsing, URL Standard inputs", testdata, *ada, rounds);
    }
  }
  std::vector<Prepared> dashboard;
  if (wanted("dashboard")) {
    dashboard = prepare(dashboard_urls(kDashboardUrls, true), &*ada);
    const std::string figure =
        "URL parsing, " + std::to_string(kDashboardUrls) + " dashboard-like URLs";
    compare(figure.c_str(), dashboard, *ada, rounds);
  }
  // The same generator without relative references: absolute URLs alone, as a page's links and
  // the shell's own addresses mostly are.
  if (wanted("absolute")) {
    auto absolute = prepare(dashboard_urls(kDashboardUrls, false), &*ada);
    const std::string absolute_figure =
        "URL parsing, " + std::to_string(kDashboardUrls) + " absolute dashboard URLs";
    compare(absolute_figure.c_str(), absolute, *ada, rounds);
  }
  release_bases(testdata, *ada);
  release_bases(dashboard, *ada);
  return 0;
}
