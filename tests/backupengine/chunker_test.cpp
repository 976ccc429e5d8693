#include "backupengine/chunker.h"

#include <gtest/gtest.h>

#include <random>

#include "backupengine/internal/chunker.h"
#include "backupengine/random_bytes.h"

namespace holdrim::backupengine {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Returns the data in pieces of pseudo-random size (1 to maxPiece bytes), to show that cut positions do
// not depend on how reads are split.
class PieceReader final : public Reader {
 public:
  PieceReader(std::span<const std::byte> data, size_t maxPiece, uint64_t seed)
      : data_(data), maxPiece_(maxPiece), rng_(seed) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return Fail(ErrEOF);
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1} + rng_() % maxPiece_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::byte> data_;
  size_t maxPiece_;
  std::mt19937_64 rng_;
  size_t pos_ = 0;
};

// Delivers `good` bytes, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(size_t good) : good_(good) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (given_ >= good_) return Fail("das medium ist defekt");
    size_t n = std::min(buf.size(), good_ - given_);
    std::fill_n(buf.begin(), n, std::byte{7});
    given_ += n;
    return n;
  }

 private:
  size_t good_;
  size_t given_ = 0;
};

struct Cut {
  int64_t sequence, offset, length;
  bool operator==(const Cut&) const = default;
};

std::vector<Cut> CutAll(Reader& r, const ChunkerOptions& o) {
  Chunker c(r, o);
  std::vector<Cut> cuts;
  while (true) {
    auto chunk = c.Next();
    if (!chunk) {
      EXPECT_TRUE(Is(chunk.error(), ErrEOF)) << chunk.error().Text();
      // The end stays the end.
      EXPECT_FALSE(c.Next());
      return cuts;
    }
    cuts.push_back({chunk->Sequence, chunk->Offset, static_cast<int64_t>(chunk->Data.size())});
  }
}

std::vector<Cut> CutAll(std::span<const std::byte> data, const ChunkerOptions& o) {
  MemoryReader r(data);
  return CutAll(r, o);
}

// The boundary rule written as plainly as possible, over the whole stream at once.
std::vector<Cut> ReferenceCuts(std::span<const std::byte> data, int64_t min, int64_t max, uint64_t mask) {
  std::vector<Cut> cuts;
  int64_t start = 0;
  const int64_t total = static_cast<int64_t>(data.size());
  while (start < total) {
    const int64_t remaining = total - start;
    int64_t length = std::min(max, remaining);
    if (min < remaining) {
      uint64_t h = 0;
      for (int64_t i = min; i < std::min(max, remaining); ++i) {
        h = (h << 1) + GearTable()[static_cast<uint8_t>(data[start + i])];
        if ((h & mask) == 0) {
          length = i + 1;
          break;
        }
      }
    } else {
      length = remaining;
    }
    cuts.push_back({static_cast<int64_t>(cuts.size()), start, length});
    start += length;
  }
  return cuts;
}

TEST(ChunkerTest, GearTableFromSplitMix64) {
  const auto& g = GearTable();
  EXPECT_EQ(g[0], 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g[1], 0x06C45D188009454FULL);
  EXPECT_EQ(g[2], 0xF88BB8A8724C81ECULL);
  EXPECT_EQ(g[3], 0x1B39896A51A8749BULL);
  EXPECT_EQ(g[255], 0xCBDC6D34B7C7534DULL);
}

TEST(ChunkerTest, DefaultsAndBufferSize) {
  MemoryReader none({});
  Chunker defaults(none, {});
  EXPECT_EQ(defaults.MinimumSize(), 256 * KiB);
  EXPECT_EQ(defaults.MaximumSize(), 4 * MiB);
  EXPECT_EQ(defaults.BoundaryMask(), 0xFFFFFu);
  EXPECT_EQ(defaults.BufferSize(), size_t(4 * MiB));

  Chunker negative(none, {.MinimumSize = -1, .MaximumSize = -5});
  EXPECT_EQ(negative.MinimumSize(), 256 * KiB);
  EXPECT_EQ(negative.MaximumSize(), 4 * MiB);

  Chunker raised(none, {.MinimumSize = 8 * MiB, .MaximumSize = 1 * MiB});
  EXPECT_EQ(raised.MaximumSize(), 8 * MiB);

  struct Case {
    int64_t expected;
    size_t buffer;
  } cases[] = {{0, 4 * MiB},       {-3, 4 * MiB},      {100, 100}, {4 * MiB - 1, 4 * MiB - 1},
               {4 * MiB, 4 * MiB}, {10 * MiB, 4 * MiB}};
  for (const auto& c : cases)
    EXPECT_EQ(resolveBufferSize({.ExpectedSize = c.expected}), c.buffer) << c.expected;
}

TEST(ChunkerTest, ShortStreams) {
  EXPECT_TRUE(CutAll(std::span<const std::byte>(), {}).empty());
  const auto data = RandomBytes(256 * KiB, 3);
  EXPECT_EQ(CutAll(data, {}), (std::vector<Cut>{{0, 0, 256 * KiB}}));
  const auto tiny = RandomBytes(10, 3);
  EXPECT_EQ(CutAll(tiny, {}), (std::vector<Cut>{{0, 0, 10}}));
}

