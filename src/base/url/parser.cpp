// The URL Standard's basic URL parser (without state override). It writes the serialisation
// straight into the result's href as it goes; every change the state machine makes to the path
// or later components happens at the end of that string, so no component is kept apart.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"
#include "base/url/canonical.hpp"
#include "base/url/percent_encode.hpp"
#include "base/url/url.hpp"

namespace quorvin::url {
namespace {

// Outside the 0 to 255 that Parser::at() returns for real bytes, so neither a NUL nor a 0xFF byte
// reads as the end of input.
constexpr int kEof = -1;
constexpr std::size_t kNpos = std::string_view::npos;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Only `a` is folded, so `lower` must already be in lower case.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

// finish_segment() asks this about text it has already written out, where an escaped dot still
// counts as a dot: "%2E." folds to "%2e." and matches.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The third byte, if there is one, must end the segment: "C:/x" and "C|" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Byte classes. The authority and path segments end at '/', '?' and '#', and at '\' in
// special URLs; '@', ':', '[' and ']' structure the authority.
constexpr std::uint8_t kEndAlways = 1;
// '/', '?' and '#' carry both end bits and '\' only this one, so the single mask in end_mask_
// selects the rules: tested against kEndAlways, a '\' is ordinary content.
constexpr std::uint8_t kEndSpecial = 2;
constexpr std::uint8_t kAuthorityMark = 4;
constexpr std::uint8_t kSchemeChar = 8;
constexpr std::uint8_t kPathEncode = 16;
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char byte : {'/', '?', '#'}) table[byte] = kEndAlways | kEndSpecial;
  table['\\'] = kEndSpecial;
  for (unsigned char byte : {'@', ':', '[', ']'}) table[byte] = kAuthorityMark;
  for (unsigned char byte = '0'; byte <= '9'; ++byte) table[byte] = kSchemeChar;
  for (unsigned char byte = 'a'; byte <= 'z'; ++byte) table[byte] = kSchemeChar;
  for (unsigned char byte = 'A'; byte <= 'Z'; ++byte) table[byte] = kSchemeChar;
  for (unsigned char byte : {'+', '-', '.'}) table[byte] = kSchemeChar;
  const unsigned path_bit = detail::encode_bit(EncodeSet::Path);
  // This bit comes last and with |=, since the plain assignments above would wipe it. A byte may
  // then hold an end bit and this one together, which is why append_segment() tests the end bit
  // first.
  for (unsigned byte = 0; byte < 256; ++byte) {
    if ((detail::kEncodeTable[byte] & path_bit) != 0) table[byte] |= kPathEncode;
  }
  return table;
}();

std::uint8_t byte_class(char c) {
  return kClass[static_cast<unsigned char>(c)];
}

