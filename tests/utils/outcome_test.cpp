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

// A copy is a second answer: each of the two is read, or the one left unread aborts; an
// assignment replaces an answer only once it was read, and the one assigned keeps its own
// duty (a copy) or hands it on (a move).
TEST(OutcomeDeathTest, CopiesAndAssignmentsKeepTheDutyToRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Text = Outcome<std::string, Why>;
  const struct {
    const char* what;
    void (*run)();
    const char* death;  // nullptr: ends normally
  } rows[] = {
      {"the copy read, the original not",
       [] {
         const Text original = std::string("hecho");
         const Text copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
         (void)copy.ok();
       },
       "destroyed without being read"},
      {"the original read, the copy not",
       [] {
         const Outcome<void, Why> original(Why::taken, "x");
         const Outcome<void, Why> copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
         (void)original.ok();
       },
       "destroyed without being read"},
      {"both read",
       [] {
         const Text original = std::string("hecho");
         const Text copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
         (void)original.ok();
         (void)copy.value();
       },
       nullptr},
      {"an unread answer copied over",
       [] {
         Text target = std::string("primero");
         const Text source = std::string("segundo");
         (void)source.ok();
         target = source;
         (void)target.ok();
       },
       "replaced without being read"},
      {"an unread answer moved over",
       [] {
         Outcome<void, Why> target(Why::taken, "x");
         target = Outcome<void, Why>();
         (void)target.ok();
       },
       "replaced without being read"},
      {"a read answer copied over, the copy left unread",
       [] {
         Text target = std::string("primero");
         (void)target.ok();
         const Text source = std::string("segundo");
         target = source;
         (void)source.ok();
       },
       "destroyed without being read"},
      {"a read answer copied over, both read",
       [] {
         Text target = std::string("primero");
         (void)target.ok();
         const Text source = std::string("segundo");
         target = source;
         (void)source.ok();
         (void)target.ok();
       },
       nullptr},
      {"a read answer moved over: the duty goes with the move",
       [] {
         Outcome<void, Why> target;
         target.discard();
         Outcome<void, Why> source(Why::taken, "x");
         target = std::move(source);
         (void)target.code();
       },
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.death) {
      EXPECT_DEATH(row.run(), row.death);
    } else {
      row.run();
    }
  }
}
#endif

}  // namespace
}  // namespace nubelia
