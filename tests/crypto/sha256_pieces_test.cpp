#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/crypto/hash.h"

namespace holdrim::crypto {
namespace {

std::vector<std::byte> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::byte> bytes(n);
  for (auto& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

// Pieces of every length that moves the whole's block boundary against the piece's own: shorter than a
// block, exactly one, across one, after a whole that has begun a block, empty ones, and bytes added to the
// whole alone (negative lengths) in between; every other piece with a message of its own beside it.
TEST(Sha256PiecesTest, MatchesTheLibraryForEveryLayoutOfPieces) {
  const std::vector<std::vector<int>> layouts = {
      {},
      {0},
      {1},
      {64},
      {63, 1},
      {65, 3, 200},
      {55, 56, 57, 119, 120},
      {-5, 64, 0, 128, -59, 1000},
      {1000, 4097, 1, 64 * 1000 + 13},
      {-64, 63, -1, 65, 64 * 2 + 63},
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
  };
  const auto data = RandomBytes(200 * 1024, 7);
  const auto side = RandomBytes(400 * 1024, 8);
  for (bool interleave : {true, false}) {
    for (const auto& layout : layouts) {
      SCOPED_TRACE(::testing::Message() << "interleave " << interleave << ", layout of " << layout.size());
      Sha256Pieces hash(interleave);
      size_t offset = 0;
      int pieces = 0;
      for (int length : layout) {
        const auto part = std::span(data).subspan(offset, static_cast<size_t>(std::abs(length)));
        if (length < 0) {
          hash.Update(part);
        } else if (++pieces % 2 == 0) {
          EXPECT_EQ(Hex(hash.Add(part)), Sha256Hex(part)) << "piece at " << offset;
        } else {
          // A message of its own alongside, shorter or longer than the piece by turns.
          const auto other =
              std::span(side).first((part.size() * (pieces % 4 == 1 ? 1 : 5)) / 3 + pieces % 7);
          const auto [own, alongside] = hash.Add(part, other);
          EXPECT_EQ(Hex(own), Sha256Hex(part)) << "piece at " << offset;
          EXPECT_EQ(Hex(alongside), Sha256Hex(other)) << "beside the piece at " << offset;
        }
        offset += part.size();
      }
      EXPECT_EQ(hash.FinalHex(), Sha256Hex(std::span(data).first(offset)));
    }
  }
}

// A restore that finds a piece wrong goes back to the copy it made before adding it.
TEST(Sha256PiecesTest, ACopyReturnsToTheStateBeforeAPiece) {
  const auto data = RandomBytes(10'000, 11);
  const auto wrong = RandomBytes(3'000, 12);
  for (bool interleave : {true, false}) {
    Sha256Pieces hash(interleave);
    hash.Add(std::span(data).first(4'001));
    const Sha256Pieces before = hash;
    hash.Add(wrong);
    hash = before;
    hash.Add(std::span(data).subspan(4'001));
    EXPECT_EQ(hash.FinalHex(), Sha256Hex(data)) << "interleave " << interleave;
  }
}

}  // namespace
}  // namespace holdrim::crypto
