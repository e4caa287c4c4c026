#include "framework_services/run_targets/run_target_registry.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zov::server::run_targets {
namespace {

using namespace std::chrono_literals;

// A clock the test moves; both readings move together.
struct TestClock {
  std::chrono::steady_clock::time_point monotonic{};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  void advance(std::chrono::nanoseconds by) {
    monotonic += by;
    wall += by;
  }
};

class RunTargetRegistryTest : public ::testing::Test {
 protected:
  RunTargetClock clock() {
    return {[c = clock_] { return c->monotonic; }, [c = clock_] { return c->wall; }};
  }
  static RunTargetPortSpec primary(std::uint16_t port, std::string url = "") {
    return {url.empty() ? "http://127.0.0.1:" + std::to_string(port) + "/" : url, std::nullopt, port, true};
  }
  static RunTargetPortSpec extra(std::uint16_t port, std::string label) {
    return {"http://127.0.0.1:" + std::to_string(port) + "/", std::move(label), port, false};
  }
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  RunTargetRegistry registry_{clock()};
};

TEST_F(RunTargetRegistryTest, AnUnchangedRegistrationRenewsItsTickets) {
  auto [receiver, first_view] = registry_.subscribe();
  EXPECT_EQ(first_view.to_json<Json>()["groups"], Json::array());
  auto first = registry_.register_routes("o", "s", {primary(5173), extra(5174, "api")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->primary.ticket.size(), 64u);
  EXPECT_EQ(first->primary.expires_at, (1'700'000'000ull + 86400) * 1000);
  clock_->advance(10s);
  auto again = registry_.register_routes("o", "s", {primary(5173), extra(5174, "api")});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->primary.ticket, first->primary.ticket);
  EXPECT_EQ(again->additional.at(0).route.ticket, first->additional.at(0).route.ticket);
  EXPECT_EQ(again->primary.expires_at, first->primary.expires_at + 10'000);
  // Both registrations published.
  EXPECT_TRUE(std::holds_alternative<RunTargetRouteProjection>(*receiver.try_recv()));
  EXPECT_TRUE(std::holds_alternative<RunTargetRouteProjection>(*receiver.try_recv()));
  EXPECT_FALSE(receiver.try_recv());
}

TEST_F(RunTargetRegistryTest, AnyDifferenceGivesNewTickets) {
  auto first = registry_.register_routes("o", "s", {primary(5173), extra(5174, "api")});
  ASSERT_TRUE(first);
  for (const auto& [shell, ports] : std::vector<std::pair<std::string, std::vector<RunTargetPortSpec>>>{
           {"s2", {primary(5173), extra(5174, "api")}},
           {"s2", {primary(5173), extra(5174, "web")}},
           {"s2", {primary(5173), extra(5174, "web"), extra(5175, "x")}},
       }) {
    auto before = registry_.list();
    auto next = registry_.register_routes("o", shell, ports);
    ASSERT_TRUE(next);
    EXPECT_NE(next->primary.ticket, before.groups.at(0).primary.ticket);
    const auto now = registry_.list();
    ASSERT_EQ(now.groups.size(), 1u);  // the owner's earlier routes are gone
    EXPECT_EQ(now.groups[0].shell_id, shell);
  }
}

TEST_F(RunTargetRegistryTest, ProjectionOrdersGroupsAndPorts) {
  ASSERT_TRUE(registry_.register_routes("b", "s", {primary(3000), extra(3009, "z"), extra(3001, "a")}));
  ASSERT_TRUE(registry_.register_routes("a", "s", {primary(3000)}));
  auto reply = registry_.register_routes("c", "s", {primary(4000), extra(4009, "z"), extra(4001, "a")});
  ASSERT_TRUE(reply);
  // The reply follows the request; the projection ascending ports.
  EXPECT_EQ(reply->additional.at(0).label, "z");
  const auto projection = registry_.list();
  ASSERT_EQ(projection.groups.size(), 3u);
  EXPECT_EQ(projection.groups[0].owner_id, "a");
  EXPECT_EQ(projection.groups[1].additional.at(0).label, "a");
  const OrderedJson group = projection.groups[1].to_json<OrderedJson>();
  EXPECT_EQ(to_compact(group).substr(0, 60), R"({"dto":"RunTargetRouteSet","version":1,"ownerId":"b","shellI)");
  EXPECT_EQ(group["additional"][0].begin().key(), "label");
  EXPECT_EQ(group["relayGroupId"], group["primary"]["ticket"]);
}

TEST_F(RunTargetRegistryTest, ExpiryPrunesSilentlyAndTheTunnelRenews) {
  auto kept = registry_.register_routes("keep", "s", {primary(1)});
  auto dropped = registry_.register_routes("drop", "s", {primary(2)});
  ASSERT_TRUE(kept && dropped);
  auto [receiver, view] = registry_.subscribe();
  clock_->advance(86400s - 1ms);
  EXPECT_EQ(registry_.touch(kept->primary.ticket), 1);
  clock_->advance(1ms);  // "drop" expires exactly now
  EXPECT_EQ(registry_.touch(dropped->primary.ticket), std::nullopt);
  clock_->advance(86400s - 2ms);
  EXPECT_EQ(registry_.touch(kept->primary.ticket), 1);
  ASSERT_EQ(registry_.list().groups.size(), 1u);
  EXPECT_FALSE(receiver.try_recv());  // neither pruning nor a tunnel publishes
}

TEST_F(RunTargetRegistryTest, ReleaseByTicketOwnerAndShell) {
  auto set = registry_.register_routes("o", "s", {primary(1), extra(2, "x")});
  ASSERT_TRUE(registry_.register_routes("p", "s", {primary(1)}));
  ASSERT_TRUE(set);
  auto [receiver, view] = registry_.subscribe();
  EXPECT_EQ(registry_.release(" ", std::nullopt, std::nullopt), std::unexpected(std::string("ownerId is required")));
  EXPECT_EQ(registry_.release("p", std::nullopt, set->primary.ticket), false);  // another owner's ticket
  EXPECT_EQ(registry_.release("o", std::nullopt, std::string("nothing")), false);
  EXPECT_EQ(registry_.release("o", std::string("other"), set->additional[0].route.ticket), false);
  EXPECT_FALSE(receiver.try_recv());
  EXPECT_EQ(registry_.release("o", std::string("s"), set->additional[0].route.ticket), true);  // the whole set
  EXPECT_EQ(registry_.list().groups.size(), 1u);
  EXPECT_TRUE(receiver.try_recv());
  EXPECT_EQ(registry_.release("o", std::nullopt, std::nullopt), false);
  EXPECT_EQ(registry_.release("p", std::nullopt, std::nullopt), true);
  EXPECT_EQ(registry_.list().to_json<Json>()["groups"], Json::array());
}

TEST_F(RunTargetRegistryTest, ATicketFailureKeepsTheOwnersRoutes) {
  int calls = 0;
  RunTargetRegistry registry(clock(), [&]() -> std::expected<std::string, std::string> {
    if (++calls > 1) return std::unexpected("secure ticket generation failed: no entropy");
    return std::string(64, 'a');
  });
  ASSERT_TRUE(registry.register_routes("o", "s", {primary(1)}));
  EXPECT_EQ(registry.register_routes("o", "s", {primary(2)}).error(), "secure ticket generation failed: no entropy");
  EXPECT_EQ(registry.list().groups.at(0).primary.preferred_port, 1);
}

TEST_F(RunTargetRegistryTest, ACollidingTicketIsDrawnAgain) {
  int calls = 0;
  RunTargetRegistry registry(clock(), [&]() -> std::expected<std::string, std::string> {
    return std::string(64, ++calls < 3 ? 'a' : 'b');
  });
  auto set = registry.register_routes("o", "s", {primary(1), extra(2, "x")});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->primary.ticket, std::string(64, 'a'));
  EXPECT_EQ(set->additional[0].route.ticket, std::string(64, 'b'));
}

// A ticket that was issued is told apart from one never issued once its route has ended, however
// it ended; the latest ended tickets are the ones kept.
TEST_F(RunTargetRegistryTest, EndedTicketsAreToldApartFromTicketsNeverIssued) {
  auto released = registry_.register_routes("released", "s", {primary(1), extra(2, "x")});
  auto replaced = registry_.register_routes("replaced", "s", {primary(3)});
  auto expiring = registry_.register_routes("expiring", "s", {primary(4)});
  ASSERT_TRUE(released && replaced && expiring);
  EXPECT_FALSE(registry_.ended(released->primary.ticket));  // live
  EXPECT_FALSE(registry_.ended(std::string(64, 'f')));
  ASSERT_EQ(registry_.release("released", std::nullopt, std::nullopt), true);
  ASSERT_TRUE(registry_.register_routes("replaced", "s", {primary(5)}));
  clock_->advance(86400s);
  for (const auto& ticket : {released->primary.ticket, released->additional[0].route.ticket, replaced->primary.ticket,
                             expiring->primary.ticket}) {
    EXPECT_EQ(registry_.touch(ticket), std::nullopt);
    EXPECT_TRUE(registry_.ended(ticket)) << ticket;
  }
  EXPECT_FALSE(registry_.ended(std::string(64, 'f')));

  int drawn = 0;
  RunTargetRegistry bounded(clock(), [&]() -> std::expected<std::string, std::string> {
    return std::to_string(++drawn);
  });
  for (std::size_t i = 0; i <= kEndedTicketsKept; ++i) {
    ASSERT_TRUE(bounded.register_routes("o", "s", {primary(static_cast<std::uint16_t>(1 + i % 2))}));
  }
  ASSERT_EQ(bounded.release("o", std::nullopt, std::nullopt), true);
  EXPECT_FALSE(bounded.ended("1"));  // the oldest of more than are kept
  EXPECT_TRUE(bounded.ended("2"));
  EXPECT_TRUE(bounded.ended(std::to_string(kEndedTicketsKept + 1)));
}

TEST(RunTargetTicket, SixtyFourLowercaseHexDigits) {
  auto a = generate_run_target_ticket();
  auto b = generate_run_target_ticket();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a->size(), 64u);
}

}  // namespace
}  // namespace zov::server::run_targets
