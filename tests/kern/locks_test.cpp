/*
 * Checks the lock classes through their shared operations xlock, slock and unlock, and the
 * xlocker_t guard. It covers recursive counting in critical_section_t and mutex_t, that
 * log_mutex_t excludes no thread, and that exclusive takes serialize a plain counter. For rwlock_t
 * it covers reader and writer preference, taken from the constructor or from the process flag
 * rwlock_writers_first, and mutual exclusion under load. Waits use event_t and eventually with
 * settle_ms and patience_ms from the sync test support, so a blocked thread shows up as a wait
 * that times out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kern/critical_section.h"
#include "kern/event.h"
#include "kern/log_mutex.h"
#include "kern/mutex.h"
#include "kern/rwlock.h"
#include "kern/xlocker.h"
#include "tests/kern/sync_test_support.h"

namespace {

// The owning thread takes the lock twice, once exclusively and once shared. Another thread's xlock
// must stay blocked through settle_ms after the first unlock and get in within patience_ms after
// the second.
template <typename Lock>
void expect_recursive_takes_counted() {
  Lock lock;
  lock.xlock();
  lock.slock();
  event_t taken(false);
  std::thread other([&] {
    lock.xlock();
    taken.signal();
    lock.unlock();
  });
  lock.unlock();
  EXPECT_FALSE(taken.wait(settle_ms)) << "one unlock released two takes";
  lock.unlock();
  EXPECT_TRUE(taken.wait(patience_ms));
  other.join();
}

// Records whether the variable was set and its value, then sets it back or unsets it on
// destruction.
struct env_guard {
  const char* name;
  bool was_set;
  std::string value;
  explicit env_guard(const char* n)
      : name(n), was_set(std::getenv(n) != nullptr), value(was_set ? std::getenv(n) : "") {}
  ~env_guard() {
    if (was_set)
      setenv(name, value.c_str(), 1);
    else
      unsetenv(name);
  }
};

struct process_flag_guard {
  // Captured at construction, so the flag is restored even when a case fails midway.
  bool saved = rwlock_writers_first;
  ~process_flag_guard() { rwlock_writers_first = saved; }
};

// From the tests below, state is -1 while a writer holds the lock, the number of readers while
// readers hold it, and 0 when it is free.
bool counters_are(const rwlock_t& rw, int32_t waiting_readers, int32_t waiting_writers, int32_t state) {
  rwlock_t::counters_t c = rw.counters();
  return c.waiting_readers == waiting_readers && c.waiting_writers == waiting_writers && c.state == state;
}

// process_default takes its preference from rwlock_writers_first, which each case sets before
// constructing the lock.
struct preference_case {
  const char* name;
  rwlock_preference_t preference;
  bool process_flag;
};

const preference_case writers_first_cases[] = {
    {"explicit", rwlock_preference_t::writers_first, false},
    {"from the process flag", rwlock_preference_t::process_default, true},
};
const preference_case readers_first_cases[] = {
    {"explicit", rwlock_preference_t::readers_first, true},
    {"from the process flag", rwlock_preference_t::process_default, false},
};

}  // namespace

TEST(locks, critical_section_and_mutex_count_recursive_takes) {
  expect_recursive_takes_counted<critical_section_t>();
  expect_recursive_takes_counted<mutex_t>();
}

// Two takes on one thread and more takes on another all pass at once, so the other thread signals
// while the main thread still holds the lock twice.
TEST(locks, log_mutex_excludes_nobody) {
  log_mutex_t lock;
  lock.xlock();
  lock.xlock();
  event_t through(false);
  std::thread other([&] {
    xlocker_t guard(lock);
    lock.slock();
    lock.unlock();
    through.signal();
  });
  EXPECT_TRUE(through.wait(patience_ms)) << "another thread waited for the log mutex";
  lock.unlock();
  lock.unlock();
  other.join();
}

// 8 threads times 3000 rounds must leave exactly 24000. Any lock that let two threads in at the
// same time would lose increments.
TEST(locks, exclusive_takes_lose_no_increment_of_a_plain_counter) {
  struct {
    const char* name;
    std::function<std::unique_ptr<if_lock_t>()> make;
  } cases[] = {
      {"critical section", [] { return std::make_unique<critical_section_t>(); }},
      {"mutex", [] { return std::make_unique<mutex_t>(); }},
      {"rwlock, readers first", [] { return std::make_unique<rwlock_t>(rwlock_preference_t::readers_first); }},
      {"rwlock, writers first", [] { return std::make_unique<rwlock_t>(rwlock_preference_t::writers_first); }},
  };
  constexpr int thread_count = 8;
  constexpr int rounds = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<if_lock_t> lock = c.make();
    // Plain on purpose: only the lock keeps two threads from reading the same value and losing an increment.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) {
          xlocker_t guard(*lock);
          long seen = counter;
          // Widens the window between read and write, so that a lock that lets two threads in shows it.
          if (r % 16 == 0) std::this_thread::yield();
          counter = seen + 1;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(long{thread_count} * rounds, counter);
  }
}

// The rwlock stays held, at state -1, until the last shared owner of the guard is gone. It is
// released even though that last owner lets go on another thread.
TEST(xlocker, shared_guard_holds_the_lock_until_the_last_holder_lets_go) {
  rwlock_t rw;
  auto guard = std::make_shared<xlocker_t>(rw);
  std::shared_ptr<xlocker_t> other_holder = guard;
  EXPECT_TRUE(counters_are(rw, 0, 0, -1));
  guard.reset();
  EXPECT_TRUE(counters_are(rw, 0, 0, -1));
  std::thread([holder = std::move(other_holder)]() mutable { holder.reset(); }).join();
  EXPECT_TRUE(counters_are(rw, 0, 0, 0));
}

// Only the variable's presence counts, so the empty string and "0" both put writers first.
TEST(rwlock, environment_variable_defined_with_any_value_puts_writers_first) {
  env_guard saved("VELMO_RWLOCK_READPREFERED");
  setenv("VELMO_RWLOCK_READPREFERED", "", 1);
  EXPECT_TRUE(rwlock_writers_first_from_environment());
  setenv("VELMO_RWLOCK_READPREFERED", "0", 1);
  EXPECT_TRUE(rwlock_writers_first_from_environment());
  unsetenv("VELMO_RWLOCK_READPREFERED");
  EXPECT_FALSE(rwlock_writers_first_from_environment());
}

// The main thread holds a read while a writer waits. A new reader must then queue, giving counters
// 1,1,1. After the main unlock the writer enters while the reader still waits (state -1), and the
// reader gets in only after the writer releases.
TEST(rwlock, writers_first_new_reader_waits_behind_a_waiting_writer) {
  for (const preference_case& c : writers_first_cases) {
    SCOPED_TRACE(c.name);
    process_flag_guard flag;
    rwlock_writers_first = c.process_flag;
    rwlock_t rw(c.preference);
    event_t writer_in(false), release_writer(false), reader_in(false);

    rw.slock();
    std::thread writer([&] {
      rw.xlock();
      writer_in.signal();
      release_writer.wait(event_t::infinite);
      rw.unlock();
    });
    EXPECT_TRUE(eventually([&] { return counters_are(rw, 0, 1, 1); }));
    std::thread reader([&] {
      rw.slock();
      reader_in.signal();
      rw.unlock();
    });
    EXPECT_TRUE(eventually([&] { return counters_are(rw, 1, 1, 1); })) << "the new reader entered";

    rw.unlock();
    EXPECT_TRUE(writer_in.wait(patience_ms));
    EXPECT_TRUE(counters_are(rw, 1, 0, -1));
    release_writer.signal();
    EXPECT_TRUE(reader_in.wait(patience_ms));
    writer.join();
    reader.join();
    EXPECT_TRUE(counters_are(rw, 0, 0, 0));
  }
}

// The main thread holds a read while a writer waits. A new reader enters at once, giving state 2.
// After the main unlock, state 1 shows the writer still waiting, and it gets in only after that
// reader leaves.
TEST(rwlock, readers_first_new_reader_enters_past_a_waiting_writer) {
  for (const preference_case& c : readers_first_cases) {
    SCOPED_TRACE(c.name);
    process_flag_guard flag;
    rwlock_writers_first = c.process_flag;
    rwlock_t rw(c.preference);
    event_t writer_in(false), reader_in(false), release_reader(false);

    rw.slock();
    std::thread writer([&] {
      rw.xlock();
      writer_in.signal();
      rw.unlock();
    });
    EXPECT_TRUE(eventually([&] { return counters_are(rw, 0, 1, 1); }));
    std::thread reader([&] {
      rw.slock();
      reader_in.signal();
      release_reader.wait(event_t::infinite);
      rw.unlock();
    });
    EXPECT_TRUE(reader_in.wait(patience_ms));
    EXPECT_TRUE(counters_are(rw, 0, 1, 2));

    rw.unlock();
    EXPECT_TRUE(counters_are(rw, 0, 1, 1)) << "the writer entered beside a reader";
    release_reader.signal();
    EXPECT_TRUE(writer_in.wait(patience_ms));
    writer.join();
    reader.join();
    EXPECT_TRUE(counters_are(rw, 0, 0, 0));
  }
}

// With either preference, three readers queued behind a writer all enter together when the writer
// unlocks, giving state 3.
TEST(rwlock, writer_unlock_lets_every_waiting_reader_in) {
  for (rwlock_preference_t preference : {rwlock_preference_t::readers_first, rwlock_preference_t::writers_first}) {
    rwlock_t rw(preference);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    rw.xlock();
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        rw.slock();
        released.wait();
        rw.unlock();
      });
    }
    EXPECT_TRUE(eventually([&] { return counters_are(rw, 3, 0, -1); }));
    rw.unlock();
    EXPECT_TRUE(eventually([&] { return counters_are(rw, 0, 0, 3); }));
    release.set_value();
    for (std::thread& t : readers) t.join();
    EXPECT_TRUE(counters_are(rw, 0, 0, 0));
  }
}

// An unlock without a holder must not push state below 0, or the next xlock could not reach -1.
TEST(rwlock, unlock_of_a_free_lock_leaves_it_free) {
  rwlock_t rw;
  rw.unlock();
  EXPECT_TRUE(counters_are(rw, 0, 0, 0));
  rw.xlock();
  EXPECT_TRUE(counters_are(rw, 0, 0, -1));
  rw.unlock();
}

// Each holder stays inside for a while, checking all the time, without giving its processor away: a yield inside
// hands every turn to the scheduler, which on a loaded machine stretches the hand-overs from milliseconds to most
// of a minute, and a holder that is switched out by force is just a longer stay.
TEST(rwlock, readers_and_writers_exclude_each_other_under_load) {
  // Four readers and two writers take the lock 2000 times each. A violation is any reader that
  // sees a writer inside, or any writer that sees another writer or a reader. The count must end
  // at 0 and the counters must return to free.
  constexpr int checks_inside = 64;
  for (rwlock_preference_t preference : {rwlock_preference_t::readers_first, rwlock_preference_t::writers_first}) {
    rwlock_t rw(preference);
    std::atomic<int> readers_inside{0}, writers_inside{0}, violations{0};
    constexpr int rounds = 2000;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) {
          rw.slock();
          ++readers_inside;
          for (int check = 0; check < checks_inside; ++check)
            if (writers_inside.load() != 0) ++violations;
          --readers_inside;
          rw.unlock();
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) {
          xlocker_t guard(rw);
          if (++writers_inside != 1) ++violations;
          for (int check = 0; check < checks_inside; ++check)
            if (writers_inside.load() != 1 || readers_inside.load() != 0) ++violations;
          --writers_inside;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, violations.load());
    EXPECT_TRUE(counters_are(rw, 0, 0, 0));
  }
}
