#include "framework_services/history/history_graph.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "zov/core/crypto.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::history {
namespace {

using git::last_git_error_text;
using git::oid_hex;

constexpr std::size_t kMaxRefs = 4096;
constexpr std::size_t kMaxMetadataText = 16384;
constexpr unsigned int kMaxParents = 128;
constexpr std::uint64_t kMaxReflogBytes = 1'048'576;
constexpr std::size_t kMaxReflogEntries = 4096;

std::unexpected<HistoryReadError> git_failure() {
  return std::unexpected(HistoryReadError{HistoryReadErrorKind::git, last_git_error_text()});
}
std::unexpected<HistoryReadError> cancelled() { return std::unexpected(HistoryReadError{HistoryReadErrorKind::cancelled, {}}); }
std::unexpected<HistoryReadError> over_limit(std::string item) {
  return std::unexpected(HistoryReadError{HistoryReadErrorKind::metadata_limit, std::move(item)});
}

bool is_remote_tracking(std::string_view name) { return name.size() >= 13 && name.starts_with("refs/remotes/"); }

const GraphRef* find_ref(const std::vector<GraphRef>& refs, std::string_view name) {
  auto found = std::ranges::find(refs, name, &GraphRef::name);
  return found == refs.end() ? nullptr : &*found;
}

std::optional<GraphRef> resolve_graph_ref_name(const std::vector<GraphRef>& refs, std::string_view name) {
  if (name.size() >= 5 && name.starts_with("refs/")) {
    const auto* exact = find_ref(refs, name);
    return exact ? std::optional<GraphRef>(*exact) : std::nullopt;
  }
  const auto* local = find_ref(refs, "refs/heads/" + std::string(name));
  const auto* remote = find_ref(refs, "refs/remotes/" + std::string(name));
  if (local && remote) return std::nullopt;
  if (local) return *local;
  if (remote) return *remote;
  return std::nullopt;
}

// The configured upstream of the local branch `short_name`, when it is among `refs`.
std::optional<GraphRef> branch_upstream_graph_ref(git_repository* repo, const std::vector<GraphRef>& refs,
                                                  const std::string& short_name) {
  git_reference* branch_raw = nullptr;
  if (git_branch_lookup(&branch_raw, repo, short_name.c_str(), GIT_BRANCH_LOCAL) != 0) return std::nullopt;
  git::ReferenceHandle branch(branch_raw);
  git_reference* upstream_raw = nullptr;
  if (git_branch_upstream(&upstream_raw, branch.get()) != 0) return std::nullopt;
  git::ReferenceHandle upstream(upstream_raw);
  const char* name = git_reference_name(upstream.get());
  if (name == nullptr || !is_valid_utf8(name)) return std::nullopt;
  const auto* found = find_ref(refs, name);
  return found ? std::optional<GraphRef>(*found) : std::nullopt;
}

// The messages of a reference's reflog, newest first; none when it is missing, too big or unreadable.
std::vector<std::string> read_reflog_messages(git_repository* repo, const std::string& name) {
  const char* base = name == "HEAD" ? git_repository_path(repo) : git_repository_commondir(repo);
  if (base == nullptr) return {};
  const std::filesystem::path file = std::filesystem::path(base) / "logs" / name;
  struct stat info{};
  if (stat(file.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) > kMaxReflogBytes) return {};
  git_reflog* raw = nullptr;
  if (git_reflog_read(&raw, repo, name.c_str()) != 0) return {};
  git::ReflogHandle reflog(raw);
  const std::size_t count = git_reflog_entrycount(reflog.get());
  if (count > kMaxReflogEntries) return {};
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < count; ++i) {
    const git_reflog_entry* entry = git_reflog_entry_byindex(reflog.get(), i);
    const char* message = entry ? git_reflog_entry_message(entry) : nullptr;
    if (message != nullptr) messages.emplace_back(message);
  }
  return messages;
}

std::optional<GraphRef> base_from_merge_base_setting(git_repository* repo, const std::vector<GraphRef>& refs,
                                                     const std::string& short_name) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
  git::ConfigHandle config(raw);
  const char* value = nullptr;
  const std::string key = "branch." + short_name + ".vscode-merge-base";
  if (git_config_get_string(&value, config.get(), key.c_str()) != 0 || value == nullptr) return std::nullopt;
  auto resolved = resolve_graph_ref_name(refs, value);
  if (resolved && is_remote_tracking(resolved->name)) return resolved;
  return std::nullopt;
}

