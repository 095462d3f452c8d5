// Runs the URL Standard's conformance data (web-platform-tests url/resources) the way the
// Standard's own harness does: through the URL parser, comparing what the JavaScript URL
// getters would return.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/url/form_urlencoded.hpp"
#include "base/url/url.hpp"

namespace quorvin::url {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cases that cannot be run here, keyed by "file: input", with the reason.
const std::map<std::string, std::string> kNotApplicable = {
    {"IdnaTestV2.json: ",
     "an empty domain cannot reach the host parser through a URL (\"https:///x\" has host \"x\"); "
     "the Standard's harness skips it too"},
};

// Cases that run but cannot pass with the ICU this is built against. They are reported, and a
// listed case that passes (with a newer ICU) is reported too.
constexpr const char* kNewerThanIcu =
    "needs a CJK Extension J ideograph (U+32931, U+32B9A), assigned in Unicode 17.0; ICU 72's "
    "IDNA data predates it and rejects it as unassigned";
// The keys hold the input as it is after JSON decoding, in the "file: input" form that Tally
// builds for its lookups.
const std::map<std::string, std::string> kKnownFailures = {
    {"IdnaTestV2.json: \U00032931"
     "20.\u97F3.\uA866"
     "1.",
     kNewerThanIcu},
    {"IdnaTestV2.json: \U00032B9A"
     "9\uA369\u17D3.ss",
     kNewerThanIcu},
    {"IdnaTestV2.json: \U00032B9A"
     "9\uA369\u17D3.SS",
     kNewerThanIcu},
};

// QUORVIN_TESTDATA_DIR is a macro that the build has to define.
fs::path data_dir() {
  return fs::path(QUORVIN_TESTDATA_DIR) / "url";
}

bool is_high_surrogate(unsigned unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(unsigned unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Reads the UTF-16 code unit of the "\\uXXXX" escape at `at`, if there is one.
std::optional<unsigned> escape_at(const std::string& text, std::size_t at) {
  // The length is checked first, so `at` may lie at or past the end of the text. The four
  // characters after the "u" must be hex digits, as valid JSON guarantees, because std::stoul
  // throws if it finds no digit to read.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return static_cast<unsigned>(std::stoul(text.substr(at + 2, 4), nullptr, 16));
}

// JavaScript turns a lone surrogate into U+FFFD when a string becomes a URL; the JSON parser
// rejects lone surrogates, so they are replaced before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const auto unit = escape_at(text, i);
    if (!unit) {  // another escape: keep it and the escaped character
      out.append(text, i, 2);
      ++i;
      continue;
    }
    const auto next = escape_at(text, i + 6);
    if (is_high_surrogate(*unit) && next && is_low_surrogate(*next)) {
      // A pair is two escapes of six characters. The index moves by 11 because the loop adds the
      // twelfth step; the single escapes below move by 5 for the same reason.
      out.append(text, i, 12);
      i += 11;
    } else if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      out.append("\\uFFFD");
      i += 5;
    } else {
      out.append(text, i, 6);
      i += 5;
    }
  }
  return out;
}

