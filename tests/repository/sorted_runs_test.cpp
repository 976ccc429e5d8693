// Records sorted past a memory bound: the runs on disk merged give every record in order, records with one
// key become one (their flags combined), a second pass gives the same again, and nothing is left on disk.
#include "repository/internal/sorted_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "repository/helpers.h"

namespace holdrim::repository::internal {
namespace {

using testing::ScratchDir;

using sorter = recordSorter<9, 8>;

sorter::record make(uint64_t key, unsigned char flag) {
  sorter::record r{};
  for (int i = 0; i < 8; ++i)
    r[i] = static_cast<unsigned char>(key >> (56 - 8 * i));  // big-endian: sorts as numbers
  r[8] = flag;
  return r;
}
uint64_t keyOf(const sorter::record& r) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = k << 8 | r[i];
  return k;
}

TEST(SortedRuns, RunsOnDiskMergeIntoOneOrderWithRepeatsMadeOne) {
  ScratchDir dir;
  for (const bool unique : {true, false}) {
    SCOPED_TRACE(unique);
    sortOptions options;
    options.memoryBytes = 9 * 64;  // 64 records in memory
    options.directory = dir.path();
    sorter s(options, unique, [](sorter::record& kept, const sorter::record& other) { kept[8] |= other[8]; });
    std::mt19937_64 random(7);
    std::map<uint64_t, unsigned char> expected;  // key: flags combined
    std::multiset<uint64_t> all;
    for (int i = 0; i < 5000; ++i) {
      const uint64_t key = random() % 700;  // many repeats, spread over many runs
      const auto flag = static_cast<unsigned char>(1u << (random() % 3));
      ASSERT_TRUE(s.Add(make(key, flag)));
      expected[key] |= flag;
      all.insert(key);
    }
    ASSERT_TRUE(s.Finish());
    EXPECT_TRUE(s.Spilled());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the file has no name";
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<uint64_t> keys;
      std::map<uint64_t, unsigned char> flags;
      for (;;) {
        auto r = s.Next();
        ASSERT_TRUE(r) << r.error().Text();
        if (*r == nullptr) break;
        keys.push_back(keyOf(**r));
        flags[keyOf(**r)] |= (**r)[8];
      }
      ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      if (unique) {
        ASSERT_EQ(keys.size(), expected.size());
        EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
        EXPECT_EQ(flags, expected);
      } else {
        EXPECT_EQ(keys, std::vector<uint64_t>(all.begin(), all.end()));
      }
      ASSERT_TRUE(s.Rewind());
    }
  }
}

// A set that fits in memory stays there however often its records come again.
TEST(SortedRuns, RepeatsOfASetThatFitsNeverGoToDisk) {
  sortOptions options;
  options.memoryBytes = 9 * 64;
  sorter s(options, true);
  for (int round = 0; round < 50; ++round) {
    for (uint64_t key = 0; key < 20; ++key) ASSERT_TRUE(s.Add(make(key, 0)));
  }
  ASSERT_TRUE(s.Finish());
  EXPECT_FALSE(s.Spilled());
  EXPECT_EQ(s.Added(), 1000u);
  int n = 0;
  while (s.Next().value() != nullptr) ++n;
  EXPECT_EQ(n, 20);
}

}  // namespace
}  // namespace holdrim::repository::internal