// For tests on eight bytes at a time: a one, and a high bit, in every byte.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// True when `s` may hold a control, a space or a non-ASCII byte; checks eight bytes at a time.
bool may_need_cleaning(std::string_view s) {
  std::size_t i = 0;
  // Whole words here, the last zero to seven bytes in the loop below. Within a word a space gives
  // 0x20 - 0x21 = 0xFF, whose high bit flags it, while '!' gives 0x21 - 0x21 = 0 and passes.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the word without requiring an aligned address.
    std::memcpy(&word, s.data() + i, 8);
    // A high bit, or a byte below 0x21 (the borrow trick from "has a byte less than n").
    if (((word | ((word - kOnes * 0x21) & ~word)) & kHighs) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) <= 0x20 || static_cast<unsigned char>(s[i]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// What a URL that may need cleaning holds: tabs or newlines, which are removed, and non-ASCII
// bytes, whose UTF-8 is checked. Eight bytes at a time: a space or a non-ASCII byte in a path
// or a query sends many URLs here, and most of them hold neither.
struct Cleaning {
  bool tab_or_newline = false;
  bool non_ascii = false;
};

Cleaning scan_for_cleaning(std::string_view s) {
  // Exact as a yes or no: whether some byte of `word` equals `byte`.
  const auto holds = [](std::uint64_t word, unsigned char byte) {
    // XOR turns a matching byte into zero, and 0x00 - 0x01 borrows into the high bit. The borrow
    // can also flag a 0x01 byte next to it, but only when there is a real match, so the answer for
    // the whole word stands.
    const std::uint64_t x = word ^ (kOnes * byte);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  Cleaning found;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    found.non_ascii |= (word & kHighs) != 0;
    found.tab_or_newline |= holds(word, '\t') || holds(word, '\n') || holds(word, '\r');
  }
  for (; i < s.size(); ++i) {
    found.tab_or_newline |= s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
    found.non_ascii |= static_cast<unsigned char>(s[i]) >= 0x80;
  }
  return found;
}

// Digits come out lowest first and are copied back in reverse: 8080 is stored as 0, 8, 0, 8. Ten
// places hold the largest 32-bit value, and the do loop makes zero print as "0".
void append_decimal(std::string& out, unsigned value) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

namespace detail {

// Each state but the last two has a handler in Parser that consumes input and returns the next
// state. kDone and kFailure end the loop in run().
enum class State {
  kSchemeStart,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
  kDone,
  kFailure,
};

// Holds one parse: p_ moves through the input while output grows in the result's href. Offsets are
// taken from out_.size() as each component begins or ends, so components must be written in URL
// order. The input and the base are only borrowed and must outlive the parser, and run() may be
// called once, as it moves the result out.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {
    // Room for base and input together, since a relative URL can take parts of both.
    // Percent-encoding may still grow the string beyond this.
    out_.reserve(input.size() + (base != nullptr ? base->href_.size() : 0) + 4);
  }

  std::optional<Url> run();

 private:
  // Past the end this gives kEof, so handlers can look ahead without a bounds check. The cast
  // keeps bytes from 0x80 up positive and so distinct from kEof.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  int c() const { return at(p_); }
  // Depends on special_, so it has meaning only after finish_scheme().
  bool is_slash(int ch) const { return ch == '/' || (url_.special_ && ch == '\\'); }
  bool is_authority_end(char ch) const { return (byte_class(ch) & end_mask_) != 0; }
  bool base_is_file() const { return base_ != nullptr && base_->scheme() == "file"; }

  State step(State state);
  State scheme_start();
  State no_scheme();
  State special_relative_or_authority();
  State path_or_authority();
  State relative();
  State relative_slash();
  State special_authority_slashes();
  State special_authority_ignore_slashes();
  State authority();
  State file();
  State file_slash();
  State file_host();
  State path_start();
  State path();
  State opaque_path();
  State query();
  State fragment();

  // Offsets into the input, not the output. at_sign is kNpos without credentials; host_end equals
  // end when no port follows.
  struct AuthorityBounds {
    std::size_t end;
    std::size_t at_sign;
    std::size_t host_end;
  };
  AuthorityBounds scan_authority() const;

  void finish_scheme();
  void mark_no_authority();
  void write_empty_host();
  void write_credentials(std::string_view userinfo);
  bool write_port(std::string_view digits);
  void copy_base_authority();
  void copy_base_path() { out_.append(base_->pathname()); }
  void copy_base_query();
  std::optional<State> after_base_path(int ch);
  void start_query();
  void start_fragment();
  void append_segment();
  void finish_segment(std::size_t segment, bool slash);
  void shorten_path();
  void finish();

  std::string_view in_;
  const Url* base_;
  Url url_;
  // An alias for the result's href: assigning url_ as a whole, as no_scheme() does, also replaces
  // what out_ holds.
  std::string& out_ = url_.href_;
  std::size_t p_ = 0;
  bool file_ = false;
  std::uint8_t end_mask_ = kEndAlways;
  // Empty for file: and for non-special schemes, so there write_port() keeps whatever port it
  // reads.
  std::optional<std::uint16_t> default_port_;
};

std::optional<Url> Parser::run() {
  State state = State::kSchemeStart;
  while (state != State::kDone) {
    if (state == State::kFailure) return std::nullopt;
    state = step(state);
  }
  // Runs on success only, once all offsets are final, because it may shift them.
  finish();
  return std::move(url_);
}

State Parser::step(State state) {
  switch (state) {
    case State::kSchemeStart:
      return scheme_start();
    case State::kNoScheme:
      return no_scheme();
    case State::kSpecialRelativeOrAuthority:
      return special_relative_or_authority();
    case State::kPathOrAuthority:
      return path_or_authority();
    case State::kRelative:
      return relative();
    case State::kRelativeSlash:
      return relative_slash();
    case State::kSpecialAuthoritySlashes:
      return special_authority_slashes();
    case State::kSpecialAuthorityIgnoreSlashes:
      return special_authority_ignore_slashes();
    case State::kAuthority:
      return authority();
    case State::kFile:
      return file();
    case State::kFileSlash:
      return file_slash();
    case State::kFileHost:
      return file_host();
    case State::kPathStart:
      return path_start();
    case State::kPath:
      return path();
    case State::kOpaquePath:
      return opaque_path();
    case State::kQuery:
      return query();
    case State::kFragment:
      return fragment();
    case State::kDone:
    case State::kFailure:
      break;
  }
  return state;
}

// --- Scheme -----------------------------------------------------------------------------------

State Parser::scheme_start() {
  // Stays 0 unless the input starts with a letter. The scan must then stop exactly at a ':':
  // "a/b:c" stops at '/' and is taken as relative. Nothing is written before that is settled, so
  // no_scheme() starts with an empty out_.
  std::size_t end = 0;
  if (!in_.empty() && is_alpha(in_[0])) {
    end = 1;
    while (end < in_.size() && (byte_class(in_[end]) & kSchemeChar) != 0) ++end;
  }
  if (end == 0 || end == in_.size() || in_[end] != ':') return State::kNoScheme;
  out_.resize(end + 1);
  for (std::size_t i = 0; i < end; ++i) out_[i] = ascii_lower(in_[i]);
  out_[end] = ':';
  finish_scheme();
  p_ = end + 1;
  // Tested before special_, which is true for file: as well.
  if (file_) return State::kFile;
  if (url_.special_) {
    if (base_ != nullptr && base_->scheme() == url_.scheme()) {
      return State::kSpecialRelativeOrAuthority;
    }
    return State::kSpecialAuthoritySlashes;
  }
  if (c() == '/') {
    ++p_;
    return State::kPathOrAuthority;
  }
  // No slash after a non-special scheme, as in "mailto:x": the rest is one opaque string without
  // segments.
  url_.opaque_path_ = true;
  return State::kOpaquePath;
}

// Expects out_ to hold exactly the scheme and its ':', and derives from it everything the later
// states branch on: the default port, file_, special_ and the end mask.
void Parser::finish_scheme() {
  url_.scheme_end_ = out_.size() - 1;
  const std::string_view scheme = url_.scheme();
  default_port_ = default_port(scheme);
  file_ = !default_port_ && scheme == "file";
  url_.special_ = default_port_ || file_;
  end_mask_ = url_.special_ ? kEndSpecial : kEndAlways;
  mark_no_authority();
}

// Collapses the authority offsets to the current end of the output, so that user name, host and
// port are empty ranges. authority(), file_host() or copy_base_authority() move them if an
// authority follows.
void Parser::mark_no_authority() {
  const std::size_t here = out_.size();
  url_.username_end_ = url_.host_start_ = url_.host_end_ = here;
  url_.authority_end_ = url_.path_start_ = here;
}

State Parser::no_scheme() {
  // Input without a scheme needs a base, and an opaque base accepts only a fragment: "#f" against
  // "mailto:x" gives "mailto:x#f", while "y" fails.
  if (base_ == nullptr || (base_->opaque_path_ && c() != '#')) return State::kFailure;
  if (base_->opaque_path_) {
    // The base's scheme, path and query with an empty fragment.
    const std::size_t end =
        base_->fragment_start_ != Url::kNone ? base_->fragment_start_ : base_->href_.size();
    // Copying the whole base keeps its offsets and flags right, since only its old fragment is cut
    // off the end.
    url_ = *base_;
    out_.resize(end);
    url_.fragment_start_ = Url::kNone;
    ++p_;
    start_fragment();
    return State::kFragment;
  }
  out_.append(base_->scheme());
  out_.push_back(':');
  finish_scheme();
  return file_ ? State::kFile : State::kRelative;
}

// --- Relative URLs ----------------------------------------------------------------------------

State Parser::special_relative_or_authority() {
  // Only "//" starts a new authority here. "https:/x" goes on to relative(), which keeps the
  // base's host and gives the path "/x".
  if (c() == '/' && at(p_ + 1) == '/') {
    p_ += 2;
    return State::kSpecialAuthorityIgnoreSlashes;
  }
  return State::kRelative;
}

State Parser::path_or_authority() {
  // scheme_start() has already consumed the first '/'. If no second one follows, it is not lost:
  // path() writes a '/' ahead of each segment.
  if (c() == '/') {
    ++p_;
    return State::kAuthority;
  }
  return State::kPath;
}

State Parser::relative() {
  const int ch = c();
  if (is_slash(ch)) {
    ++p_;
    return State::kRelativeSlash;
  }
  // The base's path is copied whole because an empty input, a query or a fragment keeps it.
  // Otherwise its last segment goes: for "c" against "/a/b", shorten_path() leaves "/a" and path()
  // adds "/c".
  copy_base_authority();
  copy_base_path();
  if (auto next = after_base_path(ch)) return *next;
  shorten_path();
  return State::kPath;
}

State Parser::relative_slash() {
  const int ch = c();
  if (url_.special_ && (ch == '/' || ch == '\\')) {
    ++p_;
    return State::kSpecialAuthorityIgnoreSlashes;
  }
  if (ch == '/') {
    ++p_;
    return State::kAuthority;
  }
  // A single slash keeps the base's authority but none of its path.
  copy_base_authority();
  return State::kPath;
}

// The base's offsets can be reused as they are because out_ holds the same "scheme:" as the base,
// so every copied byte lands at its old position. The copy stops at authority_end_ and not at
// path_start_: the two differ when finish() gave the base a "/." prefix, which must not be carried
// over.
void Parser::copy_base_authority() {
  const Url& b = *base_;
  out_.append(b.href_, b.scheme_end_ + 1, b.authority_end_ - (b.scheme_end_ + 1));
  url_.username_end_ = b.username_end_;
  url_.host_start_ = b.host_start_;
  url_.host_end_ = b.host_end_;
  url_.authority_end_ = url_.path_start_ = b.authority_end_;
  url_.port_ = b.port_;
  url_.host_type_ = b.host_type_;
  url_.has_host_ = b.has_host_;
}

// With the base's authority and path copied: the input's end, query or fragment decides what
// follows; nothing when the input goes on with a path of its own.
std::optional<State> Parser::after_base_path(int ch) {
  // An empty input repeats the base with its query but without its fragment.
  if (ch == kEof) {
    copy_base_query();
    return State::kDone;
  }
  if (ch == '?') {
    ++p_;
    start_query();
    return State::kQuery;
  }
  if (ch == '#') {
    copy_base_query();
    ++p_;
    start_fragment();
    return State::kFragment;
  }
  return std::nullopt;
}

// Call it once the path is in place. query_start_ is the offset of the '?', so the mark is copied
// along, and the base's fragment is left out.
void Parser::copy_base_query() {
  const Url& b = *base_;
  if (b.query_start_ == Url::kNone) return;
  const std::size_t end = b.fragment_start_ != Url::kNone ? b.fragment_start_ : b.href_.size();
  url_.query_start_ = out_.size();
  out_.append(b.href_, b.query_start_, end - b.query_start_);
}

// --- Authority --------------------------------------------------------------------------------

State Parser::special_authority_slashes() {
  if (c() == '/' && at(p_ + 1) == '/') p_ += 2;
  return State::kSpecialAuthorityIgnoreSlashes;
}

State Parser::special_authority_ignore_slashes() {
  while (c() == '/' || c() == '\\') ++p_;
  return State::kAuthority;
}

// Where the parts of the authority starting at p_ end: the authority itself, the last '@'
// in it (the credentials' end), and the host (at the first ':' outside brackets after that '@').
Parser::AuthorityBounds Parser::scan_authority() const {
  AuthorityBounds b{p_, kNpos, kNpos};
  bool in_brackets = false;
  // In "u:p@h:80" the ':' at 1 is first taken as the host's end, the '@' at 3 discards that, and
  // the ':' at 5 sets it again, with end at 8. In "[::1]:80" the colons inside the brackets are
  // skipped, so the host ends at 5.
  for (; b.end < in_.size(); ++b.end) {
    const std::uint8_t cls = byte_class(in_[b.end]);
    if ((cls & (end_mask_ | kAuthorityMark)) == 0) continue;
    if ((cls & end_mask_) != 0) break;
    const char ch = in_[b.end];
    if (ch == '@') {  // the host starts again after it
      b.at_sign = b.end;
      b.host_end = kNpos;
      in_brackets = false;
    } else if (ch == '[' || ch == ']') {
      in_brackets = ch == '[';
    } else if (!in_brackets && b.host_end == kNpos) {  // ':'
      b.host_end = b.end;
    }
  }
  if (b.host_end == kNpos) b.host_end = b.end;
  return b;
}

// The authority, host and port states in one go.
State Parser::authority() {
  out_.append("//");
  url_.has_host_ = true;
  const AuthorityBounds b = scan_authority();
  if (b.at_sign != kNpos) {
    if (b.at_sign + 1 == b.end) return State::kFailure;
    write_credentials(in_.substr(p_, b.at_sign - p_));
    p_ = b.at_sign + 1;
  } else {
    // Without credentials the user name is the empty range right after "//".
    url_.username_end_ = out_.size();
  }
  url_.host_start_ = out_.size();
  const std::string_view host = in_.substr(p_, b.host_end - p_);
  const bool has_port = b.host_end < b.end;
  if (host.empty() && (url_.special_ || has_port)) return State::kFailure;
  if (!detail::append_host(out_, host, !url_.special_, url_.host_type_)) return State::kFailure;
  url_.host_end_ = out_.size();
  if (has_port && !write_port(in_.substr(b.host_end + 1, b.end - b.host_end - 1))) {
    return State::kFailure;
  }
  url_.authority_end_ = url_.path_start_ = out_.size();
  // Left on the byte that ended the authority, which path_start() still has to see.
  p_ = b.end;
  return State::kPathStart;
}

// The first ':' splits name from password, and the range runs to the last '@', so it can contain
// earlier ones. Empty parts leave no trace: "u:@" is written as "u@", and ":@" as nothing at all.
void Parser::write_credentials(std::string_view userinfo) {
  const std::size_t start = out_.size();
  const std::size_t colon = userinfo.find(':');
  append_percent_encoded(out_, userinfo.substr(0, colon), EncodeSet::Userinfo);
  url_.username_end_ = out_.size();
  if (colon != kNpos) {
    out_.push_back(':');
    append_percent_encoded(out_, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    if (out_.size() == url_.username_end_ + 1) out_.pop_back();  // empty password
  }
  if (out_.size() > start) out_.push_back('@');
}

// An empty port, as in "h:", is accepted and dropped. Leading zeros are fine: "00080" is 80.
bool Parser::write_port(std::string_view digits) {
  if (digits.empty()) return true;
  unsigned value = 0;
  for (char ch : digits) {
    if (!is_digit(ch)) return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    // Checked after every digit, so value stays far below overflow however long the input is.
    if (value > 65535) return false;
  }
  const auto port = static_cast<std::uint16_t>(value);
  // A default port is neither written nor stored; Url::origin() fills it in again when port_ is
  // empty.
  if (default_port_ == port) return true;
  url_.port_ = port;
  out_.push_back(':');
  append_decimal(out_, value);
  return true;
}

// --- File URLs --------------------------------------------------------------------------------

void Parser::write_empty_host() {
  out_.append("//");
  // The host is present but empty, which differs from no host: finish() leaves such a path alone.
  url_.has_host_ = true;
  url_.host_type_ = HostType::Empty;
  mark_no_authority();
}

State Parser::file() {
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    ++p_;
    return State::kFileSlash;
  }
  if (!base_is_file()) {
    write_empty_host();
    return State::kPath;
  }
  copy_base_authority();
  copy_base_path();
  if (auto next = after_base_path(ch)) return *next;
  // A drive letter in the input replaces the base's whole path; anything else replaces only its
  // last segment.
  if (starts_with_windows_drive_letter(in_.substr(p_))) {
    out_.resize(url_.path_start_);
  } else {
    shorten_path();
  }
  return State::kPath;
}

State Parser::file_slash() {
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    ++p_;
    return State::kFileHost;
  }
  if (!base_is_file()) {
    write_empty_host();
    return State::kPath;
  }
  copy_base_authority();
  // Keep the base's drive letter unless the input brings its own.
  const std::string_view base_path = base_->pathname();
  // For "/C:/a" the next '/' is at 3, so this takes two characters from 1, "C:". With no further
  // slash the count is huge and substr() clamps it to the end.
  const std::string_view first =
      base_path.empty() ? base_path : base_path.substr(1, base_path.find('/', 1) - 1);
  if (!starts_with_windows_drive_letter(in_.substr(p_)) &&
      is_normalized_windows_drive_letter(first)) {
    out_.push_back('/');
    out_.append(first);
  }
  return State::kPath;
}