std::optional<GraphRef> base_from_reflog(git_repository* repo, const std::vector<GraphRef>& refs,
                                         const std::string& head_ref, const std::string& short_name) {
  constexpr std::string_view kCreated = "branch: Created from ";
  std::vector<std::string> sources;
  for (const auto& message : read_reflog_messages(repo, head_ref)) {
    if (message.starts_with(kCreated)) sources.push_back(message.substr(kCreated.size()));
  }
  if (sources.size() != 1) return std::nullopt;
  std::string source = sources.front();
  if (source == "HEAD") {
    constexpr std::string_view kCheckout = "checkout: moving from ";
    const std::string to = " to " + short_name;
    std::optional<std::string> from;
    const auto messages = read_reflog_messages(repo, "HEAD");
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
      if (message->size() >= kCheckout.size() + to.size() && message->starts_with(kCheckout) && message->ends_with(to)) {
        from = message->substr(kCheckout.size(), message->size() - kCheckout.size() - to.size());
        break;
      }
    }
    if (!from) return std::nullopt;
    source = *from;
  }
  auto resolved = resolve_graph_ref_name(refs, source);
  if (!resolved) return std::nullopt;
  if (is_remote_tracking(resolved->name)) return resolved;
  if (resolved->name.starts_with("refs/heads/")) {
    auto upstream = branch_upstream_graph_ref(repo, refs, resolved->name.substr(11));
    if (upstream && is_remote_tracking(upstream->name)) return upstream;
  }
  return std::nullopt;
}

std::optional<GraphRef> base_from_default_remote(git_repository* repo, const std::vector<GraphRef>& refs) {
  git::GitStrings remotes;
  if (git_remote_list(&remotes.array, repo) != 0) return std::nullopt;
  std::optional<std::string> chosen;
  for (std::size_t i = 0; i < remotes.array.count; ++i) {
    const std::string name = remotes.array.strings[i];
    if (name == "origin") {
      chosen = name;
      break;
    }
    if (!chosen && is_valid_utf8(name)) chosen = name;
  }
  if (!chosen) return std::nullopt;
  git_reference* head_raw = nullptr;
  if (git_reference_lookup(&head_raw, repo, ("refs/remotes/" + *chosen + "/HEAD").c_str()) != 0) return std::nullopt;
  git::ReferenceHandle remote_head(head_raw);
  git_reference* resolved_raw = nullptr;
  if (git_reference_resolve(&resolved_raw, remote_head.get()) != 0) return std::nullopt;
  git::ReferenceHandle resolved(resolved_raw);
  const auto* found = find_ref(refs, git_reference_name(resolved.get()));
  if (found && is_remote_tracking(found->name)) return *found;
  return std::nullopt;
}

void select_upstream_and_base(git_repository* repo, GraphSnapshot& snapshot) {
  if (!snapshot.head_ref || snapshot.head_ref->size() <= 10 || !snapshot.head_ref->starts_with("refs/heads/")) return;
  const std::string& head_ref = *snapshot.head_ref;
  snapshot.upstream_ref = branch_upstream_graph_ref(repo, snapshot.refs, head_ref.substr(11));
  std::string_view short_view = head_ref;
  while (short_view.starts_with("refs/heads/")) short_view.remove_prefix(11);
  const std::string short_name(short_view);
  snapshot.base_ref = base_from_merge_base_setting(repo, snapshot.refs, short_name);
  if (!snapshot.base_ref) snapshot.base_ref = base_from_reflog(repo, snapshot.refs, head_ref, short_name);
  if (!snapshot.base_ref) snapshot.base_ref = base_from_default_remote(repo, snapshot.refs);
  if (snapshot.base_ref && snapshot.upstream_ref && snapshot.base_ref->name == snapshot.upstream_ref->name) {
    snapshot.base_ref.reset();
  }
}

void append_part(std::string& out, std::string_view part) {
  const std::uint64_t size = part.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  out += part;
}

