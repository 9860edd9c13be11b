/*
 * Exercises program_runner_t and describe_failed_run. Arguments reach the program literally, exit
 * codes and spawn failures land in run_outcome_t's exit_code and failure, a failure description
 * ends with the last non-empty output line, and output is cut to output_limit bytes.
 */
#include "kern/command_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(command_runner, passes_arguments_as_they_are_without_a_shell) {
  program_runner_t echo("/bin/echo");
  // echo prints the shell metacharacters unexpanded, which holds only if no shell parses the
  // arguments.
  run_outcome_t outcome = echo.run({"a b;c", "$HOME", "`id`", "*"});
  EXPECT_TRUE(outcome.succeeded()) << outcome.failure;
  EXPECT_EQ("a b;c $HOME `id` *\n", outcome.output);
}

TEST(command_runner, reports_exit_codes_and_programs_that_cannot_run) {
  run_outcome_t failed = program_runner_t("/bin/false").run({"x"});
  // A program that ran and failed leaves failure empty; only exit_code shows the failure.
  EXPECT_EQ("", failed.failure);
  EXPECT_EQ(1, failed.exit_code);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ("false x exited with code 1", describe_failed_run("false", {"x"}, failed));

  run_outcome_t missing = program_runner_t("/nonexistent/systemctl").run({"daemon-reload"});
  EXPECT_FALSE(missing.succeeded());
  EXPECT_EQ("cannot run /nonexistent/systemctl: No such file or directory", missing.failure);
  EXPECT_EQ(missing.failure, describe_failed_run("systemctl", {"daemon-reload"}, missing));
}

TEST(command_runner, a_failure_is_described_by_its_last_output_line) {
  // The trailing empty line is passed over, so the line before it is quoted.
  run_outcome_t outcome{"", 1, "Created something\nFailed to enable unit: Access denied\n\n"};
  EXPECT_EQ("systemctl enable u.service exited with code 1: Failed to enable unit: Access denied",
            describe_failed_run("systemctl", {"enable", "u.service"}, outcome));
}

TEST(command_runner, output_beyond_the_bound_is_drained_and_dropped) {
  // head writes a million bytes, far more than the limit, yet the run still succeeds.
  run_outcome_t outcome = program_runner_t("/usr/bin/head").run({"-c", "1000000", "/dev/zero"});
  EXPECT_TRUE(outcome.succeeded()) << outcome.failure;
  EXPECT_EQ(program_runner_t::output_limit, outcome.output.size());
}