// No credentials or port are split off here: everything up to the end byte goes to the host parser
// as one piece.
State Parser::file_host() {
  std::size_t end = p_;
  while (end < in_.size() && !is_authority_end(in_[end])) ++end;
  const std::string_view buffer = in_.substr(p_, end - p_);
  write_empty_host();
  // A drive letter where the host would be is the path's first segment ("file://C:/").
  if (is_windows_drive_letter(buffer)) return State::kPath;
  // Moved only now, so that in the drive-letter case above path() still reads the letter as its
  // first segment.
  p_ = end;
  if (buffer.empty()) return State::kPathStart;
  if (!detail::append_host(out_, buffer, false, url_.host_type_)) return State::kFailure;
  if (std::string_view(out_).substr(url_.host_start_) == "localhost") {
    out_.resize(url_.host_start_);
    url_.host_type_ = HostType::Empty;
  }
  url_.host_end_ = url_.authority_end_ = url_.path_start_ = out_.size();
  return State::kPathStart;
}

// --- Path -------------------------------------------------------------------------------------

State Parser::path_start() {
  const int ch = c();
  if (url_.special_) {
    if (ch == '/' || ch == '\\') ++p_;
    return State::kPath;
  }
  if (ch == '?') {
    ++p_;
    start_query();
    return State::kQuery;
  }
  if (ch == '#') {
    ++p_;
    start_fragment();
    return State::kFragment;
  }
  if (ch == kEof) return State::kDone;
  if (ch == '/') ++p_;
  return State::kPath;
}

