#include "kit/runtime/error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Error::Wrap(e, "context"));  // wrapping success stays success
}

TEST(ErrorTest, WrapKeepsCauseAndText) {
  Error base = Error::New("disk full");
  Error wrapped = Error::Wrap(base, "saving batch");
  Error twice = Error::Wrap(wrapped, "stopping");
  EXPECT_EQ(twice.message(), "stopping: saving batch: disk full");
  EXPECT_TRUE(twice.Is(base));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_EQ(twice.cause(), wrapped);
  EXPECT_FALSE(base.Is(twice));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  static const Error kNotInstalled = Error::New("the service is not installed");
  Error same_text = Error::New("the service is not installed");
  EXPECT_FALSE(same_text.Is(kNotInstalled));
  EXPECT_TRUE(Error::WrapText(kNotInstalled, "status: the service is not installed").Is(kNotInstalled));
}

TEST(ErrorTest, ErrnoErrorCarriesNumber) {
  Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_EQ(Error::Wrap(e, "reading").sys_errno(), ENOENT);
  EXPECT_EQ(Error::New("plain").sys_errno(), 0);
}

TEST(ErrorTest, ErrnoTextNamesTheCode) {
  struct Case {
    int err;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{ENOENT, "No such file or directory"},
                                         {EACCES, "Permission denied"},
                                         {0, "Success"},
                                         {99999, "Unknown error 99999"}}) {
    EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
  }
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good(42);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  Result<int> bad(Error::New("nope"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_THROW(bad.value(), BadResultAccess);
}

}  // namespace
}  // namespace runtime
