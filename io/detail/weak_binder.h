#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <utility>

namespace io {
namespace detail {

template <typename M>
class weak_binder;

// A member call that reaches its object only while the object lives: queued completions of an object
// its owner has released find nothing and do nothing, instead of keeping it alive or touching freed memory.
template <typename C, typename... A>
class weak_binder<void (C::*)(A...)> {
 public:
  typedef void result_type;
  typedef void (C::*member_type)(A...);

  // The pointer is taken by value and dropped here, so binding leaves the use count as it was.
  weak_binder(member_type member, boost::shared_ptr<C> object) : member_(member), object_(object) {}
  weak_binder(member_type member, boost::weak_ptr<C> object) : member_(member), object_(std::move(object)) {}

  void operator()(A... args) const {
    // The lock keeps the object alive for the whole call, even when the member drops its last other owner.
    boost::shared_ptr<C> alive = object_.lock();
    if (!alive) return;
    ((*alive).*member_)(std::forward<A>(args)...);
  }

 private:
  member_type member_;
  boost::weak_ptr<C> object_;
};

template <typename M>
class raw_binder;

// The same call over a plain pointer, for callers whose lifetime the callee bounds (slots between the layers
// of one connection).
template <typename C, typename... A>
class raw_binder<void (C::*)(A...)> {
 public:
  typedef void result_type;
  typedef void (C::*member_type)(A...);

  raw_binder(member_type member, C* object) : member_(member), object_(object) {}

  void operator()(A... args) const { (object_->*member_)(std::forward<A>(args)...); }

 private:
  member_type member_;
  C* object_;
};

template <typename C, typename... A, typename D>
weak_binder<void (C::*)(A...)> make_weak_binder(void (C::*member)(A...), const boost::shared_ptr<D>& object) {
  return weak_binder<void (C::*)(A...)>(member, boost::shared_ptr<C>(object));
}

template <typename C, typename... A, typename D>
weak_binder<void (C::*)(A...)> make_weak_binder(void (C::*member)(A...), const boost::weak_ptr<D>& object) {
  return weak_binder<void (C::*)(A...)>(member, boost::weak_ptr<C>(object));
}

template <typename C, typename... A, typename D>
raw_binder<void (C::*)(A...)> make_raw_binder(void (C::*member)(A...), D* object) {
  return raw_binder<void (C::*)(A...)>(member, object);
}

}  // namespace detail
}  // namespace io
