// Splice pipes grow past their first size only within a shared page allowance, give the pages back when they close,
// and the pool hands grown pipes out first.

#include "io/splice_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "io/pipe_page_allowance.h"
#include "io/splice_pipe_pool.h"

namespace {

// Allowance amounts are in pages of this size.
constexpr std::size_t page = 4096;
constexpr std::size_t grown = io::splice_pipe_pool::grown_capacity;

// Pages a pipe needs to go from its current capacity to grown; for example, 65536 bytes with grown
// at 1048576 gives (1048576 - 65536) / 4096 = 240.
std::size_t pages_added(const io::splice_pipe& pipe) {
  return (grown - pipe.capacity()) / page;
}

TEST(splice_pipe_growth, takes_its_pages_from_the_allowance_and_gives_them_back_when_it_closes) {
  auto plain = std::make_unique<io::splice_pipe>();
  if (plain->capacity() >= grown) GTEST_SKIP() << "pipes start at " << plain->capacity() << " bytes here";
  const std::size_t needed = pages_added(*plain);
  // Three pages more than the growth needs, so exactly 3 must be left afterwards.
  auto allowance = std::make_shared<io::pipe_page_allowance>(needed + 3);

  ASSERT_TRUE(plain->grow(grown, allowance)) << "fs.pipe-max-size may be under " << grown;
  EXPECT_EQ(grown, plain->capacity());
  EXPECT_TRUE(plain->grown());
  EXPECT_EQ(3u, allowance->left());
  // Growing an already grown pipe takes no further pages.
  EXPECT_TRUE(plain->grow(grown, allowance)) << "a grown pipe is large enough";
  EXPECT_EQ(3u, allowance->left());

  // Bytes written after growing fit where the first size would not have.
  const std::string bytes(grown - page, 'x');
  // The full write needs the grown capacity.
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(plain->write_end(), bytes.data(), bytes.size()));

  plain.reset();
  // Closing the pipe returns every page it took.
  EXPECT_EQ(needed + 3, allowance->left());
}

TEST(splice_pipe_growth, waits_for_room_in_the_allowance) {
  io::splice_pipe first, second;
  if (first.capacity() >= grown) GTEST_SKIP() << "pipes start at " << first.capacity() << " bytes here";
  // Room for exactly one pipe's growth, which holder takes.
  auto allowance = std::make_shared<io::pipe_page_allowance>(pages_added(first));
  auto holder = std::make_unique<io::splice_pipe>();
  ASSERT_TRUE(holder->grow(grown, allowance));

  EXPECT_FALSE(first.grow(grown, allowance));
  EXPECT_FALSE(first.grown());
  EXPECT_GT(grown, first.capacity());
  EXPECT_EQ(0u, allowance->left());

  holder.reset();
  // The pipe tries again once holder's pages have been returned.
  EXPECT_TRUE(first.grow(grown, allowance)) << "refused once for want of room, never tried again";
  // first took every page again, so second finds no room.
  EXPECT_FALSE(second.grow(grown, allowance));
}

TEST(splice_pipe_pool_test, hands_out_grown_pipes_first_and_keeps_their_pages_while_they_wait) {
  io::splice_pipe_pool pool(4, 1024);
  auto plain = pool.take();
  auto big = pool.take();
  if (big->capacity() >= grown) GTEST_SKIP() << "pipes start at " << big->capacity() << " bytes here";
  ASSERT_TRUE(pool.grow(*big));
  const std::size_t left = pool.allowance().left();
  // Both pipes start at the same capacity, so plain's missing pages equal what big took from the
  // pool's 1024.
  EXPECT_EQ(1024 - pages_added(*plain), left);

  const io::splice_pipe* const grown_pipe = big.get();
  pool.give_back(std::move(big));
  pool.give_back(std::move(plain));
  // A grown pipe returned to the pool keeps its pages.
  EXPECT_EQ(left, pool.allowance().left());
  // The grown pipe comes out first even though plain was given back after it.
  EXPECT_EQ(grown_pipe, pool.take().get());
}

}  // namespace
