#pragma once
// The live run-target routes of the server: loopback ports of the user's development servers,
// each reachable from the browser through an unguessable ticket. Kept in memory only; a route
// expires 24 hours after its last registration or tunnel use, pruned by the next operation.
// Every registration and every release that removes something publishes the projection of all
// routes; publishing happens under the table's lock, so a subscriber misses nothing.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zov/async/broadcast.hpp"
#include "zov/core/json.hpp"

namespace zov::server::run_targets {

inline constexpr std::chrono::seconds kRunTargetTtl{86400};
inline constexpr std::size_t kProjectionCapacity = 64;
// How many ended tickets are told apart from tickets never issued, the latest kept.
inline constexpr std::size_t kEndedTicketsKept = 1024;

// One port of a registration, validated: the primary first, then the additional ports in order.
struct RunTargetPortSpec {
  std::string original_url;
  std::optional<std::string> label;
  std::uint16_t port = 0;
  bool primary = false;
};

struct RunTargetRouteEntry {
  std::string ticket;
  std::string owner_id;
  std::string shell_id;
  std::string original_url;
  std::optional<std::string> label;
  std::chrono::steady_clock::time_point expiry;
  std::uint64_t expires_at = 0;  // wall-clock milliseconds, for display
  std::uint16_t port = 0;
  bool primary = false;
};

struct RunTargetRoute {
  std::string ticket;
  std::uint16_t preferred_port = 0;
  std::string original_url;
  std::uint64_t expires_at = 0;

  template <class J>
  J to_json() const;
  friend bool operator==(const RunTargetRoute&, const RunTargetRoute&) = default;
};

struct RunTargetAdditionalRoute {
  std::string label;
  RunTargetRoute route;
  friend bool operator==(const RunTargetAdditionalRoute&, const RunTargetAdditionalRoute&) = default;
};

struct RunTargetRouteSet {
  std::string owner_id;
  std::string shell_id;
  RunTargetRoute primary;
  std::vector<RunTargetAdditionalRoute> additional;

  template <class J>
  J to_json() const;
  friend bool operator==(const RunTargetRouteSet&, const RunTargetRouteSet&) = default;
};

struct RunTargetRouteProjection {
  std::vector<RunTargetRouteSet> groups;

  template <class J>
  J to_json() const;
  friend bool operator==(const RunTargetRouteProjection&, const RunTargetRouteProjection&) = default;
};

template <class J>
J release_result_json(bool released);

// The two clocks of an expiry; tests move them.
struct RunTargetClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// 64 lowercase hex digits from the system's secure random source, or the failure's message.
std::expected<std::string, std::string> generate_run_target_ticket();

class RunTargetRegistry {
 public:
  using TicketSource = std::function<std::expected<std::string, std::string>()>;

  explicit RunTargetRegistry(RunTargetClock clock = {}, TicketSource tickets = generate_run_target_ticket);

  // `ports` is non-empty and validated. Failure: a ticket-generation message; nothing changed.
  std::expected<RunTargetRouteSet, std::string> register_routes(const std::string& owner_id, const std::string& shell_id,
                                                                const std::vector<RunTargetPortSpec>& ports);
  // Whether anything was removed; "ownerId is required" for a blank owner.
  std::expected<bool, std::string> release(const std::string& owner_id, const std::optional<std::string>& shell_id,
                                           const std::optional<std::string>& ticket);
  RunTargetRouteProjection list();
  // A receiver of every projection published after the returned one.
  std::pair<async::Receiver<RunTargetRouteProjection>, RunTargetRouteProjection> subscribe();
  // The route's port, its expiry renewed; none for an unknown or expired ticket.
  std::optional<std::uint16_t> touch(const std::string& ticket);
  // Whether the ticket was issued here and its route has ended since (released, replaced or
  // expired), among the latest kEndedTicketsKept to end.
  bool ended(const std::string& ticket);
  // Ends every subscription, present and later, once it has read what was published (the
  // server's stop); the routes keep working.
  void close_subscriptions() { projections_.close(); }

 private:
  // Each takes the table's lock as held.
  void prune_expired();
  RunTargetRouteProjection build_projection() const;
  void publish();
  void renew(RunTargetRouteEntry& entry) const;
  // Removes the entries `ends` picks, their tickets kept among the ended ones.
  void end_entries(const std::function<bool(const RunTargetRouteEntry&)>& ends);

  RunTargetClock clock_;
  TicketSource tickets_;
  // Held only for in-memory work, never across a suspension.
  std::mutex mu_;
  std::unordered_map<std::string, RunTargetRouteEntry> table_;
  std::unordered_set<std::string> ended_;
  std::deque<std::string> ended_order_;  // the tickets of ended_, oldest first
  async::Broadcast<RunTargetRouteProjection> projections_{kProjectionCapacity};
};

RunTargetRoute run_target_route_result(const RunTargetRouteEntry& entry);

}  // namespace zov::server::run_targets
