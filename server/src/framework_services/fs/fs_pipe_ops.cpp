/*
 * Serves each recognised `fs.` request in one pass: the method name picks a request type, a record
 * type, a lane and an operation, and one shared coroutine template does the rest. Malformed
 * parameters are answered at once. Otherwise the request waits for its lane, runs off the
 * coroutine, and comes back as a record or a mapped error. Nothing is kept between requests, so
 * the lanes of the scheduler passed in are the only state they share here.
 */
#include "framework_services/fs/fs_pipe_ops.hpp"

#include <array>
#include <string_view>

#include "framework_services/fs/fs_listing.hpp"
#include "framework_services/fs/fs_mutations.hpp"
#include "framework_services/pipe/replies.hpp"
#include "request_types/fs_records.hpp"

namespace zov::server::files {
namespace {

using framework::Lane;

// The lane and the blocking pool fail only when the server is stopping.
FsError scheduling_failure(const Error& error) { return FsError::io(IoKind::Other, error.message()); }

// A plain function pointer, so an operation can be chosen at run time and copied cheaply into the
// pool's work.
template <class Request, class Record>
using Operation = FsResult<Record> (*)(const Request&);

using MutationOperation = Operation<records::FsMutationRequest, FsMutationResult>;

// Null means that no mutation has this name; the dispatcher below relies on that to decline the
// request.
MutationOperation mutation_of(std::string_view method) {
  if (method == "fs.copy") return &fs_copy;
  if (method == "fs.move") return &fs_move;
  if (method == "fs.createFile") return &fs_create_file;
  if (method == "fs.createDirectory") return &fs_create_directory;
  if (method == "fs.delete") return &fs_delete;
  if (method == "fs.rename") return &fs_rename;
  return nullptr;
}

template <class Request, class Record>
asio::awaitable<pipe::PipeEnvelope> run_operation(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                  const framework::FrameworkScheduler& scheduler, Lane lane,
                                                  Operation<Request, Record> operation) {
  const std::string method = request.method.value_or("");
  auto decoded = records::read_fs_request<Request>(method, request.params, framework::envelope_context(request));
  // Decoding comes before admission, so a malformed request never waits for or holds a lane
  // permit.
  if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  // Starts as a default-constructed Record, so Record must allow that; each branch below then
  // overwrites it.
  std::expected<Record, pipe::PipeError> outcome;
  auto admission = co_await framework::admit(scheduler, lane);
  if (!admission) {
    outcome = std::unexpected(map_fs_error(scheduling_failure(admission.error())));
  } else {
    // The work owns the decoded request and the function pointer, so it refers to nothing in this
    // coroutine's frame.
    auto work = [operation, request = std::move(*decoded)] { return operation(request); };
    auto ran = co_await framework::run_admitted(std::move(*admission), std::move(work));
    // Two layers of failure: `ran` tells whether the pool ran the work, `*ran` is the operation's
    // own result, and `**ran` is the record.
    if (!ran) {
      outcome = std::unexpected(map_fs_error(scheduling_failure(ran.error())));
    } else if (!*ran) {
      outcome = std::unexpected(map_fs_error(ran->error()));
    } else {
      outcome = std::move(**ran);
    }
  }
  co_return framework::encode_reply(request, local, outcome);
}

}  // namespace

// The parameters are references held across suspension, so the caller must keep all three alive
// until the awaitable finishes.
asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_fs_operation(const pipe::PipeEnvelope& request,
                                                                       const pipe::PipeNode& local,
                                                                       const framework::FrameworkScheduler& scheduler) {
  if (!request.method) co_return std::nullopt;
  const std::string_view method = *request.method;
  std::optional<pipe::PipeEnvelope> reply;
  if (method == "fs.listDirectory") {
    reply = co_await run_operation<records::FsListDirectoryRequest, FsDirectoryListing>(request, local, scheduler,
                                                                                        Lane::fs_read, &list_directory);
  } else if (method == "fs.listDirectories") {
    reply = co_await run_operation<records::FsListDirectoriesRequest, FsDirectoryListings>(
        request, local, scheduler, Lane::fs_read, &list_directories);
  } else if (auto mutation = mutation_of(method)) {
    // An unknown name makes `mutation` null and skips this branch, so `reply` stays empty.
    reply = co_await run_operation<records::FsMutationRequest, FsMutationResult>(request, local, scheduler,
                                                                               Lane::fs_write, mutation);
  }
  co_return reply;
}

}  // namespace zov::server::files