std::string snapshot_identifier(const GraphSnapshot& snapshot) {
  std::string parts;
  append_part(parts, "zov-history-v2-roles");
  if (snapshot.head_id) append_part(parts, *snapshot.head_id);
  if (snapshot.head_ref) append_part(parts, *snapshot.head_ref);
  append_part(parts, snapshot.upstream_ref ? snapshot.upstream_ref->name : "");
  append_part(parts, snapshot.base_ref ? snapshot.base_ref->name : "");
  for (const auto& ref : snapshot.refs) {
    append_part(parts, ref.name);
    append_part(parts, ref.commit_id);
  }
  return sha256_hex(parts);
}

}  // namespace

std::string HistoryReadError::text() const {
  switch (kind) {
    case HistoryReadErrorKind::git: return "History read failed: " + detail;
    case HistoryReadErrorKind::cancelled: return "History read cancelled";
    case HistoryReadErrorKind::invalid_page_size: return "History page size must be between 1 and 500";
    case HistoryReadErrorKind::metadata_limit: return "History metadata limit exceeded: " + detail;
    case HistoryReadErrorKind::reader_failed: return "History reader must be recreated after failure";
  }
  return detail;
}

Json GraphRef::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["commitId"] = commit_id;
  return out;
}

Json GraphSnapshot::to_json() const {
  Json out = Json::object();
  out["dto"] = "GitHistorySnapshot";
  out["version"] = 1;
  out["snapshotId"] = snapshot_id;
  out["headId"] = nullable(head_id);
  out["headRef"] = nullable(head_ref);
  out["upstreamRef"] = upstream_ref ? upstream_ref->to_json() : Json();
  out["baseRef"] = base_ref ? base_ref->to_json() : Json();
  Json list = Json::array();
  for (const auto& ref : refs) list.push_back(ref.to_json());
  out["refs"] = std::move(list);
  return out;
}

Json GraphCommit::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["parentIds"] = parent_ids;
  out["subject"] = subject;
  out["author"] = author;
  out["timestamp"] = timestamp;
  return out;
}

Json GraphPage::to_json() const {
  Json out = Json::object();
  out["dto"] = "GitHistoryPage";
  out["version"] = 1;
  out["snapshotId"] = snapshot_id;
  out["offset"] = offset;
  Json list = Json::array();
  for (const auto& commit : commits) list.push_back(commit.to_json());
  out["commits"] = std::move(list);
  out["complete"] = complete;
  return out;
}

