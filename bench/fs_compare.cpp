// One file-service operation per process, for bench/fs_compare.sh to time beside ls, find and du.
//
//   fs_compare_bench list <dir>          list_directory of <dir>; prints "entries <n>"
//   fs_compare_bench list-reply <dir>    the same, and the reply written from it (its MessagePack)
//   fs_compare_bench usage <dir>         a directory-usage scan of <dir> as the scan worker runs it
//                                        (no sink); prints "bytes <total> entries <visited> <status>"
//   fs_compare_bench none                nothing: the process start alone

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "framework_services/fs/fs_listing.hpp"
#include "framework_services/fs/fs_usage_scan.hpp"

namespace {

using namespace zov::server;

int usage() {
  std::fputs("usage: fs_compare_bench list|list-reply|usage <dir> | none\n", stderr);
  return 2;
}

int list(const std::string& dir, bool reply) {
  records::FsListDirectoryRequest request;
  request.root = "/";
  request.path = dir;
  auto listing = files::list_directory(request);
  if (!listing) {
    std::fprintf(stderr, "listing failed: %s\n", listing.error().message.c_str());
    return 1;
  }
  if (reply && listing->pack_reply().bytes.empty()) {
    std::fputs("reply failed\n", stderr);
    return 1;
  }
  std::printf("entries %zu\n", listing->entries.size());
  return 0;
}

int scan(const std::string& dir) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  files::DirectoryUsageScan state("bench", ".", files::UsageClock::now(), cancel, files::kUsageEntryLimit,
                                  files::kUsageRowLimit);
  files::UsageNotifier notifier{{}, {}, nullptr, cancel, 0};
  files::run_directory_usage_scan(state, dir, notifier);
  const auto record = files::write_directory_usage_result(state, true);
  std::printf("bytes %llu entries %llu %s\n", record["totalBytes"].get<unsigned long long>(),
              record["entriesVisited"].get<unsigned long long>(), record["status"].get<std::string>().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "none") == 0) return 0;
  if (argc != 3) return usage();
  const std::string mode = argv[1];
  if (mode == "list") return list(argv[2], false);
  if (mode == "list-reply") return list(argv[2], true);
  if (mode == "usage") return scan(argv[2]);
  return usage();
}
