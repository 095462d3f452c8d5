/*
 * Turns the service's JSON document into a Manifest and decides whether that manifest has anything
 * for the running build. Parsing goes member by member and returns at the first fault, so a
 * Manifest that comes back has passed all the checks and holds either the platform map or the
 * `everywhere` entry, not both. The offer step then compares versions before it looks for an
 * entry, trying the platform keys in the order given. No state is kept between calls, and faults
 * travel back as text in the std::expected results.
 */
#include "desktop_updates/manifest.hpp"

#include <algorithm>

#include "base/url/url.hpp"

namespace quorvin::desktop_updates {
namespace {

using json = nlohmann::json;
using Error = std::unexpected<std::string>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of `count` digits at `at`, or -1 when they are not all digits.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // A text that is too short yields -1 like a non-digit does, so callers may ask for positions
  // past the end. They ask for four digits at most, which keeps the value far inside an int.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 1900 has 28 days in February, 2000
  // has 29. `month` indexes the table unchecked, so the caller must have confirmed 1 to 12.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), "T" and "Z" in either case,
// a leap second (60) allowed.
bool is_rfc3339_date_time(std::string_view text) {
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // Passing this test also proves that the text has at least 19 characters, since the seconds were
  // read at 17 and 18. The separator checks below can therefore index up to text[16], and
  // days_in_month gets a valid month.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return false;
  }
  if (day > days_in_month(year, month)) return false;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    // A point must be followed by at least one digit: "10:00:00.5Z" passes, "10:00:00.Z" does not.
    const auto end = std::find_if_not(text.begin() + at + 1, text.end(), is_digit);
    if (end == text.begin() + at + 1) return false;
    at = static_cast<std::size_t>(end - text.begin());
  }
  const auto zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  // A time without any zone leaves `zone` empty and is refused here; the size test comes first so
  // that the indexing stays in range.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const int offset_hour = digits(zone, 1, 2);
  const int offset_minute = digits(zone, 4, 2);
  return offset_hour >= 0 && offset_hour <= 23 && offset_minute >= 0 && offset_minute <= 59;
}

// The member `name` when present: a string, or an error naming it.
std::expected<std::optional<std::string>, std::string> optional_string(const json& object,
                                                                       const char* name) {
  const auto it = object.find(name);
  // Absence is a success with an empty optional, so callers test twice: first for the error, then
  // for a value. A JSON null is present and no string, hence an error.
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) return Error(std::string("manifest member \"") + name + "\" is no string");
  return it->get<std::string>();
}

std::expected<PlatformEntry, std::string> parse_entry(const json& object, std::string_view what) {
  if (!object.is_object()) return Error(std::string(what) + " is no object");
  auto url = optional_string(object, "url");
  if (!url) return Error(url.error());
  auto signature = optional_string(object, "signature");
  if (!signature) return Error(signature.error());
  if (!*url || !*signature) return Error(std::string(what) + " lacks \"url\" or \"signature\"");
  // The parse result serves only as a check; the entry keeps the URL text as it was written.
  if (!url::parse(**url)) return Error(std::string(what) + " has no absolute URL");
  return PlatformEntry{std::move(**url), std::move(**signature)};
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(const json& document) {
  if (!document.is_object()) return Error("manifest is no JSON object");
  Manifest manifest;

  // "name" stands in only when "version" is absent, not when it is of the wrong type.
  auto version_text = optional_string(document, document.contains("version") ? "version" : "name");
  if (!version_text) return Error(version_text.error());
  if (!*version_text) return Error("manifest names no version");
  // "v1.2.3" is parsed as 1.2.3, while version_text keeps the "v" until offer() strips it.
  auto version = semver::parse(semver::strip_leading_v(**version_text));
  if (!version) return Error("manifest version is no semantic version");
  manifest.version = std::move(*version);
  manifest.version_text = std::move(**version_text);

  auto notes = optional_string(document, "notes");
  if (!notes) return Error(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(document, "pub_date");
  if (!pub_date) return Error(pub_date.error());
  if (*pub_date && !is_rfc3339_date_time(**pub_date)) {
    return Error("manifest pub_date is no RFC 3339 date-time");
  }
  manifest.pub_date = std::move(*pub_date);

  // Once "platforms" is present, a top-level "url" is not looked at. One bad entry rejects the
  // manifest even when it is for another platform, and an empty object is accepted, leaving
  // offer() without an entry to find.
  if (const auto platforms = document.find("platforms"); platforms != document.end()) {
    if (!platforms->is_object()) return Error("manifest member \"platforms\" is no object");
    for (const auto& [key, value] : platforms->items()) {
      auto entry = parse_entry(value, "platform entry \"" + key + "\"");
      if (!entry) return Error(entry.error());
      manifest.platforms.emplace(key, std::move(*entry));
    }
  } else {
    auto entry = parse_entry(document, "manifest");
    if (!entry) return Error(entry.error());
    manifest.everywhere = std::move(*entry);
  }
  return manifest;
}

std::expected<std::optional<Offer>, std::string> offer(const Manifest& manifest,
                                                       const semver::Version& running,
                                                       bool allow_downgrades,
                                                       std::span<const std::string> platform_keys) {
  // Build metadata plays no part: another build of the running release would still call
  // itself the older version once installed, and be offered again at every check.
  const auto order = semver::precedence(manifest.version, running);
  // With 2.0.0 running, a manifest for 1.9.0 gives an order below zero: offered only when
  // downgrades are allowed.
  const bool offered = allow_downgrades ? order != 0 : order > 0;
  if (!offered) return std::nullopt;

  const PlatformEntry* entry = manifest.everywhere ? &*manifest.everywhere : nullptr;
  // The loop ends at the first match, so the order of the keys decides; with a top-level entry it
  // does not run at all.
  for (std::size_t i = 0; entry == nullptr && i < platform_keys.size(); ++i) {
    if (const auto it = manifest.platforms.find(platform_keys[i]); it != manifest.platforms.end()) {
      entry = &it->second;
    }
  }
  if (entry == nullptr) return Error("manifest has no entry for this platform");
  return Offer{std::string(semver::strip_leading_v(manifest.version_text)), entry->url,
               entry->signature};
}

std::vector<std::string> platform_keys(std::string_view processor,
                                       std::optional<std::string_view> installer) {
  // "x86_64" with installer "deb" gives "linux-x86_64-deb", then "linux-x86_64" as the fallback.
  const std::string base = "linux-" + std::string(processor);
  if (!installer) return {base};
  return {base + "-" + std::string(*installer), base};
}

}  // namespace quorvin::desktop_updates
