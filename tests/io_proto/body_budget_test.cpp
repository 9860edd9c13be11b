#include "io/proto/body_budget.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <memory>

namespace {

using io::proto::body_budget_t;
using io::proto::body_charge_t;

// One body's link: told once when its body is admitted from the line.
struct link_t : body_budget_t::waiter_iface {
  void on_budget_free() override { ++told; }
  int told = 0;
};

struct body_t {
  body_t() : link(boost::make_shared<link_t>()) {}
  bool ask(body_budget_t& budget, std::uint64_t length, bool capped) {
    return budget.admit(charge, length, link, capped);
  }
  boost::shared_ptr<link_t> link;
  body_charge_t charge;
};

// Capped bodies (those agents send for the proxy itself) hold a quarter of the limit between them, however many
// there are: the others pass one that waits for that share, and capped ones never pass each other.
TEST(body_budget, capped_bodies_share_a_quarter_and_leave_the_rest_to_the_others) {
  const auto budget = std::make_shared<body_budget_t>(1000);
  ASSERT_EQ(250u, budget->capped_limit());
  body_t first_capped, waiting_capped, other, waiting_other, late_capped;
  EXPECT_TRUE(first_capped.ask(*budget, 200, true));
  EXPECT_FALSE(waiting_capped.ask(*budget, 100, true)) << "the share holds 200 of 250";
  EXPECT_TRUE(other.ask(*budget, 500, false)) << "a body that is not capped waited for the capped bodies' share";
  EXPECT_FALSE(waiting_other.ask(*budget, 400, false)) << "the whole limit was passed";
  EXPECT_FALSE(late_capped.ask(*budget, 10, true)) << "a capped body passed one in line";

  first_capped.charge.release();
  EXPECT_EQ(1, waiting_capped.link->told);
  EXPECT_EQ(1, waiting_other.link->told);
  EXPECT_EQ(0, late_capped.link->told) << "admitted beyond the whole limit";
  EXPECT_TRUE(waiting_capped.ask(*budget, 100, true));
  EXPECT_TRUE(waiting_other.ask(*budget, 400, false));
  EXPECT_EQ(1000u, budget->used());

  other.charge.release();
  EXPECT_EQ(1, late_capped.link->told);
  EXPECT_TRUE(late_capped.ask(*budget, 10, true));
  EXPECT_EQ(510u, budget->used());
}

// A capped body that waits for the whole limit, not its share, keeps its place: nobody passes it.
TEST(body_budget, a_capped_body_waiting_for_the_whole_limit_is_passed_by_nobody) {
  const auto budget = std::make_shared<body_budget_t>(1000);
  body_t large, capped, small;
  EXPECT_TRUE(large.ask(*budget, 900, false));
  EXPECT_FALSE(capped.ask(*budget, 200, true));
  EXPECT_FALSE(small.ask(*budget, 50, false));
  large.charge.release();
  EXPECT_EQ(1, capped.link->told);
  EXPECT_EQ(1, small.link->told);
  EXPECT_TRUE(capped.ask(*budget, 200, true));
  EXPECT_TRUE(small.ask(*budget, 50, false));
  capped.charge.release();
  small.charge.release();
  EXPECT_EQ(0u, budget->used());
}

}  // namespace
