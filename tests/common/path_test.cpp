#include "common/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace holdrim {
namespace {

TEST(Path, LexicalHelpers) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../a/../../b", "../../b"},
      {"./a/b/..", "a"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/r", "a/b"), "/r/a/b");
  EXPECT_EQ(JoinPath("/r/", "a"), "/r/a");
  EXPECT_EQ(ParentDirectory("/a/b"), "/a");
  EXPECT_EQ(ParentDirectory("/a"), "/");
  EXPECT_EQ(ParentDirectory("a"), ".");
  EXPECT_EQ(LastElement("/a/b/"), "b");
  EXPECT_EQ(LastElement("b"), "b");
  EXPECT_EQ(*RelativePath("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(*RelativePath("/", "/a"), "a");
  EXPECT_EQ(*RelativePath("/r", "/r"), ".");
  EXPECT_FALSE(RelativePath("/r", "/rx/a"));

  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsolutePath("x/../y"), CleanPath(std::string(cwd) + "/y"));
  EXPECT_EQ(*AbsolutePath("/p/./q/"), "/p/q");
}

}  // namespace
}  // namespace holdrim
