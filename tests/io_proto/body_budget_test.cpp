#include "io/proto/body_budget.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using io::proto::body_budget_t;
using io::proto::body_charge_t;

using std::chrono::milliseconds;

// One body's link: told once when its body is admitted from the line, and when its capped body is taken back.
struct link_t : body_budget_t::waiter_iface {
  void on_budget_free() override { ++told; }
  void on_reclaimed(const std::string& command, const std::weak_ptr<const body_budget_t::claim_t>& claim) override {
    reclaimed.push_back(command);
    // A link whose body completes as it is told: its charge goes before it looks at the claim.
    if (completes_when_told) completes_when_told->release();
    claims_gone.push_back(claim.expired());
  }
  int told = 0;
  std::vector<std::string> reclaimed;
  body_charge_t* completes_when_told = nullptr;
  std::vector<bool> claims_gone;
};

struct body_t {
  body_t() : link(boost::make_shared<link_t>()) {}
  bool ask(body_budget_t& budget, std::uint64_t length, bool capped, const std::string& command = "ARQ_UPDATE") {
    return budget.admit(charge, length, link, capped, command);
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

// While a capped body waits, capped bodies that reached the reclaim age are taken back, whether read to their end or
// not; time their link was held back does not age them, and bodies that are not capped are never taken back.
TEST(body_budget, a_waiting_capped_body_takes_back_the_capped_bodies_that_held_the_share_too_long) {
  const milliseconds age(200);
  const auto budget = std::make_shared<body_budget_t>(1000, age);
  body_t old_capped, held_capped, young_capped, other, waiting;
  ASSERT_TRUE(old_capped.ask(*budget, 100, true, "OLD"));
  ASSERT_TRUE(held_capped.ask(*budget, 100, true));
  held_capped.charge.hold(true);
  ASSERT_TRUE(other.ask(*budget, 700, false));
  std::this_thread::sleep_for(age);
  ASSERT_TRUE(young_capped.ask(*budget, 40, true));
  ASSERT_FALSE(waiting.ask(*budget, 200, true));

  const auto next = budget->reclaim_old(waiting.charge);
  EXPECT_EQ(std::vector<std::string>{"OLD"}, old_capped.link->reclaimed);
  EXPECT_TRUE(held_capped.link->reclaimed.empty()) << "aged while its link was held back";
  EXPECT_TRUE(young_capped.link->reclaimed.empty());
  EXPECT_TRUE(other.link->reclaimed.empty());
  ASSERT_TRUE(next);
  EXPECT_LE(*next, age) << "the young body's age is looked at again once it may have reached the limit";
  EXPECT_GT(*next, milliseconds(0));

  // Told once: a later look does not end the same link again, however long its charge lingers.
  budget->reclaim_old(waiting.charge);
  EXPECT_EQ(1u, old_capped.link->reclaimed.size());
  // Its charge goes with its link; the share then takes the waiting body.
  old_capped.charge.release();
  held_capped.charge.release();
  EXPECT_EQ(1, waiting.link->told);
  EXPECT_TRUE(waiting.ask(*budget, 200, true));
}

// The reclaim tells links through weak handles only: a link whose charge went by the time it looks finds nothing to
// free and goes on, while one that still holds its charge sees it alive.
TEST(body_budget, a_reclaimed_link_whose_charge_went_finds_its_claim_gone) {
  const milliseconds age(20);
  const auto budget = std::make_shared<body_budget_t>(1000, age);
  body_t completing, holding, waiting;
  ASSERT_TRUE(completing.ask(*budget, 100, true, "DONE"));
  ASSERT_TRUE(holding.ask(*budget, 100, true, "HELD"));
  completing.link->completes_when_told = &completing.charge;
  std::this_thread::sleep_for(age);
  ASSERT_FALSE(waiting.ask(*budget, 200, true));

  budget->reclaim_old(waiting.charge);
  EXPECT_EQ(std::vector<bool>{true}, completing.link->claims_gone) << "the reclaim kept the finished body's claim";
  EXPECT_EQ(std::vector<bool>{false}, holding.link->claims_gone);
  holding.charge.release();
  EXPECT_EQ(1, waiting.link->told);
}

// With no capped body held there is nothing to take back, and nothing to look at again for it.
TEST(body_budget, without_capped_bodies_nothing_is_taken_back) {
  const auto budget = std::make_shared<body_budget_t>(1000, milliseconds(1));
  body_t other;
  ASSERT_TRUE(other.ask(*budget, 900, false));
  std::this_thread::sleep_for(milliseconds(5));
  body_t waiting;
  EXPECT_FALSE(waiting.ask(*budget, 200, true));
  EXPECT_FALSE(budget->reclaim_old(waiting.charge));
  EXPECT_TRUE(other.link->reclaimed.empty());
}

}  // namespace
