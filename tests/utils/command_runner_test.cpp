#include "utils/command_runner.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace nubelia;

TEST(CommandRunner, CapturesOutputAndExitStatus) {
  auto res = run_command({"/bin/sh", "-c", "printf 'a\\r\\nb\\rc'; echo oops >&2; exit 3"},
                         std::chrono::seconds(10));
  EXPECT_EQ(res.exit_status, 3);
  EXPECT_EQ(res.output, "a\nb\nc");  // line breaks normalised, standard error left out
}

TEST(CommandRunner, PassesArgumentsWithoutAShell) {
  auto res = run_command({"/bin/echo", "$HOME", "a b;c", "`id`"}, std::chrono::seconds(10));
  EXPECT_EQ(res.exit_status, 0);
  EXPECT_EQ(res.output, "$HOME a b;c `id`\n");
}

TEST(CommandRunner, RefusesARelativeProgramPath) {
  EXPECT_THROW(run_command({"echo", "x"}, std::chrono::seconds(10)), CommandError);
  EXPECT_THROW(run_command({}, std::chrono::seconds(10)), CommandError);
}

TEST(CommandRunner, MissingProgramIsAnError) {
  EXPECT_THROW(run_command({"/nonexistent/program"}, std::chrono::seconds(10)), CommandError);
}

TEST(CommandRunner, TimeOutKillsTheProgramAndItsChildren) {
  nubelia::test::TempDir dir;
  auto marker = dir / "late";
  // The grandchild would write the marker after the time-out if it survived.
  std::string script = "(sleep 1; touch '" + marker.string() + "') & sleep 30";
  EXPECT_THROW(run_command({"/bin/sh", "-c", script}, std::chrono::milliseconds(200)), CommandError);
  run_command({"/bin/sleep", "1.5"}, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CommandRunner, StandardInputIsEmpty) {
  // A program that waits for input (a password prompt, say) sees end of input at once.
  auto res = run_command({"/bin/cat"}, std::chrono::seconds(10));
  EXPECT_EQ(res.exit_status, 0);
  EXPECT_EQ(res.output, "");
}
