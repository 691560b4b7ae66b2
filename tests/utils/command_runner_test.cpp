#include "utils/command_runner.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace nubelia;

TEST(CommandRunner, CapturesOutputAndExitStatus) {
  auto res = run_command({"/bin/sh", "-c", "printf 'a\\r\\nb\\rc'; echo oops >&2; exit 3"}, std::chrono::seconds(10));
  EXPECT_EQ(res.exit_status, 3);
  EXPECT_EQ(res.output, "a\nb\nc");  // line breaks normalised, standard error left out
  EXPECT_EQ(res.error_output, "");
}

TEST(CommandRunner, CapturesStandardErrorWhenAsked) {
  // More than a pipe holds on each stream, so both must be drained together.
  auto res = run_command({"/bin/sh", "-c",
                          "i=0; while [ $i -lt 3000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
                          "printf 'x\\r\\n' >&2; exit 4"},
                         std::chrono::seconds(30), CommandOptions{true});
  EXPECT_EQ(res.exit_status, 4);
  EXPECT_EQ(res.output.substr(0, 10), "out0\nout1\n");
  EXPECT_NE(res.output.find("out2999\n"), std::string::npos);
  EXPECT_EQ(res.error_output.substr(0, 10), "err0\nerr1\n");
  EXPECT_EQ(res.error_output.substr(res.error_output.size() - 10), "err2999\nx\n");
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
  EXPECT_THROW(run_command({"/bin/sh", "-c", script}, std::chrono::milliseconds(200)), CommandTimeout);
  run_command({"/bin/sleep", "1.5"}, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CommandRunner, StandardInputIsEmpty) {
  // A program that waits for input (a password prompt, say) sees end of input at once.
  auto res = run_command({"/bin/cat"}, std::chrono::seconds(10));
  EXPECT_EQ(res.exit_status, 0);
  EXPECT_EQ(res.output, "");
}
