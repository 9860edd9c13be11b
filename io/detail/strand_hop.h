#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <new>
#include <utility>

#include "io/strand.h"

namespace io {
namespace detail {

// Plain new and delete, sized to the operation. The loop's own recycling hands an operation whichever block its
// thread freed last, often a write's far larger one, and an idle link keeps its wait for as long as it idles.
template <typename T>
struct exact_allocator {
  typedef T value_type;

  exact_allocator() noexcept = default;
  template <typename U>
  exact_allocator(const exact_allocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }

  template <typename U>
  bool operator==(const exact_allocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const exact_allocator<U>&) const noexcept {
    return false;
  }
};

// A wait's completion that holds a weak pointer and nothing else, so the operation an idle link keeps pending stays
// small: one bound to the strand would carry the strand and work on it as well. It completes on the loop, off the
// strand, where it only takes the object to reach its strand(). The member runs there, and only while another owner
// still holds the object, as a weak binder's call would: the hop lets go of its own hold first. Handing the call to
// the strand costs what asio spends on a strand-bound completion anyway.
template <typename C, void (C::*Member)(const boost::system::error_code&)>
class strand_hop {
 public:
  typedef exact_allocator<void> allocator_type;

  explicit strand_hop(boost::weak_ptr<C> object) : object_(std::move(object)) {}

  allocator_type get_allocator() const noexcept { return allocator_type(); }

  void operator()(const boost::system::error_code& error) const {
    boost::shared_ptr<C> held = object_.lock();
    if (!held) return;
    // dispatch keeps a copy of the strand, which may go with the object inside the call.
    strand_type& strand = held->strand();
    boost::asio::dispatch(strand, [held = std::move(held), error]() mutable {
      const boost::weak_ptr<C> object = held;
      held.reset();
      if (const boost::shared_ptr<C> alive = object.lock()) ((*alive).*Member)(error);
    });
  }

 private:
  boost::weak_ptr<C> object_;
};

}  // namespace detail
}  // namespace io
