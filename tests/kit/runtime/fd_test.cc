#include "kit/runtime/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesExactlyWhatItOwns) {
  struct Case {
    const char* name;
    // Acts on an owner of `a` (and may be handed `b`); returns the
    // descriptors the caller now holds itself.
    void (*act)(runtime::Fd& owner, int b, int& released);
    bool a_open, b_open;
  };
  const Case cases[] = {
      {"destructor closes", [](runtime::Fd&, int, int&) {}, false, true},
      {"release hands it over", [](runtime::Fd& o, int, int& released) { released = o.Release(); }, true, true},
      {"reset closes the old one and takes the new", [](runtime::Fd& o, int b, int&) { o.Reset(b); }, false, false},
      {"reset to the same descriptor keeps it",
       [](runtime::Fd& o, int, int& released) {
         o.Reset(o.Get());
         released = o.Release();
       },
       true, true},
      {"close now, then destructor does nothing more", [](runtime::Fd& o, int, int&) { EXPECT_EQ(o.Close(), 0); },
       false, true},
      {"move construction transfers ownership", [](runtime::Fd& o, int, int&) { runtime::Fd other(std::move(o)); },
       false, true},
      {"move assignment closes the target's own descriptor",
       [](runtime::Fd& o, int b, int&) {
         runtime::Fd other(b);
         other = std::move(o);
       },
       false, false},
  };
  for (const auto& c : cases) {
    int a = OpenNull();
    int b = OpenNull();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int released = -1;
    {
      runtime::Fd owner(a);
      c.act(owner, b, released);
    }
    EXPECT_EQ(IsOpen(a), c.a_open) << c.name;
    EXPECT_EQ(IsOpen(b), c.b_open) << c.name;
    if (released >= 0) {
      EXPECT_EQ(released, a) << c.name;
    }
    if (IsOpen(a)) ::close(a);
    if (IsOpen(b)) ::close(b);
  }
}

TEST(Fd, EmptyOwnerIsHarmless) {
  runtime::Fd none;
  EXPECT_FALSE(none.Valid());
  EXPECT_EQ(none.Get(), -1);
  EXPECT_EQ(none.Close(), 0);
  EXPECT_EQ(none.Release(), -1);
  runtime::Fd held(OpenNull());
  EXPECT_TRUE(held.Valid());
}

}  // namespace