// Expects p_ to be past any leading slash, since each round writes its own '/' before the segment.
// A slash that ends a segment starts another round, so "a/" yields "/a" and then an empty segment,
// giving "/a/".
State Parser::path() {
  for (;;) {
    const std::size_t segment = out_.size();
    out_.push_back('/');
    append_segment();
    const int ch = c();
    const bool slash = is_slash(ch);
    finish_segment(segment, slash);
    if (slash) {
      ++p_;
      continue;
    }
    if (ch == '?') {
      ++p_;
      start_query();
      return State::kQuery;
    }
    if (ch == '#') {
      ++p_;
      start_fragment();
      return State::kFragment;
    }
    return State::kDone;
  }
}

// Writes the segment starting at p_, percent-encoded, and moves p_ to the byte that ends it.
void Parser::append_segment() {
  // Unchanged bytes are copied in runs; only a byte that needs escaping breaks a run.
  std::size_t run = p_;  // start of the bytes not yet copied
  std::size_t i = p_;
  for (; i < in_.size(); ++i) {
    const auto byte = static_cast<unsigned char>(in_[i]);
    const std::uint8_t cls = kClass[byte];
    if ((cls & (end_mask_ | kPathEncode)) == 0) continue;
    if ((cls & end_mask_) != 0) break;
    out_.append(in_, run, i - run);
    detail::append_escape(out_, byte);
    run = i + 1;
  }
  out_.append(in_, run, i - run);
  p_ = i;
}

