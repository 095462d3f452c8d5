/*
 * Tests a sink that holds a download in memory and hashes it. The calls run in order: start, with
 * the declared length if one is known, then write for each piece, then finish, which gives the
 * digest or an error text. A second start drops the body held so far. The bound given at
 * construction caps the body whatever length is declared.
 */
#include "desktop_updates/staging_sink.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/minisign/minisign.hpp"

namespace quorvin::desktop_updates {
namespace {

// Makes the same bytes on each run from a generator with a fixed seed; its unsigned 32-bit state
// wraps by definition.
std::vector<unsigned char> body_of(std::size_t size) {
  std::vector<unsigned char> body(size);
  std::uint32_t state = 12345;
  for (auto& byte : body) {
    state = state * 1103515245 + 12345;
    // The low eight bits of this generator repeat every 256 steps, which could hide swapped
    // blocks, so the top byte is taken.
    byte = static_cast<unsigned char>(state >> 24);
  }
  return body;
}

// The reference digest, hashed in one call, to compare with what the sink makes from pieces.
minisign::ContentHash::Digest digest_of(std::span<const unsigned char> bytes) {
  minisign::ContentHash hash;
  hash.update(bytes);
  return hash.finish();
}

std::vector<unsigned char> contents(const StagingSink& sink) {
  return {sink.body().begin(), sink.body().end()};
}

// Room for the largest body below, declared or not.
constexpr std::size_t kBound = 64 * 1024 * 1024;

// Feeds `body` in pieces of `piece` bytes.
bool feed(StagingSink& sink, std::span<const unsigned char> body, std::size_t piece) {
  // The last piece is cut to what is left: 1000 bytes in pieces of 7 make 142 full ones and one of
  // 6. An empty body makes no write at all.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!sink.write(body.subspan(at, std::min(piece, body.size() - at)))) return false;
  }
  return true;
}

TEST(StagingSink, KeepsAndHashesTheBodyInOrderWhateverThePieces) {
  constexpr auto window = static_cast<std::size_t>(StagingSink::kWindowBytes);
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  // Empty; below one window; many windows; pieces across window ends; one piece of many
  // windows; a short last window.
  const Case cases[] = {{0, 1},
                        {1000, 7},
                        {window * 9, 16 * 1024},
                        {window * 3 + 5, 16 * 1024 + 3},
                        {window * 7, window * 7},
                        {window + 1, window}};
  for (const auto& [size, piece] : cases) {
    // The declared length must not change the outcome, so each size runs with and without it.
    for (const bool declared : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece) +
                   (declared ? ", declared" : ", undeclared"));
      const auto body = body_of(size);
      StagingSink sink(kBound);
      ASSERT_TRUE(sink.start(declared ? std::optional<std::uint64_t>(size) : std::nullopt));
      ASSERT_TRUE(feed(sink, body, piece));
      // finish leaves the body in the sink, so length and content can still be read after it.
      const auto digest = sink.finish();
      ASSERT_TRUE(digest.has_value()) << digest.error();
      EXPECT_EQ(*digest, digest_of(body));
      EXPECT_EQ(sink.received(), size);
      EXPECT_EQ(contents(sink), body);
    }
  }
}

// The first body is longer than two windows, so part of it may already be hashed when start comes
// again. None of it may reach the final digest.
TEST(StagingSink, AnAnswerThatStartsOverKeepsOnlyTheLastBody) {
  const auto first = body_of(StagingSink::kWindowBytes * 2 + 100);
  const auto last = body_of(300);
  StagingSink sink(kBound);
  ASSERT_TRUE(sink.start(first.size()));
  ASSERT_TRUE(feed(sink, first, 4096));
  // The last answer's own length holds, not the first's.
  ASSERT_TRUE(sink.start(last.size()));
  ASSERT_TRUE(feed(sink, last, 64));
  const auto digest = sink.finish();
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, digest_of(last));
  EXPECT_EQ(sink.received(), last.size());
  EXPECT_EQ(contents(sink), last);
}

// A body is never held past its declared length or its limit, and no memory is reserved for
// more than the limit; the exchange ends and the digest says why.
TEST(StagingSink, ABodyItCannotHoldEndsTheExchangeAndSaysWhy) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::optional<std::uint64_t> declared;
    // Zero means that start itself has to fail.
    std::size_t sent;
    const char* why;
  };
  const Case cases[] = {
      {"longer than declared", kBound, 1000, 1001, "longer than it declared"},
      {"undeclared, over the limit", 1000, std::nullopt, 1001, "than its limit"},
      {"declared over the limit", 1000, 1001, 0, "declared larger than its limit"},
      {"more than the memory can hold", SIZE_MAX, std::nullopt, 0, "cannot reserve memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagingSink sink(c.bound);
    const bool started = sink.start(c.declared);
    if (c.sent == 0) {
      EXPECT_FALSE(started);
    } else {
      ASSERT_TRUE(started);
      // Pieces of 100 fill the 1000 bytes with ten writes; the eleventh carries the one byte too
      // many.
      EXPECT_FALSE(feed(sink, body_of(c.sent), 100));
    }
    // finish is called even after a refusal, as it is what reports the reason.
    const auto digest = sink.finish();
    ASSERT_FALSE(digest.has_value());
    EXPECT_NE(digest.error().find(c.why), std::string::npos) << digest.error();
  }
}

// There is no finish here: the sink is destroyed while hashing may still be going on, and the test
// passes if that neither crashes nor hangs.
TEST(StagingSink, GoesAwayWhileTheHashIsBehind) {
  StagingSink sink(kBound);
  ASSERT_TRUE(sink.start(std::nullopt));
  ASSERT_TRUE(feed(sink, body_of(StagingSink::kWindowBytes * 8), 1 << 20));
}

}  // namespace
}  // namespace quorvin::desktop_updates
