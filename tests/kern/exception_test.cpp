/*
 * Checks how exceptions thrown through THROW_D_EXCEPTION and THROW_BUG are caught, what their
 * texts and source places hold, and what the trace printers print. The printers report each line
 * through collect, which appends to the shared g_printed vector, so every test clears that vector
 * before it prints. Traces are recorded and printed only while exception_engine::on is set. Tests
 * that need tracing create a tracing_on first, which also clears g_printed, and that flag is reset
 * to off when the test ends.
 */
#include "kern/exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One call of the printer callback: the text, the source file and the line it was given.
struct printed_line {
  std::string text;
  std::string file;
  int line;
};
std::vector<printed_line> g_printed;

// Has the printer callback's signature and ignores its first argument. A null file is stored as an
// empty string, so tests can compare it with ordinary strings.
void collect(int, const char* text, const char* file, int line) {
  g_printed.push_back({text, file ? file : "", line});
}

// Scope guard for tests that need traces: it switches tracing on and empties g_printed, and it
// switches tracing off again on destruction so that later tests start with tracing off.
struct tracing_on {
  tracing_on() {
    exception_engine::on = true;
    g_printed.clear();
  }
  ~tracing_on() { exception_engine::on = false; }
};

// Throws from a separate function, so the throw site is away from the catch site, and formats the
// reason with printf-style arguments.
void throw_noent(const char* name) {
  THROW_D_EXCEPTION(noent_exception, "file %s is missing", name);
}

}  // namespace

// A shell is caught by the shell of any level above it. The shell's exception() returns the thrown
// object itself, so a dynamic_cast reaches the concrete type.
TEST(exception, each_level_of_the_shell_tree_catches_its_subtree) {
  try {
    throw_noent("a");
    FAIL();
  } catch (io_error_exception_shell_t& e) {
    EXPECT_STREQ("file a is missing", e.what());
    EXPECT_NE(nullptr, dynamic_cast<noent_exception*>(e.exception()));
  }
  try {
    THROW_D_EXCEPTION(invalid_io_range_exception, "range");
  } catch (d_exception_t_shell_t& e) {
    EXPECT_STREQ("range", e.what());
  }
  // A BUG shell is no io error but is still a std::exception, so only the second handler may run.
  try {
    THROW_BUG("bug %d", 7);
  } catch (io_error_exception_shell_t&) {
    FAIL() << "a BUG is no io error";
  } catch (std::exception& e) {
    EXPECT_STREQ("bug 7", e.what());
  }
}

// Copying a shell hands its exception to the copy. The source then reports the fixed cloned-shell
// text and returns a null exception, while the copy keeps the reason and the line given to attach.
TEST(exception, stack_shell_after_the_throw_has_handed_its_exception_on) {
  BUG_exception_shell_t shell("why");
  shell.attach("x.cpp", 3);
  BUG_exception_shell_t thrown(shell);
  EXPECT_STREQ("NOTHING: I am cloned shell.", shell.what());
  EXPECT_EQ(nullptr, shell.exception());
  EXPECT_STREQ("why", thrown.what());
  EXPECT_EQ(3, thrown.exception()->line());
}

// A reason that formats to an empty string stays empty, and a null reason reads as "NO REASON".
TEST(exception, reason_texts) {
  BUG_exception_shell_t empty("%s", "");
  empty.attach("f", 1);
  EXPECT_STREQ("", empty.what());
  EXPECT_TRUE(empty.text().empty());
  d_exception_t unset("f", 1, nullptr);
  EXPECT_STREQ("NO REASON", unset.what());
}

// Only a backslash cuts the file name. A path with forward slashes, such as "io/detail/ip.cpp", is
// stored unchanged.
TEST(exception, source_file_name_after_last_backslash) {
  struct {
    const char* given;
    const char* stored;
  } cases[] = {{"C:\\src\\kern\\file.cpp", "file.cpp"}, {"io/detail/ip.cpp", "io/detail/ip.cpp"}, {"x.cpp", "x.cpp"}};
  for (auto& c : cases) EXPECT_STREQ(c.stored, d_exception_t(c.given, 1, "r").file()) << c.given;
}

// With tracing off, each print gives one line in the form "class: reason" and no trace lines. A
// last argument of 2 puts two spaces before the line, and a null reason prints as "(no reason)".
TEST(exception, printed_class_line_and_no_trace_when_tracing_is_off) {
  g_printed.clear();
  noent_exception plain("f.cpp", 5, "gone");
  print_exception_trace(&plain, 4, collect, 0);
  noent_exception no_reason("f.cpp", 6, nullptr);
  print_exception_trace(&no_reason, 4, collect, 2);
  ASSERT_EQ(2u, g_printed.size());
  EXPECT_EQ("noent_exception: gone", g_printed[0].text);
  EXPECT_EQ("f.cpp", g_printed[0].file);
  EXPECT_EQ(5, g_printed[0].line);
  EXPECT_EQ("  noent_exception: (no reason)", g_printed[1].text);
  EXPECT_EQ(nullptr, plain.trace());
}

namespace {
// Three nested functions, each opening a frame, so the BUG thrown in third carries three frames.
void third() {
  TRACE_FRAME();
  THROW_BUG("deep");
}
void second() {
  TRACE_FRAME();
  third();
}
void first() {
  TRACE_FRAME();
  second();
}
}  // namespace

// The trace prints a head line, then "  at " for the innermost frame (third), then "  by " lines
// outward, ending with first. The frame keeps the file path as given. After the catch no frame is
// current, because unwinding has closed all three.
TEST(trace_frame, exception_carries_the_nested_trace) {
  tracing_on on;
  try {
    first();
    FAIL();
  } catch (BUG_exception_shell_t& e) {
    print_exception_trace(e.exception(), 4, collect, 0);
  }
  ASSERT_EQ(4u, g_printed.size());
  EXPECT_EQ("BUG_exception: deep", g_printed[0].text);
  EXPECT_EQ(0u, g_printed[1].text.find("  at ")) << g_printed[1].text;
  EXPECT_NE(std::string::npos, g_printed[1].text.find("third"));
  EXPECT_EQ(0u, g_printed[2].text.find("  by ")) << g_printed[2].text;
  EXPECT_NE(std::string::npos, g_printed[3].text.find("first"));
  EXPECT_EQ("tests/kern/exception_test.cpp", g_printed[1].file);
  EXPECT_EQ(nullptr, exception_engine::current());
}

// With no frame open, one head line says there is no stack information. A frame given a null
// function name prints as "(unnamed)" with the line it was given.
TEST(trace_frame, current_trace_heads_and_unnamed_frames) {
  tracing_on on;
  print_current_trace(4, collect, 0);
  {
    trace_frame_t frame("a.cpp", 10, nullptr);
    print_current_trace(4, collect, 0);
  }
  ASSERT_EQ(3u, g_printed.size());
  EXPECT_EQ("Last message cought with no stack information", g_printed[0].text);
  EXPECT_EQ("Last message cought at following point", g_printed[1].text);
  EXPECT_EQ("  at (unnamed)", g_printed[2].text);
  EXPECT_EQ(10, g_printed[2].line);
}

// With tracing off, neither printer calls the callback even when a frame exists, and
// snapshot_current returns null.
TEST(trace_frame, printers_are_silent_when_tracing_is_off) {
  g_printed.clear();
  trace_frame_t frame("a.cpp", 10, "void f()");
  print_current_trace(4, collect, 0);
  print_trace_frames(&frame, 4, collect, 0);
  EXPECT_TRUE(g_printed.empty());
  EXPECT_EQ(nullptr, trace_frame_t::snapshot_current());
}
