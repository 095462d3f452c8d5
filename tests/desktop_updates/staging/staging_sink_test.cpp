#include "desktop_updates/staging_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/minisign/minisign.hpp"
#include "shell/net/anonymous_file.hpp"

namespace quorvin::desktop_updates {
namespace {

std::vector<unsigned char> body_of(std::size_t size) {
  std::vector<unsigned char> body(size);
  std::uint32_t state = 12345;
  for (auto& byte : body) {
    state = state * 1103515245 + 12345;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return body;
}

minisign::ContentHash::Digest digest_of(std::span<const unsigned char> bytes) {
  minisign::ContentHash hash;
  hash.update(bytes);
  return hash.finish();
}

std::vector<unsigned char> contents(int fd) {
  std::vector<unsigned char> read_back(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(pread(fd, read_back.data(), read_back.size(), 0),
            static_cast<ssize_t>(read_back.size()));
  return read_back;
}

StagingSink fresh_sink() {
  auto memory = shell::AnonymousFile::create();
  EXPECT_TRUE(memory.has_value());
  return StagingSink(std::move(*memory));
}

// Feeds `body` in pieces of `piece` bytes.
bool feed(StagingSink& sink, std::span<const unsigned char> body, std::size_t piece) {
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
  // Empty; below one window; whole windows, more than one mapping holds; pieces across window
  // ends; one piece of many windows; a short last window.
  const Case cases[] = {{0, 1},
                        {1000, 7},
                        {window * 9, 16 * 1024},
                        {window * 3 + 5, 16 * 1024 + 3},
                        {window * 7, window * 7},
                        {window + 1, window}};
  for (const auto& [size, piece] : cases) {
    SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
    const auto body = body_of(size);
    auto sink = fresh_sink();
    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(feed(sink, body, piece));
    const auto digest = sink.finish();
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(*digest, digest_of(body));
    EXPECT_EQ(sink.received(), size);
    EXPECT_EQ(contents(sink.memory().fd()), body);
  }
}

TEST(StagingSink, AnAnswerThatStartsOverKeepsOnlyTheLastBody) {
  const auto first = body_of(StagingSink::kWindowBytes * 2 + 100);
  const auto last = body_of(300);
  auto sink = fresh_sink();
  ASSERT_TRUE(sink.start());
  ASSERT_TRUE(feed(sink, first, 4096));
  ASSERT_TRUE(sink.start());
  ASSERT_TRUE(feed(sink, last, 64));
  const auto digest = sink.finish();
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, digest_of(last));
  EXPECT_EQ(sink.received(), last.size());
  EXPECT_EQ(contents(sink.memory().fd()), last);
}

TEST(StagingSink, AMemoryFileThatFailsEndsTheExchangeAndSaysWhy) {
  auto memory = shell::AnonymousFile::create();
  ASSERT_TRUE(memory.has_value());
  const auto kept = std::move(*memory);  // the sink's file is closed: every write fails
  StagingSink sink(std::move(*memory));
  EXPECT_FALSE(sink.start());
  EXPECT_FALSE(feed(sink, body_of(1000), 100));
  const auto digest = sink.finish();
  ASSERT_FALSE(digest.has_value());
  EXPECT_NE(digest.error().find("closed"), std::string::npos) << digest.error();
}

TEST(StagingSink, GoesAwayWhileTheHashIsBehind) {
  auto sink = fresh_sink();
  ASSERT_TRUE(sink.start());
  ASSERT_TRUE(feed(sink, body_of(StagingSink::kWindowBytes * 8), 1 << 20));
}

}  // namespace
}  // namespace quorvin::desktop_updates