// Applies the dot-segment and drive-letter rules to the segment just written at `segment`
// (its leading '/' included).
void Parser::finish_segment(std::size_t segment, bool slash) {
  // A view into out_, so it must not be read once out_ has been resized.
  const std::string_view text = std::string_view(out_).substr(segment + 1);
  // For "/a/b/.." the segment is cut to "/a/b" and shortened to "/a". If a slash follows, the next
  // round brings its own '/'; at the path's end one is added here, giving "/a/".
  if (is_double_dot(text)) {
    out_.resize(segment);
    shorten_path();
    if (!slash) out_.push_back('/');
  } else if (is_single_dot(text)) {
    out_.resize(segment);
    if (!slash) out_.push_back('/');
  } else if (file_ && segment == url_.path_start_ && is_windows_drive_letter(text)) {
    // Skips the '/' and the letter, turning "/C|" into "/C:". Only the first segment of a file
    // path can be a drive.
    out_[segment + 2] = ':';
  }
}

void Parser::shorten_path() {
  // With an empty path, rfind() would find a slash of the authority and the resize would cut into
  // it. A path that is not empty starts with '/', so the search below stays inside it.
  if (out_.size() == url_.path_start_) return;
  const std::size_t last = out_.rfind('/');
  // A drive letter alone is never removed: ".." after "/C:" leaves "/C:".
  if (file_ && last == url_.path_start_ &&
      is_normalized_windows_drive_letter(std::string_view(out_).substr(last + 1))) {
    return;
  }
  out_.resize(last);
}

