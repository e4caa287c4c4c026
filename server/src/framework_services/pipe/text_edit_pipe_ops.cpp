#include "framework_services/pipe/text_edit_pipe_ops.hpp"

#include "framework_services/pipe/replies.hpp"
#include "framework_services/text_edits/disk_edits.hpp"
#include "framework_services/text_edits/guarded_files.hpp"
#include "framework_services/text_edits/hunk_edits.hpp"
#include "framework_services/text_edits/prepared_replace.hpp"
#include "request_types/text_edit_records.hpp"
#include "zov/core/paths.hpp"

namespace zov::server::framework {
namespace {

using records::TextEditChecked;
using records::TextEditCode;
using Reply = std::expected<Json, pipe::PipeError>;

template <class Record>
Reply written(TextEditChecked<Record> outcome, bool disk) {
  if (!outcome) return std::unexpected(records::text_edit_failure(outcome.error(), disk));
  auto json = records::reply_json(*outcome);
  if (!json) return std::unexpected(encode_failed(disk ? "Unable to encode disk edits" : "Unable to encode text edits"));
  return std::move(*json);
}

// Runs `work` on the blocking pool holding the admission; a closed lane or a failed task is
// the kind unavailable.
template <class F>
asio::awaitable<Reply> admitted(const FrameworkScheduler& scheduler, Lane lane, std::optional<std::string> key,
                                F work, bool disk) {
  auto admission = co_await admit(scheduler, lane, std::move(key));
  if (!admission) co_return std::unexpected(records::text_edit_failure(TextEditCode::unavailable, disk));
  auto ran = co_await run_admitted(std::move(*admission), std::move(work));
  if (!ran) co_return std::unexpected(records::text_edit_failure(TextEditCode::unavailable, disk));
  co_return std::move(*ran);
}

template <class Request, auto Operation>
asio::awaitable<pipe::PipeEnvelope> compute(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                            const FrameworkScheduler& scheduler) {
  auto decoded = records::read_text_edit_request<Request>(request.params);
  if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  auto work = [decoded = std::move(*decoded)] { return written(Operation(decoded), false); };
  std::optional<std::string> no_key;
  auto reply = co_await admitted(scheduler, Lane::fs_read, std::move(no_key), std::move(work), false);
  co_return encode_reply(request, local, reply);
}

// The canonical root, as text; the write's key and the root the write is given.
TextEditChecked<std::string> canonical_root_text(const std::string& root) {
  auto canonical = text_edits::canonical_root(root);
  if (!canonical) return std::unexpected(canonical.error());
  return path_to_lossy_string(*canonical);
}

asio::awaitable<pipe::PipeEnvelope> apply(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                          const FrameworkScheduler& scheduler) {
  auto decoded = records::read_text_edit_request<records::DiskEditsRequest>(request.params);
  if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  // The permit comes first, then the root is resolved, then the root's key is locked.
  auto permit = co_await acquire_lane(scheduler, Lane::fs_write);
  if (!permit) {
    Reply refused = std::unexpected(records::text_edit_failure(TextEditCode::unavailable, true));
    co_return encode_reply(request, local, refused);
  }
  auto canonical = co_await async::spawn_blocking(canonical_root_text, decoded->root);
  Reply reply;
  if (!canonical) {
    reply = std::unexpected(records::text_edit_failure(TextEditCode::unavailable, true));
  } else if (!*canonical) {
    reply = std::unexpected(records::text_edit_failure(canonical->error(), true));
  } else {
    decoded->root = **canonical;
    auto key = co_await scheduler.key_locks().lock(decoded->root);
    Admission admission{std::move(*permit), std::move(key)};
    auto work = [decoded = std::move(*decoded)] { return written(text_edits::apply_disk_text_edits(decoded), true); };
    auto ran = co_await run_admitted(std::move(admission), std::move(work));
    if (ran) {
      reply = std::move(*ran);
    } else {
      reply = std::unexpected(records::text_edit_failure(TextEditCode::unavailable, true));
    }
  }
  co_return encode_reply(request, local, reply);
}

}  // namespace

asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_text_edit_method(const pipe::PipeEnvelope& request,
                                                                           const pipe::PipeNode& local,
                                                                           const FrameworkScheduler& scheduler) {
  if (!request.method) co_return std::nullopt;
  const std::string_view method = *request.method;
  std::optional<pipe::PipeEnvelope> reply;
  if (method == "fs.textEdits.compute") {
    auto answered = co_await compute<records::TextEditsRequest, records::compute_text_edits>(request, local, scheduler);
    reply = std::move(answered);
  } else if (method == "fs.textEdits.reverseHunk") {
    auto answered = co_await compute<records::ReverseHunkRequest, text_edits::reverse_hunk>(request, local, scheduler);
    reply = std::move(answered);
  } else if (method == "fs.textEdits.prepareHunk") {
    auto answered = co_await compute<records::PrepareHunkRequest, text_edits::prepare_hunk>(request, local, scheduler);
    reply = std::move(answered);
  } else if (method == "fs.textEdits.prepareReplace") {
    auto answered = co_await compute<records::PrepareReplaceRequest, text_edits::prepare_replace>(request, local, scheduler);
    reply = std::move(answered);
  } else if (method == "fs.textEdits.apply") {
    auto answered = co_await apply(request, local, scheduler);
    reply = std::move(answered);
  }
  co_return reply;
}

}  // namespace zov::server::framework
