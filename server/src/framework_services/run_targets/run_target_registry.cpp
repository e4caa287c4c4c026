#include "framework_services/run_targets/run_target_registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include "zov/core/crypto.hpp"
#include "zov/core/text.hpp"

namespace zov::server::run_targets {
namespace {

constexpr std::size_t kTicketBytes = 32;

std::uint64_t epoch_millis(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  const auto millis = static_cast<std::uint64_t>(nanos) / 1'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (whole > (kMax - millis) / 1000) return kMax;
  return whole * 1000 + millis;
}

// The stored entry stands for the requested port exactly.
bool same_port(const RunTargetRouteEntry& entry, const RunTargetPortSpec& spec) {
  return entry.port == spec.port && entry.original_url == spec.original_url && entry.label == spec.label &&
         entry.primary == spec.primary;
}

}  // namespace

template <class J>
J RunTargetRoute::to_json() const {
  J out;
  out["dto"] = "RunTargetRoute";
  out["version"] = 1;
  out["ticket"] = ticket;
  out["tunnelPath"] = "/api/run-targets/" + ticket + "/tunnel";
  out["preferredPort"] = preferred_port;
  out["originalUrl"] = original_url;
  out["expiresAt"] = expires_at;
  return out;
}

template <class J>
J RunTargetRouteSet::to_json() const {
  J out;
  out["dto"] = "RunTargetRouteSet";
  out["version"] = 1;
  out["ownerId"] = owner_id;
  out["shellId"] = shell_id;
  out["relayGroupId"] = primary.ticket;
  out["primary"] = primary.to_json<J>();
  J rest = J::array();
  for (const auto& extra : additional) {
    J item;
    item["label"] = extra.label;
    const J route = extra.route.to_json<J>();
    for (const auto& [key, value] : route.items()) item[key] = value;
    rest.push_back(std::move(item));
  }
  out["additional"] = std::move(rest);
  return out;
}

template <class J>
J RunTargetRouteProjection::to_json() const {
  J out;
  out["dto"] = "RunTargetRouteProjection";
  out["version"] = 1;
  J list = J::array();
  for (const auto& group : groups) list.push_back(group.to_json<J>());
  out["groups"] = std::move(list);
  return out;
}

template <class J>
J release_result_json(bool released) {
  J out;
  out["dto"] = "RunTargetReleaseResult";
  out["version"] = 1;
  out["released"] = released;
  return out;
}

template Json RunTargetRoute::to_json<Json>() const;
template OrderedJson RunTargetRoute::to_json<OrderedJson>() const;
template Json RunTargetRouteSet::to_json<Json>() const;
template OrderedJson RunTargetRouteSet::to_json<OrderedJson>() const;
template Json RunTargetRouteProjection::to_json<Json>() const;
template OrderedJson RunTargetRouteProjection::to_json<OrderedJson>() const;
template Json release_result_json<Json>(bool);
template OrderedJson release_result_json<OrderedJson>(bool);

std::expected<std::string, std::string> generate_run_target_ticket() {
  auto ticket = random_hex(kTicketBytes);
  if (!ticket) return std::unexpected("secure ticket generation failed: " + ticket.error().message());
  return std::move(*ticket);
}

RunTargetRoute run_target_route_result(const RunTargetRouteEntry& entry) {
  return {entry.ticket, entry.port, entry.original_url, entry.expires_at};
}

RunTargetRegistry::RunTargetRegistry(RunTargetClock clock, TicketSource tickets)
    : clock_(std::move(clock)), tickets_(std::move(tickets)) {}

void RunTargetRegistry::renew(RunTargetRouteEntry& entry) const {
  entry.expiry = clock_.monotonic() + kRunTargetTtl;
  entry.expires_at = epoch_millis(clock_.wall() + kRunTargetTtl);
}

void RunTargetRegistry::end_entries(const std::function<bool(const RunTargetRouteEntry&)>& ends) {
  std::erase_if(table_, [&](const auto& item) {
    if (!ends(item.second)) return false;
    if (ended_.insert(item.first).second) ended_order_.push_back(item.first);
    if (ended_order_.size() > kEndedTicketsKept) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
    return true;
  });
}

void RunTargetRegistry::prune_expired() {
  const auto now = clock_.monotonic();
  end_entries([&](const RunTargetRouteEntry& entry) { return entry.expiry <= now; });
}

RunTargetRouteProjection RunTargetRegistry::build_projection() const {
  std::map<std::pair<std::string, std::string>, std::vector<const RunTargetRouteEntry*>> pairs;
  for (const auto& [ticket, entry] : table_) pairs[{entry.owner_id, entry.shell_id}].push_back(&entry);
  RunTargetRouteProjection projection;
  for (auto& [key, entries] : pairs) {
    std::ranges::sort(entries, [](const auto* a, const auto* b) {
      if (a->primary != b->primary) return a->primary;
      return a->port < b->port;
    });
    if (!entries.front()->primary) continue;
    RunTargetRouteSet group{key.first, key.second, run_target_route_result(*entries.front()), {}};
    for (const auto* entry : entries) {
      if (!entry->primary) group.additional.push_back({entry->label.value_or(""), run_target_route_result(*entry)});
    }
    projection.groups.push_back(std::move(group));
  }
  return projection;
}

void RunTargetRegistry::publish() { projections_.send(build_projection()); }

std::expected<RunTargetRouteSet, std::string> RunTargetRegistry::register_routes(
    const std::string& owner_id, const std::string& shell_id, const std::vector<RunTargetPortSpec>& ports) {
  std::lock_guard lock(mu_);
  prune_expired();
  std::vector<RunTargetRouteEntry*> owned;
  for (auto& [ticket, entry] : table_)
    if (entry.owner_id == owner_id) owned.push_back(&entry);
  const bool unchanged =
      owned.size() == ports.size() && std::ranges::all_of(owned, [&](const auto* e) { return e->shell_id == shell_id; }) &&
      std::ranges::all_of(ports, [&](const RunTargetPortSpec& spec) {
        return std::ranges::any_of(owned, [&](const auto* e) { return same_port(*e, spec); });
      });
  if (unchanged) {
    for (auto* entry : owned) renew(*entry);
  } else {
    std::vector<RunTargetRouteEntry> fresh;
    for (const auto& spec : ports) {
      std::string ticket;
      for (;;) {
        auto made = tickets_();
        if (!made) return std::unexpected(std::move(made.error()));
        const bool taken = table_.contains(*made) ||
                           std::ranges::any_of(fresh, [&](const auto& entry) { return entry.ticket == *made; });
        if (!taken) {
          ticket = std::move(*made);
          break;
        }
      }
      RunTargetRouteEntry entry{std::move(ticket), owner_id, shell_id, spec.original_url, spec.label, {}, 0,
                                spec.port, spec.primary};
      renew(entry);
      fresh.push_back(std::move(entry));
    }
    end_entries([&](const RunTargetRouteEntry& entry) { return entry.owner_id == owner_id; });
    for (auto& entry : fresh) {
      std::string key = entry.ticket;
      table_.emplace(std::move(key), std::move(entry));
    }
  }
  // The reply names the owner's entries by requested port, the first being the primary.
  auto by_port = [&](std::uint16_t port) -> const RunTargetRouteEntry& {
    for (const auto& [ticket, entry] : table_)
      if (entry.owner_id == owner_id && entry.port == port) return entry;
    std::abort();  // every requested port has just been stored or matched
  };
  const auto& primary = by_port(ports.front().port);
  RunTargetRouteSet set{primary.owner_id, primary.shell_id, run_target_route_result(primary), {}};
  for (std::size_t i = 1; i < ports.size(); ++i) {
    set.additional.push_back({ports[i].label.value_or(""), run_target_route_result(by_port(ports[i].port))});
  }
  publish();
  return set;
}

std::expected<bool, std::string> RunTargetRegistry::release(const std::string& owner_id,
                                                            const std::optional<std::string>& shell_id,
                                                            const std::optional<std::string>& ticket) {
  if (trim(owner_id).empty()) return std::unexpected("ownerId is required");
  std::lock_guard lock(mu_);
  prune_expired();
  const std::size_t before = table_.size();
  if (ticket) {
    const auto found = table_.find(*ticket);
    if (found == table_.end() || found->second.owner_id != owner_id ||
        (shell_id && found->second.shell_id != *shell_id)) {
      return false;
    }
  }
  end_entries([&](const RunTargetRouteEntry& entry) {
    return entry.owner_id == owner_id && (!shell_id || entry.shell_id == *shell_id);
  });
  const bool released = table_.size() != before;
  if (released) publish();
  return released;
}

RunTargetRouteProjection RunTargetRegistry::list() {
  std::lock_guard lock(mu_);
  prune_expired();
  return build_projection();
}

std::pair<async::Receiver<RunTargetRouteProjection>, RunTargetRouteProjection> RunTargetRegistry::subscribe() {
  std::lock_guard lock(mu_);
  prune_expired();
  auto receiver = projections_.subscribe();
  return {std::move(receiver), build_projection()};
}

std::optional<std::uint16_t> RunTargetRegistry::touch(const std::string& ticket) {
  std::lock_guard lock(mu_);
  prune_expired();
  const auto found = table_.find(ticket);
  if (found == table_.end()) return std::nullopt;
  renew(found->second);
  return found->second.port;
}

bool RunTargetRegistry::ended(const std::string& ticket) {
  std::lock_guard lock(mu_);
  prune_expired();
  return ended_.contains(ticket);
}

}  // namespace zov::server::run_targets
