/*
 * Tests make_named_thread_body: the wrapped callable runs on a thread that logs under the given
 * name, and each body takes the next seqid. Start and completion lines stay below info. An
 * exception from the body is logged at ERR instead of escaping the thread.
 */
#include "kern/runnable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "kern/base_runtime.h"
#include "support/captured_log.h"

TEST(runnable, named_thread_logs_under_its_name_and_survives_a_failing_body) {
  captured_log_t log;
  auto body = kern_n::make_named_thread_body([] { LOG_INFO("hello from the pool"); }, "thr:1");
  auto failing = kern_n::make_named_thread_body([] { throw std::runtime_error("boom"); }, "thr:2");
  EXPECT_EQ(body.seqid + 1, failing.seqid);
  unsigned registered = base_runtime::registered_runnable_count();
  std::thread(body).join();
  std::thread(failing).join();
  // The threads' copies are gone; the originals are still registered.
  EXPECT_EQ(registered, base_runtime::registered_runnable_count());
  LOG_INFO("from the test thread");

  std::vector<std::string> lines = log.lines();
  auto find = [&](const std::string& needle) {
    for (const std::string& line : lines)
      if (line.find(needle) != std::string::npos) return line;
    return std::string();
  };
  // The thread name fills the prefix's name column, "thr:1" padded to six with two spaces. The
  // test thread, which was never named, logs as noname.
  EXPECT_NE(std::string::npos, find("hello from the pool").find("] thr:1  hello"));
  EXPECT_NE(std::string::npos, find("[thr:1] Started thread").find(", seqid " + std::to_string(body.seqid)));
  EXPECT_NE("", find("[thr:1] Completed thread"));
  EXPECT_NE(std::string::npos, find("[Thread] Thread procedure failed because of").find(" ERR ["));
  // The exception text goes out on its own line under the failing thread's name.
  EXPECT_NE(std::string::npos, find("  boom").find("] thr:2  "));
  EXPECT_NE("", find("[thr:2] Completed thread"));
  EXPECT_NE(std::string::npos, find("from the test thread").find("] noname from"));
}

TEST(runnable, start_lines_only_at_debug3) {
  captured_log_t log(log_level::info);
  auto body = kern_n::make_named_thread_body([] {}, "thr:0");
  std::thread(body).join();
  EXPECT_EQ("", log.contents());
}

namespace {

struct thread_exit_record {
  bool destroyed = false;
  kern_n::runnable_t* runnable = nullptr;
};

// Logs from the destructor of a thread-local object, which runs after the thread's body has returned.
struct logs_at_thread_exit {
  thread_exit_record* record;
  ~logs_at_thread_exit() {
    record->destroyed = true;
    record->runnable = kern_n::current_runnable();
    LOG_INFO("thread-local object destroyed");
  }
};

}  // namespace

// thread_local destructors run after the body returns, when the wrapper has already dropped the
// runnable and the name. The one line logged then therefore carries noname, and the start and
// completion lines fall below info.
TEST(runnable, thread_exit_after_the_body_has_no_name_and_no_runnable) {
  captured_log_t log(log_level::info);
  kern_n::runnable_t* seen_in_body = nullptr;
  thread_exit_record at_exit;
  auto body = [&] {
    thread_local logs_at_thread_exit object{&at_exit};
    seen_in_body = kern_n::current_runnable();
  };
  std::thread(kern_n::make_named_thread_body(body, "named")).join();
  EXPECT_NE(nullptr, seen_in_body);
  ASSERT_TRUE(at_exit.destroyed);
  EXPECT_EQ(nullptr, at_exit.runnable);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(1u, lines.size()) << log.contents();
  EXPECT_NE(std::string::npos, lines[0].find("] noname thread-local object destroyed")) << lines[0];
}
