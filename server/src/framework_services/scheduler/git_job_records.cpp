#include "framework_services/scheduler/git_job_records.hpp"

#include "request_types/reply.hpp"

namespace zov::server::framework {
namespace {

using records::ReplyObjectBuilder;

// None of these members can fail to write.
ReplyObjectBuilder identity_block(std::string_view dto, const GitJobIdentity& identity) {
  ReplyObjectBuilder out;
  (void)out.write_field("dto", dto);
  (void)out.write_field("version", std::uint16_t{1});
  (void)out.write_field("jobId", identity.job_id);
  (void)out.write_field("opId", identity.op_id);
  (void)out.write_field("type", identity.type);
  (void)out.write_field("operation", identity.operation);
  (void)out.write_field("root", identity.root);
  (void)out.write_field("projectGeneration", identity.project_generation);
  return out;
}

}  // namespace

Result<Json> GitJobStarted::to_reply() const {
  auto out = identity_block("GitJobStarted", identity);
  (void)out.write_field("status", status);
  (void)out.write_field("message", message);
  return std::move(out).finish();
}

Result<Json> GitJobProgress::to_reply() const {
  auto out = identity_block("GitJobProgress", identity);
  (void)out.write_field("status", status);
  (void)out.write_field("message", message);
  (void)out.write_field("progress", Json{{"completed", progress.completed},
                                         {"total", progress.total},
                                         {"detail", progress.detail}});
  (void)out.write_if_present("result", result);
  if (error) (void)out.write_field("error", Json{{"code", error->code}, {"message", error->message}});
  (void)out.write_field("sequence", sequence);
  return std::move(out).finish();
}

Result<Json> GitJobCancelResult::to_reply() const {
  ReplyObjectBuilder out;
  (void)out.write_field("dto", "GitJobCancelResult");
  (void)out.write_field("version", std::uint16_t{1});
  (void)out.write_field("jobId", job_id);
  (void)out.write_field("opId", op_id);
  (void)out.write_field("ok", ok);
  (void)out.write_field("status", status);
  return std::move(out).finish();
}

}  // namespace zov::server::framework
