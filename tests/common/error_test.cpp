/*
 * Pins down how error values behave when they are wrapped, joined, given a type or built from an
 * errno. Each test builds a small chain and checks two things separately: the text a reader sees,
 * and what Is, As or the errno predicates still find inside. Texts are compared literally, so a
 * change of wording or placeholder handling shows up here.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace holdrim {
namespace {

// Found by identity: another Error built from the same words does not match it.
const Error ErrFixed("der fixe fehler");

struct FieldError {
  int status;
  std::string Text() const { return "status " + std::to_string(status); }
};

TEST(Error, FixedValuesAreFoundByIdentityThroughWrappingsNotByText) {
  Error wrapped = Wrap(Wrap(ErrFixed, "innen: %w"), "außen (%w) ende");
  EXPECT_EQ(wrapped.Text(), "außen (innen: der fixe fehler) ende");
  EXPECT_TRUE(Is(wrapped, ErrFixed));
  EXPECT_FALSE(Is(wrapped, Error("der fixe fehler")));
  EXPECT_FALSE(Is(Error("der fixe fehler"), ErrFixed));
  // Without a placeholder the cause follows after a colon.
  EXPECT_EQ(Wrap(ErrFixed, "kontext").Text(), "kontext: der fixe fehler");
}

// The cause's place comes from the format alone: argument values that contain "%w" or braces are put in
// as they are, before or after the cause, and the fields in front of the cause take the first arguments.
TEST(Error, FormattedWrapKeepsTheCausePlaceWhateverTheArgumentsHold) {
  struct Case {
    Error got;
    std::string want;
  };
  // Two rows worth tracing: "{:{}}" takes "ab" and then 4 as its width, giving "ab  ", so the last
  // field gets the literal "%w". 2.25 prints as 2.2 because the exact tie rounds to the even
  // digit.
  const Case cases[] = {
      {Wrap(ErrFixed, "lesen {}: %w ({})", "/a%w", "/b%w{}"), "lesen /a%w: der fixe fehler (/b%w{})"},
      {Wrap(ErrFixed, "%w: {}", "/pfad/%w"), "der fixe fehler: /pfad/%w"},
      {Wrap(ErrFixed, "{} und {:>4} vor %w, danach {:.1f}", "x%w", 7, 2.25),
       "x%w und    7 vor der fixe fehler, danach 2.2"},
      {Wrap(ErrFixed, "ohne platzhalter {}", "%w"), "ohne platzhalter %w: der fixe fehler"},
      {Wrap(ErrFixed, "{{%w}} {}", 1), "{der fixe fehler} 1"},
      {Wrap(ErrFixed, "{1} vor {0}: %w", "a%w", "b"), "b vor a%w: der fixe fehler"},
      {Wrap(ErrFixed, "breite {:{}}|%w|{}", "ab", 4, "%w"), "breite ab  |der fixe fehler|%w"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Text(), c.want);
    EXPECT_TRUE(Is(c.got, ErrFixed)) << c.want;
  }
}

TEST(Error, JoinedErrorsListTextsPerLineAndSearchAllCauses) {
  Error other("zweiter");
  Error joined = Join({Error("erster"), Wrap(ErrFixed, "dritter: %w"), other});
  EXPECT_EQ(joined.Text(), "erster\ndritter: der fixe fehler\nzweiter");
  EXPECT_TRUE(Is(joined, ErrFixed));
  EXPECT_TRUE(Is(Wrap(joined, "oben: %w"), other));
  // Joining a single error must yield that same error, not a list holding it.
  EXPECT_TRUE(Join({ErrFixed}).SameAs(ErrFixed));
}

TEST(Error, TypedErrorsAreFoundThroughTheChain) {
  // The cause does not show in the text, which comes from FieldError::Text() alone, yet Is still
  // has to reach it.
  Error typed = MakeTypedError(FieldError{403}, {ErrFixed});
  Error outer = Wrap(typed, "anfrage: %w");
  ASSERT_NE(As<FieldError>(outer), nullptr);
  EXPECT_EQ(As<FieldError>(outer)->status, 403);
  EXPECT_EQ(outer.Text(), "anfrage: status 403");
  EXPECT_TRUE(Is(outer, ErrFixed));
  EXPECT_EQ(As<FieldError>(ErrFixed), nullptr);
}

TEST(Error, SystemErrorsCarryTheirNumber) {
  // The errno must survive wrapping, since the predicates are asked about the outer error.
  Error e = Wrap(PathError("open", "/x", EACCES), "lesen: %w");
  EXPECT_EQ(e.Text(), "lesen: open /x: permission denied");
  EXPECT_TRUE(IsPermissionError(e));
  EXPECT_FALSE(IsNotExistError(e));
  EXPECT_EQ(ErrnoError("ioctl(FS_IOC_GETFLAGS) /f", ENOTTY).Text(),
            "ioctl(FS_IOC_GETFLAGS) /f: inappropriate ioctl for device");
  EXPECT_TRUE(IsNotExistError(PathError("stat", "/y", ENOENT)));
}

}  // namespace
}  // namespace holdrim