// All-zero content never satisfies the default mask (every hash value is a non-zero multiple of the
// gear value of 0 in its low 20 bits), so only the maximum size cuts.
TEST(ChunkerTest, MaskFreeStreamsAreCutAtTheMaximum) {
  const std::vector<std::byte> exact(4 * MiB);
  EXPECT_EQ(CutAll(exact, {}), (std::vector<Cut>{{0, 0, 4 * MiB}}));
  const std::vector<std::byte> ten(10 * MiB);
  EXPECT_EQ(CutAll(ten, {}),
            (std::vector<Cut>{{0, 0, 4 * MiB}, {1, 4 * MiB, 4 * MiB}, {2, 8 * MiB, 2 * MiB}}));
}

TEST(ChunkerTest, CutsMatchTheBoundaryRule) {
  const auto data = RandomBytes(3 * MiB + 12345, 11);
  struct Case {
    ChunkerOptions options;
    int64_t min, max;
    uint64_t mask;
  } cases[] = {
      {{}, 256 * KiB, 4 * MiB, 0xFFFFF},
      {{.MinimumSize = 2048, .MaximumSize = 65536, .BoundaryMask = 0x1FFF}, 2048, 65536, 0x1FFF},
      {{.MinimumSize = 1, .MaximumSize = 300, .BoundaryMask = 0x3}, 1, 300, 0x3},
  };
  for (const auto& c : cases) {
    const auto expected = ReferenceCuts(data, c.min, c.max, c.mask);
    EXPECT_EQ(CutAll(data, c.options), expected) << c.min;
    EXPECT_GT(expected.size(), 1u);
  }
}

TEST(ChunkerTest, DefaultsOnRandomDataKeepChunksAboveTheMinimum) {
  const auto data = RandomBytes(12 * MiB, 5);
  const auto cuts = CutAll(data, {.MinimumSize = 0, .BoundaryMask = 0});
  ASSERT_GT(cuts.size(), 3u);
  int64_t next = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].sequence, static_cast<int64_t>(i));
    EXPECT_EQ(cuts[i].offset, next);
    next += cuts[i].length;
    EXPECT_LE(cuts[i].length, 4 * MiB);
    if (i + 1 < cuts.size()) {
      EXPECT_GE(cuts[i].length, 262145);
    }
  }
  EXPECT_EQ(next, 12 * MiB);
}

TEST(ChunkerTest, CutsDoNotDependOnReadSizesOrMatchingExpectedSize) {
  const auto data = RandomBytes(2 * MiB + 777, 9);
  const ChunkerOptions small{.MinimumSize = 4096, .MaximumSize = 65536, .BoundaryMask = 0x3FFF};
  const auto whole = CutAll(data, small);
  for (size_t piece : {13, 100, 4093, 70000}) {
    PieceReader r(data, piece, piece);
    EXPECT_EQ(CutAll(r, small), whole) << piece;
  }
  ChunkerOptions sized = small;
  sized.ExpectedSize = static_cast<int64_t>(data.size());
  EXPECT_EQ(CutAll(data, sized), whole);

  const auto big = RandomBytes(6 * MiB, 10);
  PieceReader r(big, 50000, 1);
  EXPECT_EQ(CutAll(r, {.ExpectedSize = 6 * MiB}), CutAll(big, {}));
}

// A stream that grew after it was measured is not cut into pieces of the expected size: the buffer widens
// to the maximum once the stream proves longer, and the cuts are those of any long stream.
TEST(ChunkerTest, StreamLongerThanExpectedIsCutLikeAnyLongStream) {
  const auto data = RandomBytes(3 * MiB, 12);
  const auto unsized = CutAll(data, {});
  for (int64_t expected : {int64_t{1}, int64_t{10}, 100 * KiB, 3 * MiB - 1}) {
    PieceReader r(data, 300000, 2);
    EXPECT_EQ(CutAll(r, {.ExpectedSize = expected}), unsized) << expected;
  }
  // A stream of exactly the expected length keeps the small buffer.
  const auto small = RandomBytes(100 * KiB, 13);
  MemoryReader r(small);
  Chunker c(r, {.ExpectedSize = 100 * KiB});
  auto only = c.Next();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Data.size(), size_t(100 * KiB));
  EXPECT_FALSE(c.Next());
  EXPECT_EQ(c.BufferSize(), size_t(100 * KiB));
}

TEST(ChunkerTest, ReadErrorEndsNext) {
  FailingReader r(300 * KiB);
  // The failing read happens while the first buffer is filled.
  Chunker c(r, {});
  auto first = c.Next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "die quelle konnte nicht gelesen werden: das medium ist defekt");

  // With a buffer filled before the failure, chunks come until more bytes are needed.
  FailingReader r2(100 * KiB);
  Chunker c2(r2, {.MinimumSize = 10 * KiB, .MaximumSize = 20 * KiB, .ExpectedSize = 20 * KiB});
  int chunks = 0;
  Result<Chunk> next = c2.Next();
  while (next) {
    ++chunks;
    next = c2.Next();
  }
  EXPECT_GE(chunks, 4);
  EXPECT_EQ(next.error().Text(), "die quelle konnte nicht gelesen werden: das medium ist defekt");
}

}  // namespace
}  // namespace holdrim::backupengine