State Parser::opaque_path() {
  // Without a match the search returns npos, which min() turns into the input's length.
  const std::size_t end = std::min(in_.find_first_of("?#", p_), in_.size());
  std::string_view text = in_.substr(p_, end - p_);
  // A space right before '?' or '#' is encoded so that it survives a round trip.
  const bool encode_last_space = end < in_.size() && !text.empty() && text.back() == ' ';
  // Only the last space is taken off and written as "%20"; any before it go through the encoder
  // with the rest.
  if (encode_last_space) text.remove_suffix(1);
  append_percent_encoded(out_, text, EncodeSet::C0Control);
  if (encode_last_space) out_.append("%20");
  p_ = end;
  if (end == in_.size()) return State::kDone;
  ++p_;
  if (in_[end] == '?') {
    start_query();
    return State::kQuery;
  }
  start_fragment();
  return State::kFragment;
}

// --- Query and fragment -----------------------------------------------------------------------

void Parser::start_query() {
  // Records the offset of the '?' itself, not of the text after it, and so must come before the
  // push. start_fragment() does the same for '#'.
  url_.query_start_ = out_.size();
  out_.push_back('?');
}

void Parser::start_fragment() {
  url_.fragment_start_ = out_.size();
  out_.push_back('#');
}

State Parser::query() {
  // Only '#' ends a query, so any further '?' belongs to its text.
  const std::size_t end = std::min(in_.find('#', p_), in_.size());
  append_percent_encoded(out_, in_.substr(p_, end - p_),
                         url_.special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
  if (end == in_.size()) return State::kDone;
  p_ = end + 1;
  start_fragment();
  return State::kFragment;
}

State Parser::fragment() {
  append_percent_encoded(out_, in_.substr(p_), EncodeSet::Fragment);
  p_ = in_.size();
  return State::kDone;
}

// A URL without a host whose path starts with an empty segment gets "/." before the path, so
// that the serialisation does not read as an authority when parsed again.
void Parser::finish() {
  if (url_.has_host_ || url_.opaque_path_) return;
  const std::string_view path = std::string_view(out_).substr(url_.path_start_);
  if (path.size() < 2 || path[0] != '/' || path[1] != '/') return;
  // "foo:/..//b" reduces to the path "//b" and is written as "foo:/.//b". path_start_ moves past
  // the insertion, so the path still reads "//b", while authority_end_ stays where it was.
  out_.insert(url_.path_start_, "/.");
  url_.path_start_ += 2;
  // Only the query and fragment lie behind the insertion, so only their offsets shift with the
  // path's.
  if (url_.query_start_ != Url::kNone) url_.query_start_ += 2;
  if (url_.fragment_start_ != Url::kNone) url_.fragment_start_ += 2;
}

// --- Entry point ------------------------------------------------------------------------------

std::optional<Url> parse_in_full(std::string_view input, const Url* base) {
  auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  // The quick test lets plain ASCII input skip the second scan. Both run after trimming, so
  // surrounding spaces do not trigger it.
  const Cleaning needs = may_need_cleaning(input) ? scan_for_cleaning(input) : Cleaning{};
  std::string cleaned;
  if (needs.tab_or_newline) {
    cleaned.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
    }
    input = cleaned;
  }
  // Checked after tabs and newlines are gone, because removing one can join the bytes of a split
  // sequence: C3, tab, A9 becomes a valid C3 A9. `cleaned` backs `input` from here on and lives
  // until run() returns.
  if (needs.non_ascii && !base::is_valid_utf8(input)) {
    cleaned = base::utf8_lossy(input);
    input = cleaned;
  }
  // An empty base counts as none, so relative input then fails.
  if (base != nullptr && base->href().empty()) base = nullptr;  // a default-constructed Url
  return Parser(input, base).run();
}

}  // namespace detail

// The shortcut's result is returned without regard to `base`, so it must not accept "https:x",
// which the full parser resolves against an https base. Input the shortcut declines is not yet a
// failure; the full parser decides.
std::optional<Url> parse(std::string_view input, const Url* base) {
  // An absolute URL does not look at the base.
  if (auto url = detail::parse_canonical_https(input)) return url;
  return detail::parse_in_full(input, base);
}

}  // namespace quorvin::url
