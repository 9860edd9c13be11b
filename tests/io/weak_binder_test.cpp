/*
 * Checks binders that call a member function through a weak or raw pointer. A weak binder calls
 * the member only while some shared_ptr still owns the object, passes arguments through as given,
 * holds no ownership between calls, and its copies do nothing once the object is gone. A raw
 * binder calls through a plain pointer with no owner. target_t records each call so order and
 * argument text can be compared.
 */
#include "io/detail/weak_binder.h"

#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

namespace {

using io::detail::make_raw_binder;
using io::detail::make_weak_binder;
using io::detail::raw_binder;
using io::detail::weak_binder;

struct target_t {
  std::vector<std::string> calls;
  // Optional hooks: the destructor sets *destroyed so a test sees when the object died, and owner
  // lets release_self drop the test's own shared_ptr from inside a call.
  bool* destroyed = nullptr;
  boost::shared_ptr<target_t>* owner = nullptr;

  ~target_t() {
    if (destroyed) *destroyed = true;
  }
  void none() { calls.push_back("none"); }
  void two(int a, const std::string& b) { calls.push_back(std::to_string(a) + b); }
  void four(int a, int b, int c, int& out) { out = a + b + c; }
  void release_self() {
    owner->reset();
    // Still alive: the binder's lock holds the object until the call returns.
    calls.push_back("after release");
    EXPECT_FALSE(*destroyed);
  }
};

struct events_t {
  virtual ~events_t() = default;
  virtual void on_event(int value) = 0;
};

struct sink_t : events_t {
  int seen = 0;
  void on_event(int value) override { seen = value; }
};

TEST(weak_binder, calls_member_while_object_lives_with_arguments_as_given) {
  auto object = boost::make_shared<target_t>();
  weak_binder<void (target_t::*)(int, const std::string&)> binder(&target_t::two, object);
  binder(7, "x");
  make_weak_binder(&target_t::none, object)();

  int out = 0;
  // out travels by reference through the binder; 1+2+3 gives 6.
  make_weak_binder(&target_t::four, object)(1, 2, 3, out);

  EXPECT_EQ(object->calls, (std::vector<std::string>{"7x", "none"}));
  EXPECT_EQ(out, 6);
}

TEST(weak_binder, binding_leaves_use_count_unchanged) {
  auto object = boost::make_shared<target_t>();
  auto binder = make_weak_binder(&target_t::none, object);
  boost::weak_ptr<target_t> weak = object;
  weak_binder<void (target_t::*)()> from_weak(&target_t::none, weak);
  // Neither binder holds a strong reference, so the count stays at object's one.
  EXPECT_EQ(object.use_count(), 1);
}

TEST(weak_binder, every_copy_does_nothing_once_object_is_gone) {
  bool destroyed = false;
  auto object = boost::make_shared<target_t>();
  object->destroyed = &destroyed;
  auto binder = make_weak_binder(&target_t::four, object);
  auto copy = binder;
  object.reset();
  ASSERT_TRUE(destroyed);

  int out = -1;
  binder(1, 2, 3, out);
  copy(1, 2, 3, out);
  // out keeps -1: neither copy reached four, which would have written 6.
  EXPECT_EQ(out, -1);
}

TEST(weak_binder, member_may_release_last_owner_and_object_dies_after_the_call) {
  bool destroyed = false;
  auto object = boost::make_shared<target_t>();
  object->destroyed = &destroyed;
  object->owner = &object;
  auto binder = make_weak_binder(&target_t::release_self, object);
  // The binder's lock keeps the object alive through release_self; it dies when the lock goes
  // after the call.
  binder();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(object);
}

TEST(weak_binder, dispatches_virtually_and_composes_with_bind) {
  auto sink = boost::make_shared<sink_t>();
  boost::shared_ptr<events_t> events = sink;
  // The member pointer is events_t's, so the call dispatches virtually to sink_t::on_event.
  auto binder = make_weak_binder(&events_t::on_event, events);
  boost::bind(binder, 42)();
  EXPECT_EQ(sink->seen, 42);

  auto object = boost::make_shared<target_t>();
  // _1 takes 5 at the call and "b" is fixed, giving "5b".
  auto bound = boost::bind(make_weak_binder(&target_t::two, object), boost::placeholders::_1, std::string("b"));
  bound(5);
  EXPECT_EQ(object->calls, std::vector<std::string>{"5b"});
}

TEST(raw_binder, calls_member_without_any_owner) {
  target_t plain;
  raw_binder<void (target_t::*)(int, const std::string&)> binder(&target_t::two, &plain);
  binder(1, "a");
  make_raw_binder(&target_t::none, &plain)();
  EXPECT_EQ(plain.calls, (std::vector<std::string>{"1a", "none"}));
}

}  // namespace
