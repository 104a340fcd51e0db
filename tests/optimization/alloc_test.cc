// ShouldIgnore must not allocate: this binary counts every allocation made
// by the test thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "config/config.h"
#include "optimization/fixture.h"
#include "optimization/ignorer.h"
#include "platform/logging/log.h"

// The replacements pair malloc with free on purpose; GCC cannot see that
// every operator new here is one of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace optimization {
namespace {

TEST(ShouldIgnore, AllocatesNothing) {
  logging::SetMinLevelForTest(logging::Level::kWarn);
  config::Store store;
  // Direct and general paths, map entries, every operator family, and a
  // read error (absent grand-parent) on the way.
  ASSERT_FALSE(store.LoadYaml(R"(
OptimizationRules:
  - uuid: r1
    action: 1
    filters:
      - {field: process.parent.parent.name, operator: "!=", value: init}
  - uuid: r2
    action: 1
    filters:
      - {field: action.properties.missing, operator: "==", value: x}
  - uuid: r3
    action: 1
    filters:
      - {field: event.code, operator: "<", value: 10}
      - {field: process.executable, operator: contains, value: curl}
  - uuid: r4
    action: 1
    filters:
      - {field: container.labels.app, operator: "==", value: web}
      - {field: action.properties.user, operator: "not contains", value: root}
  - uuid: r5
    action: 1
    filters:
      - {field: event.outcome, operator: "==", value: failure}
      - {field: action.properties.count, operator: ">=", value: 5}
)"));
  auto ig = NewEventIgnorer(IgnorerSettings::From(store));
  ASSERT_EQ(ig->RuleCount(), 5u);
  auto ignored = testutil::MakeEvent();  // matches r5 only
  auto kept = testutil::MakeEvent();
  kept->Event->Outcome = event::Outcome::kSuccess;

  t_allocations = 0;
  t_counting = true;
  bool a = false, b = true;
  for (int i = 0; i < 100; ++i) {
    a = ig->ShouldIgnore(*ignored);
    b = ig->ShouldIgnore(*kept);
  }
  t_counting = false;
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_EQ(t_allocations, 0u);
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"r5", 100}}));
  // The counter works: a plain allocation on this thread is seen.
  t_counting = true;
  void* probe = ::operator new(16);  // a call, which is never elided
  t_counting = false;
  ::operator delete(probe);
  EXPECT_EQ(t_allocations, 1u);
  logging::ResetForTest();
}

}  // namespace
}  // namespace optimization