HistoryResult<HistoryGraphReader> build_history_snapshot(git_repository* repo, const std::atomic<bool>& cancel) {
  if (cancel.load()) return cancelled();
  git_reference_iterator* iterator_raw = nullptr;
  if (git_reference_iterator_new(&iterator_raw, repo) != 0) return git_failure();
  git::ReferenceIteratorHandle iterator(iterator_raw);
  struct Taken {
    std::string raw_name;
    git_oid commit;
  };
  std::vector<Taken> taken;
  while (true) {
    if (cancel.load()) return cancelled();
    git_reference* ref_raw = nullptr;
    const int rc = git_reference_next(&ref_raw, iterator.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return git_failure();
    git::ReferenceHandle ref(ref_raw);
    const std::string_view name = git_reference_name(ref.get());
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/remotes/") && !name.starts_with("refs/tags/")) {
      continue;
    }
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, ref.get(), GIT_OBJECT_ANY) != 0) return git_failure();
    git::ObjectHandle peeled(peeled_raw);
    if (git_object_type(peeled.get()) != GIT_OBJECT_COMMIT) continue;
    if (taken.size() >= kMaxRefs) return over_limit("references");
    if (name.size() > kMaxMetadataText) return over_limit("metadata text");
    taken.push_back({std::string(name), *git_object_id(peeled.get())});
  }
  std::ranges::sort(taken, {}, &Taken::raw_name);

  HistoryGraphReader reader;
  reader.repo = repo;
  std::vector<git_oid> starts;
  for (const auto& ref : taken) {
    reader.snapshot.refs.push_back({utf8_lossy(ref.raw_name), oid_hex(ref.commit)});
    starts.push_back(ref.commit);
  }

  git_reference* head_raw = nullptr;
  const int head_rc = git_repository_head(&head_raw, repo);
  if (head_rc == 0) {
    git::ReferenceHandle head(head_raw);
    git_object* commit_raw = nullptr;
    if (git_reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) != 0) return git_failure();
    git::ObjectHandle commit(commit_raw);
    const std::string_view head_name = git_reference_name(head.get());
    if (head_name.size() > kMaxMetadataText) return over_limit("metadata text");
    reader.snapshot.head_id = oid_hex(*git_object_id(commit.get()));
    reader.snapshot.head_ref = utf8_lossy(head_name);
    starts.push_back(*git_object_id(commit.get()));
  } else if (head_rc != GIT_EUNBORNBRANCH && head_rc != GIT_ENOTFOUND) {
    return git_failure();
  }

  select_upstream_and_base(repo, reader.snapshot);
  reader.snapshot.snapshot_id = snapshot_identifier(reader.snapshot);

  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo) != 0) return git_failure();
  reader.walk.reset(walk_raw);
  // No commit before its children, and among the rest the newest first (git log's --date-order), so
  // HEAD's line and the newest work come before an old tag's side line.
  if (git_revwalk_sorting(reader.walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME) != 0) return git_failure();

  std::ranges::sort(starts, [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
  starts.erase(std::unique(starts.begin(), starts.end(), [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
               starts.end());
  struct Start {
    git_oid id;
    std::int64_t time;
  };
  std::vector<Start> ordered;
  for (const auto& id : starts) {
    if (cancel.load()) return cancelled();
    ::git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo, &id) != 0) return git_failure();
    git::CommitHandle commit(commit_raw);
    ordered.push_back({id, git_commit_time(commit.get())});
  }
  std::ranges::stable_sort(ordered, [](const Start& a, const Start& b) { return a.time < b.time; });
  for (const auto& start : ordered) {
    if (cancel.load()) return cancelled();
    if (git_revwalk_push(reader.walk.get(), &start.id) != 0) return git_failure();
  }
  reader.exhausted = ordered.empty();
  return reader;
}

HistoryResult<GraphPage> build_history_page(HistoryGraphReader& reader, std::uint64_t limit,
                                            const std::atomic<bool>& cancel) {
  if (limit < 1 || limit > 500) return std::unexpected(HistoryReadError{HistoryReadErrorKind::invalid_page_size, {}});
  if (reader.failed) return std::unexpected(HistoryReadError{HistoryReadErrorKind::reader_failed, {}});
  auto read = [&]() -> HistoryResult<std::vector<GraphCommit>> {
    std::vector<GraphCommit> commits;
    if (cancel.load()) return cancelled();
    while (!reader.exhausted && commits.size() < limit) {
      if (cancel.load()) return cancelled();
      git_oid id;
      const int rc = git_revwalk_next(&id, reader.walk.get());
      if (rc == GIT_ITEROVER) {
        reader.exhausted = true;
        break;
      }
      if (rc != 0) return git_failure();
      if (cancel.load()) return cancelled();
      ::git_commit* commit_raw = nullptr;
      if (git_commit_lookup(&commit_raw, reader.repo, &id) != 0) return git_failure();
      git::CommitHandle commit(commit_raw);
      const unsigned int parents = git_commit_parentcount(commit.get());
      if (parents > kMaxParents) return over_limit("commit parents");
      GraphCommit entry;
      entry.id = oid_hex(id);
      for (unsigned int i = 0; i < parents; ++i) entry.parent_ids.push_back(oid_hex(*git_commit_parent_id(commit.get(), i)));
      const char* summary = git_commit_summary(commit.get());
      const std::string_view subject = summary ? summary : "";
      const std::string_view author = git_commit_author(commit.get())->name;
      if (subject.size() > kMaxMetadataText || author.size() > kMaxMetadataText) return over_limit("metadata text");
      entry.subject = utf8_lossy(subject);
      entry.author = utf8_lossy(author);
      entry.timestamp = git_commit_time(commit.get());
      commits.push_back(std::move(entry));
    }
    return commits;
  };
  auto commits = read();
  if (!commits) {
    reader.failed = true;
    return std::unexpected(std::move(commits.error()));
  }
  GraphPage page;
  page.snapshot_id = reader.snapshot.snapshot_id;
  page.offset = reader.delivered;
  page.commits = std::move(*commits);
  page.complete = reader.exhausted;
  reader.delivered += page.commits.size();
  return page;
}

}  // namespace zov::server::history
