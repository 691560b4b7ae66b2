// The checked result: a value or a code with its text, never both, and the void form.
#include "utils/outcome.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nubelia {
namespace {

enum class Why { none_given, taken };

TEST(Outcome, HoldsTheValueOrTheRefusal) {
  const Outcome<std::string, Why> done = std::string("hecho");
  EXPECT_TRUE(done.ok());
  EXPECT_TRUE(static_cast<bool>(done));
  EXPECT_EQ(done.value(), "hecho");
  EXPECT_EQ(done->size(), 5u);
  EXPECT_EQ(done.message(), "");

  const Outcome<std::string, Why> refused(Why::taken, "El número ya existe");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), Why::taken);
  EXPECT_EQ(refused.message(), "El número ya existe");
}

TEST(Outcome, AValueThatOnlyMovesIsHandedOut) {
  Outcome<std::unique_ptr<int>, Why> made = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 7);
}

TEST(Outcome, TheVoidFormComparesByCodeAndText) {
  const Outcome<void, Why> done;
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(done, (Outcome<void, Why>{}));
  const Outcome<void, Why> refused(Why::none_given, "Falta el NIF");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), Why::none_given);
  EXPECT_NE(refused, done);
  EXPECT_NE(refused, (Outcome<void, Why>{Why::none_given, "otro texto"}));
}

#if defined(NUBELIA_CHECKED_OUTCOMES)
// An answer nobody asked about is a refusal nobody saw: the checked builds stop there. A
// move hands the duty on, and an answer asked in any way is done with.
TEST(OutcomeDeathTest, AnOutcomeDestroyedUnreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto refused = [] { return Outcome<void, Why>(Why::taken, "El número ya existe"); };
  EXPECT_DEATH({ auto unread = refused(); }, "an Outcome was destroyed without being read");
  using Text = Outcome<std::string, Why>;
  EXPECT_DEATH({ Text unread = std::string("hecho"); }, "destroyed without being read");
  EXPECT_DEATH(
      {
        auto first = refused();
        auto second = std::move(first);
      },
      "destroyed without being read");
  const struct {
    const char* what;
    bool (*read)(const Outcome<void, Why>&);
  } reads[] = {
      {"ok", [](const Outcome<void, Why>& o) { return o.ok(); }},
      {"bool", [](const Outcome<void, Why>& o) { return static_cast<bool>(o); }},
      {"code", [](const Outcome<void, Why>& o) { return o.code() == Why::taken; }},
      {"message", [](const Outcome<void, Why>& o) { return o.message().empty(); }},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.what);
    auto asked = refused();
    (void)read.read(asked);
    auto moved = refused();
    auto taken = std::move(moved);
    (void)taken.ok();
  }
}
#endif

}  // namespace
}  // namespace nubelia