// Returns nothing when the file cannot be opened. Malformed JSON is not reported that way:
// json::parse throws.
std::optional<json> load(const std::string& name) {
  // Binary mode keeps the size from tellg equal to the number of bytes read.
  std::ifstream in(data_dir() / name, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return json::parse(replace_lone_surrogates(text));
}

// What the JavaScript URL getters return.
struct JsView {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

// Adds the punctuation that the getters include and Url leaves out: ":" after the scheme, "?"
// before the query and "#" before the fragment.
JsView js_view(const Url& url) {
  JsView v;
  v.href = url.href();
  v.protocol = std::string(url.scheme()) + ":";
  v.username = url.username();
  v.password = url.password();
  v.hostname = url.host();
  v.port = url.port() ? std::to_string(*url.port()) : "";
  // Built from hostname and port, so both must be filled in before this. With host "a.cz" and port
  // 8443 it gives "a.cz:8443"; without a port it is just the hostname.
  v.host = v.hostname + (url.port() ? ":" + v.port : "");
  v.pathname = url.pathname();
  const auto query = url.query().value_or("");
  v.search = query.empty() ? "" : "?" + std::string(query);
  const auto fragment = url.fragment().value_or("");
  v.hash = fragment.empty() ? "" : "#" + std::string(fragment);
  return v;
}

// Tallies one file's cases and remembers how failing ones went wrong.
class Tally {
 public:
  explicit Tally(std::string file) : file_(std::move(file)) {}

  // Returns false when the case is listed as not applicable (it is then counted as such).
  bool applies(const std::string& input) {
    // An empty input in IdnaTestV2.json gives the key "IdnaTestV2.json: ", with nothing after the
    // space.
    const auto it = kNotApplicable.find(file_ + ": " + input);
    if (it == kNotApplicable.end()) return true;
    ++not_applicable_;
    std::cout << "  not applicable: \"" << input << "\": " << it->second << "\n";
    return false;
  }

  // Puts a case into one of three groups: passed, known failure or failed. Being listed as known
  // does not stop a case from counting as passed, and a known failure is printed without failing
  // the test.
  void record(const std::string& input, const std::string& label,
              const std::vector<std::string>& problems) {
    ++total_;
    const auto known = kKnownFailures.find(file_ + ": " + input);
    if (known != kKnownFailures.end()) {
      std::cout << "  known failure " << label << ": " << known->second
                << (problems.empty() ? " (but it passed here: the entry can go)" : "") << "\n";
    }
    if (problems.empty()) {
      ++passed_;
      return;
    }
    if (known != kKnownFailures.end()) {
      ++known_failures_;
      return;
    }
    std::string message = label;
    for (const auto& problem : problems) message += "\n    " + problem;
    // Kept until finish() reports it, so a test that does not call finish() would hide its
    // failures.
    failures_.push_back(message);
  }

  // Prints the summary first and then raises one test failure for each unexpected one, so that a
  // bad case does not stop the rest of the file.
  void finish() const {
    std::cout << file_ << ": " << total_ << " cases, " << passed_ << " passed, " << failures_.size()
              << " failed";
    if (known_failures_ > 0) std::cout << ", " << known_failures_ << " known failures";
    if (not_applicable_ > 0) std::cout << ", " << not_applicable_ << " not applicable";
    std::cout << "\n";
    for (const auto& failure : failures_) ADD_FAILURE() << failure;
  }

 private:
  std::string file_;
  // The sum of passed, known and unexpected failures. Cases that do not apply are left out, as
  // they never reach record().
  int total_ = 0;
  int passed_ = 0;
  int not_applicable_ = 0;
  int known_failures_ = 0;
  std::vector<std::string> failures_;
};

// Collects the difference where EXPECT_EQ would fail the test at once, because record() must first
// see whether the case is a known failure.
void expect_field(std::vector<std::string>& problems, const char* name, const std::string& got,
                  const std::string& want) {
  if (got != want)
    problems.push_back(std::string(name) + ": got \"" + got + "\", want \"" + want + "\"");
}

// Returns a list of differences; an empty list means that the case passed.
std::vector<std::string> check_url_case(const json& c) {
  std::vector<std::string> problems;
  std::optional<Url> base;
  if (c.contains("base") && c["base"].is_string()) base = parse(c["base"].get<std::string>());
  // Kept apart from `base` to tell "no base" from "a base that does not parse". A null base in the
  // data counts as none, and the input is then parsed on its own.
  const bool base_given = c.contains("base") && c["base"].is_string();
  std::optional<Url> url;
  // When a base was given but did not parse, url stays empty, which is the right outcome for a
  // case that expects failure.
  if (!base_given || base) url = parse(c["input"].get<std::string>(), base ? &*base : nullptr);
  // The key is absent from cases that should parse, hence the default of false. Returning here
  // also matters because operator[] on a const json must not be used with a missing key, and a
  // failure case need not have the fields read below.
  if (c.value("failure", false)) {
    if (url) problems.push_back("parsed to \"" + std::string(url->href()) + "\", want failure");
    return problems;
  }
  if (!url) return {"failed to parse"};
  const JsView v = js_view(*url);
  expect_field(problems, "href", v.href, c["href"]);
  expect_field(problems, "protocol", v.protocol, c["protocol"]);
  expect_field(problems, "username", v.username, c["username"]);
  expect_field(problems, "password", v.password, c["password"]);
  expect_field(problems, "host", v.host, c["host"]);
  expect_field(problems, "hostname", v.hostname, c["hostname"]);
  expect_field(problems, "port", v.port, c["port"]);
  expect_field(problems, "pathname", v.pathname, c["pathname"]);
  expect_field(problems, "search", v.search, c["search"]);
  expect_field(problems, "hash", v.hash, c["hash"]);
  // Not all cases state an origin or searchParams, so these two are checked just where present.
  if (c.contains("origin"))
    expect_field(problems, "origin", url->origin().serialize(), c["origin"]);
  if (c.contains("searchParams")) {
    // A missing query is read as an empty list. Serialising the pairs again gives one string to
    // compare, with the form encoding applied.
    const auto pairs = parse_form_urlencoded(url->query().value_or(""));
    expect_field(problems, "searchParams", serialize_form_urlencoded(pairs), c["searchParams"]);
  }
  return problems;
}

// toascii.json and IdnaTestV2.json: the input is the host of "https://<input>/x".
std::vector<std::string> check_host_case(const json& c) {
  const auto url = parse("https://" + c["input"].get<std::string>() + "/x");
  // A null output means that the host must be refused.
  if (c["output"].is_null()) {
    if (url) return {"parsed to \"" + std::string(url->href()) + "\", want failure"};
    return {};
  }
  if (!url) return {"failed to parse"};
  const std::string want = c["output"];
  std::vector<std::string> problems;
  const JsView v = js_view(*url);
  expect_field(problems, "host", v.host, want);
  expect_field(problems, "hostname", v.hostname, want);
  // The path shows that the input stayed within the host: a "/" or "?" in it would have ended the
  // host early and changed what follows.
  expect_field(problems, "pathname", v.pathname, "/x");
  expect_field(problems, "href", v.href, "https://" + want + "/x");
  return problems;
}

class UrlConformance : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so a machine without the data reports a
  // skip and not a failure.
  void SetUp() override {
    if (!fs::is_directory(data_dir())) {
      GTEST_SKIP() << "URL conformance data not found in " << data_dir()
                   << " (set QUORVIN_TESTDATA_DIR)";
    }
  }

  // Once the directory exists, a missing file is an error. The empty array lets the caller's loop
  // run zero times, with the failure already recorded.
  static json require(const std::string& name) {
    auto data = load(name);
    if (!data) ADD_FAILURE() << "cannot read " << (data_dir() / name);
    return data.value_or(json::array());
  }

  // Names the base as well, since the same input may appear with several bases.
  static std::string label(const json& c) {
    std::string text = "input \"" + c["input"].get<std::string>() + "\"";
    if (c.contains("base") && c["base"].is_string())
      text += " base \"" + c["base"].get<std::string>() + "\"";
    return text;
  }
};

TEST_F(UrlConformance, UrlTestData) {
  Tally tally("urltestdata.json");
  for (const auto& c : require("urltestdata.json")) {
    // The arrays also hold plain strings as remarks between the cases; those are skipped.
    if (c.is_object()) tally.record(c["input"], label(c), check_url_case(c));
  }
  tally.finish();
}

TEST_F(UrlConformance, ToAscii) {
  Tally tally("toascii.json");
  for (const auto& c : require("toascii.json")) {
    if (c.is_object()) tally.record(c["input"], label(c), check_host_case(c));
  }
  tally.finish();
}

TEST_F(UrlConformance, IdnaTestV2) {
  Tally tally("IdnaTestV2.json");
  for (const auto& c : require("IdnaTestV2.json")) {
    // applies() has to come before record(), or an excluded case would be counted in the total and
    // checked.
    if (c.is_object() && tally.applies(c["input"]))
      tally.record(c["input"], label(c), check_host_case(c));
  }
  tally.finish();
}

// Queries and fragments are always UTF-8 here, so only the "utf-8" outputs apply.
TEST_F(UrlConformance, PercentEncodingUtf8) {
  Tally tally("percent-encoding.json");
  int other_encodings = 0;
  for (const auto& c : require("percent-encoding.json")) {
    if (!c.is_object()) continue;
    // Counts the outputs that are not checked, for the note at the end. An output with "utf-8" and
    // two other encodings adds 2. This comes before the check below so that cases without a
    // "utf-8" output are counted too.
    other_encodings +=
        static_cast<int>(c["output"].size()) - (c["output"].contains("utf-8") ? 1 : 0);
    if (!c["output"].contains("utf-8")) continue;
    const std::string input = c["input"];
    const std::string want = c["output"]["utf-8"];
    // The input is used as query and as fragment, so one parse checks the encoding in both places.
    const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    std::vector<std::string> problems;
    if (!url) {
      problems.push_back("failed to parse");
    } else {
      const JsView v = js_view(*url);
      expect_field(problems, "search", v.search, "?" + want);
      expect_field(problems, "hash", v.hash, "#" + want);
    }
    tally.record(input, label(c), problems);
  }
  tally.finish();
  std::cout << "  (" << other_encodings
            << " outputs for other encodings do not apply: this library encodes as UTF-8 only)\n";
}

}  // namespace
}  // namespace quorvin::url
