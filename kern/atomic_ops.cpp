/*
 * Fills the table of full-barrier word operations from the compiler's __atomic builtins, then
 * builds set and add for both widths from compare-and-swap alone. Each such loop starts from a
 * relaxed first look at the word and tries the swap. On a mismatch it retries with the value the
 * swap reported, so it ends on the first pass where no other thread changed the word between the
 * look and the swap.
 */
#include "kern/atomic_ops.h"

namespace {

template <typename T>
T cas(T* word, T expected, T desired) {
  // On failure the builtin writes the current value into expected, so expected is the previous value either way.
  __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

template <typename T>
T exchange(T* word, T value) {
  return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

template <typename T>
T fetch_add(T* word, T addend) {
  return __atomic_fetch_add(word, addend, __ATOMIC_SEQ_CST);
}

template <typename T>
bool add_nonzero(T* word, T addend) {
  return __atomic_add_fetch(word, addend, __ATOMIC_SEQ_CST) != 0;
}

// Two's complement wrap without signed overflow.
template <typename T, typename U>
T wrapping_sum(T a, T b) {
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

// The caller's first look at the word; the compare-and-swap that follows decides.
template <typename T>
T seen_value(T* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

}  // namespace

const atomic_ops_t atomic_ops = {
    cas<int32_t>,  exchange<int32_t>,  fetch_add<int32_t>, add_nonzero<int32_t>,
    cas<intptr_t>, exchange<intptr_t>, fetch_add<int64_t>, add_nonzero<int64_t>,
};

int32_t atomic_set32(int32_t* word, int32_t value) {
  int32_t seen = seen_value(word);
  // Example: seen is 5 but another thread stored 7 first; cas returns 7, seen becomes 7, and the
  // next swap stores value.
  for (int32_t previous; (previous = atomic_ops.cas32(word, seen, value)) != seen;) seen = previous;
  return value;
}

int32_t atomic_add32(int32_t* word, int32_t addend) {
  int32_t seen = seen_value(word);
  for (;;) {
    // Example: seen is INT32_MAX and addend is 1; the sum is taken as uint32_t and comes back as
    // INT32_MIN, with no signed overflow.
    int32_t sum = wrapping_sum<int32_t, uint32_t>(seen, addend);
    int32_t previous = atomic_ops.cas32(word, seen, sum);
    // The swap succeeded, so sum is what the word now holds, and it is what this call returns.
    if (previous == seen) return sum;
    seen = previous;
  }
}

int64_t atomic_read64(int64_t* word) {
  // A failed compare writes nothing, so a nonzero word is left as it was, and the swap's previous
  // value is the read.
  return atomic_ops.cas_ptr(word, 0, 0);
}

int64_t atomic_set64(int64_t* word, int64_t value) {
  int64_t seen = seen_value(word);
  for (int64_t previous; (previous = atomic_ops.cas_ptr(word, seen, value)) != seen;) seen = previous;
  return value;
}

int64_t atomic_add64(int64_t* word, int64_t addend) {
  int64_t seen = seen_value(word);
  for (;;) {
    int64_t sum = wrapping_sum<int64_t, uint64_t>(seen, addend);
    int64_t previous = atomic_ops.cas_ptr(word, seen, sum);
    if (previous == seen) return sum;
    seen = previous;
  }
}
