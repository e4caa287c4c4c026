/*
 * Runs directory usage scans over temporary trees and checks the JSON record they produce. Each
 * test goes through scan(), which builds the state, runs the scan to its end on the calling thread
 * and returns the record with the number of progress notifications. Totals are compared with a
 * Python walk and with du, so the expected sizes follow the filesystem in use. The other tests
 * provoke refused starts, limits, cancellation and an unreadable folder, and check the status and
 * reason reported.
 */
#include "framework_services/fs/fs_usage_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "as_nobody.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "temp_tree.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The usage as Python sees it: children in byte order, each walked without following links,
// every (device, inode) counted once across the whole scan.
constexpr const char* kPythonUsage = R"(
import json, os, stat, sys
target = os.fsencode(os.path.realpath(sys.argv[1]))
seen = set()
visited = 0
def size(p):
    global visited
    visited += 1
    st = os.lstat(p)
    if (st.st_dev, st.st_ino) in seen: return st, 0
    seen.add((st.st_dev, st.st_ino))
    return st, st.st_blocks * 512
def kind(mode):
    if stat.S_ISDIR(mode): return "directory"
    if stat.S_ISREG(mode): return "file"
    if stat.S_ISLNK(mode): return "symlink"
    return "other"
total = size(target)[1]
rows = []
for name in sorted(os.listdir(target)):
    p = os.path.join(target, name)
    st, n = size(p)
    if stat.S_ISDIR(st.st_mode):
        for d, dirs, files in os.walk(p, followlinks=False):
            for c in dirs + files: n += size(os.path.join(d, c))[1]
    total += n
    rows.append({"name": name.decode(), "type": kind(st.st_mode), "bytes": n})
print(json.dumps({"totalBytes": total, "entriesVisited": visited, "rows": rows}))
)";

struct Scanned {
  Json record;
  std::uint64_t notifications = 0;
};

// The defaults give an ordinary scan that starts now. Tests pass a start in the past to make time
// seem to have elapsed without waiting, or a flag already raised to cancel before the first entry.
// State and notifier share the same flag.
Scanned scan(const std::optional<std::string>& root, std::string path, std::uint64_t entry_limit = kUsageEntryLimit,
             framework::CancelFlag cancel = framework::new_cancel_flag(),
             UsageClock::time_point start = UsageClock::now()) {
  DirectoryUsageScan state("scan-1", std::move(path), start, cancel, entry_limit, kUsageRowLimit);
  UsageNotifier notifier{{}, {"service.fs", 2100}, nullptr, cancel, 0};
  run_directory_usage_scan(state, root, notifier);
  // The sequence starts at 0 above, so its final value serves as the count of notifications.
  return {write_directory_usage_result(state, true), notifier.sequence};
}

// With -s du prints one total and with -B1 it counts in bytes. The output starts with the number,
// and stoull stops at the tab before the path.
std::uint64_t du_bytes(const std::string& path) {
  auto out = zov::testing::run_process({"/usr/bin/du", "-sB1", path});
  return std::stoull(out.output);
}

// Writes real data rather than a hole, so blocks are allocated for it. The temporary stream closes
// at the end of the statement, which flushes the bytes before a scan looks at the file.
void write_bytes(const std::string& path, std::size_t size) {
  std::ofstream(path) << std::string(size, 'x');
}

TEST(DirectoryUsageScan, TotalsAndRowsEqualPythonAndDu) {
  zov::testing::TempTree tree;
  zov::testing::TempTree outside;
  write_bytes(outside.path("big"), 1 << 20);
  tree.dir("a/b/c");
  write_bytes(tree.path("a/one"), 5000);
  write_bytes(tree.path("a/b/c/deep"), 70000);
  write_bytes(tree.path("z-file"), 9000);
  // One inode now gets three names. Rows go in byte order, so "a" is walked before "m-hard" and
  // takes the blocks once, and the row of "m-hard" shows 0 bytes.
  ASSERT_EQ(::link(tree.path("a/one").c_str(), tree.path("a/b/hard").c_str()), 0);   // same row
  ASSERT_EQ(::link(tree.path("a/one").c_str(), tree.path("m-hard").c_str()), 0);     // a later row
  tree.link("link-to-big", outside.root());
  tree.link("dangling", "nowhere");
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  tree.file(".hidden", "h");

  auto got = scan(tree.root(), ".").record;
  auto oracle = Json::parse(zov::testing::run_python(kPythonUsage, {tree.root()}).at(0));
  EXPECT_EQ(got["status"], "complete");
  EXPECT_EQ(got["complete"], true);
  EXPECT_EQ(got["reason"], nullptr);
  EXPECT_EQ(got["mode"], "allocated");
  EXPECT_EQ(got["path"], tree.root());
  EXPECT_EQ(got["errorCount"], 0);
  EXPECT_EQ(got["totalBytes"], oracle["totalBytes"]);
  EXPECT_EQ(got["totalBytes"].get<std::uint64_t>(), du_bytes(tree.root()));
  // Visits count names, not inodes: the root, its seven children and the five entries below "a"
  // make 13, with the repeated hard links included.
  EXPECT_EQ(got["entriesVisited"], oracle["entriesVisited"]);
  // Stops the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(got["entries"].size(), oracle["rows"].size());
  for (std::size_t i = 0; i < oracle["rows"].size(); ++i) {
    const auto& row = got["entries"][i];
    const auto& want = oracle["rows"][i];
    SCOPED_TRACE(want.dump());
    EXPECT_EQ(row["name"], want["name"]);
    EXPECT_EQ(row["path"], tree.path(want["name"].get<std::string>()));
    EXPECT_EQ(row["type"], want["type"]);
    EXPECT_EQ(row["bytes"], want["bytes"]);
    EXPECT_EQ(row["complete"], true);
  }
  // The link to the large folder adds only its own blocks.
  for (const auto& row : got["entries"])
    if (row["name"] == "link-to-big") {
      EXPECT_LT(row["bytes"].get<std::uint64_t>(), 1u << 20);
    }
}

TEST(DirectoryUsageScan, ScansThatCannotStartReportOneError) {
  zov::testing::TempTree tree;
  tree.file("plain", "x");
  tree.dir("sub");
  struct Case {
    std::string path;
    std::string message;
    std::string error_path;
  };
  // The error path is absolute once the request has resolved below the root. "../elsewhere" is
  // refused before that, so it is reported as it was sent.
  const std::vector<Case> cases = {
      {"plain", "Path is not a directory", tree.path("plain")},
      {"../elsewhere", "AccessDenied", "../elsewhere"},
      {"missing", "No such file or directory (os error 2)", tree.path("missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = scan(tree.root(), c.path).record;
    EXPECT_EQ(got["status"], "error");
    EXPECT_EQ(got["complete"], false);
    EXPECT_EQ(got["errorCount"], 1);
    EXPECT_EQ(got["errors"], Json::array({{{"path", c.error_path}, {"message", c.message}}}));
    EXPECT_EQ(got["entries"], Json::array());
    EXPECT_EQ(got["entriesVisited"], 0);
  }
  // A link inside the root that leads out of it is refused once resolved.
  zov::testing::TempTree outside;
  // As text "out" lies inside the root, so it passes the check that stops "../elsewhere" and fails
  // only after the link is followed, with a different message.
  tree.link("out", outside.root());
  auto got = scan(tree.root(), "out").record;
  EXPECT_EQ(got["status"], "error");
  EXPECT_EQ(got["errors"][0]["message"], "Path is outside the requested root");
}

TEST(DirectoryUsageScan, WithoutRootTheHomeDirectoryIsScanned) {
  zov::testing::TempTree home;
  home.file("f", "data");
  zov::testing::ScopedEnv env({}, {{"HOME", home.root()}});
  auto got = scan(std::nullopt, ".").record;
  EXPECT_EQ(got["status"], "complete");
  EXPECT_EQ(got["path"], home.root());
  ASSERT_EQ(got["entries"].size(), 1u);
  EXPECT_EQ(got["entries"][0]["name"], "f");
}

TEST(DirectoryUsageScan, LimitsAndCancelEndTheScanWithTheirReason) {
  zov::testing::TempTree tree;
  // One file more than the 10'000 rows a record may hold, so the scan has to stop with an entry
  // left over.
  for (int i = 0; i < 10'001; ++i) tree.file("f" + std::to_string(i));
  auto rows = scan(tree.root(), ".").record;
  EXPECT_EQ(rows["status"], "partial");
  EXPECT_EQ(rows["reason"], "rowLimit");
  EXPECT_EQ(rows["entries"].size(), 10'000u);

  zov::testing::TempTree nested;
  // The limit of 5 entries is lower than the ten files in "d", so it is reached inside a subfolder
  // and not between rows. The row of "d" is kept but marked incomplete.
  for (int i = 0; i < 10; ++i) nested.file("d/f" + std::to_string(i));
  auto entries = scan(nested.root(), ".", 5).record;
  EXPECT_EQ(entries["status"], "partial");
  EXPECT_EQ(entries["reason"], "entryLimit");
  EXPECT_EQ(entries["entriesVisited"], 2);  // the folder and "d", whose listing stops at the limit
  EXPECT_EQ(entries["entries"][0]["complete"], false);

  auto cancel = framework::new_cancel_flag();
  framework::raise(cancel);
  auto cancelled = scan(tree.root(), ".", kUsageEntryLimit, cancel).record;
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["reason"], "cancelled");
  EXPECT_EQ(cancelled["complete"], false);
  EXPECT_EQ(cancelled["entries"], Json::array());

  // A start 121 seconds back puts the scan past its time limit as it begins.
  auto late = scan(tree.root(), ".", kUsageEntryLimit, framework::new_cancel_flag(), UsageClock::now() - 121s).record;
  EXPECT_EQ(late["reason"], "timeLimit");
}

TEST(DirectoryUsageScan, RowsBeyondTheRecordBudgetEndInResultLimit) {
  zov::testing::TempTree tree;
  // Names reach 244 bytes, still within the usual limit of 255. Each row holds its name twice, in
  // name and in path, so 8'000 rows need more than 3.8 million bytes. The count stays below the
  // row limit, which leaves the record size as the limit that is hit.
  const std::string long_name(240, 'n');
  for (int i = 0; i < 8'000; ++i) tree.file(long_name + std::to_string(i));
  auto got = scan(tree.root(), ".").record;
  EXPECT_EQ(got["status"], "partial");
  EXPECT_EQ(got["reason"], "resultLimit");
  EXPECT_EQ(got["complete"], false);
  EXPECT_LT(got["entries"].size(), 8'000u);
  EXPECT_GT(got["entries"].size(), 5'000u);
  // The budget covers the whole serialized record, not just its rows.
  EXPECT_LE(got.dump().size(), kUsageRecordBytes);
}

TEST(DirectoryUsageScan, TheFirstProgressComesAtOnceWhenTheStartLiesInThePast) {
  zov::testing::TempTree tree;
  tree.file("f");
  // With 300 ms already elapsed a notification is due immediately, even for a single file. The
  // same tree scanned from now finishes before the first one is due.
  auto got = scan(tree.root(), ".", kUsageEntryLimit, framework::new_cancel_flag(), UsageClock::now() - 300ms);
  EXPECT_EQ(got.notifications, 1u);
  EXPECT_EQ(got.record["status"], "complete");
  EXPECT_EQ(scan(tree.root(), ".").notifications, 0u);
}

TEST(DirectoryUsageScan, AnUnreadableSubfolderLeavesItsRowIncomplete) {
  zov::testing::TempTree tree;
  tree.file("locked/secret", "s");
  tree.file("open/file", "f");
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(tree.path("open").c_str(), 0755);
  ::chmod(tree.path("locked").c_str(), 0);
  const auto root = tree.root();
  // The scan runs as an unprivileged user because root ignores permission bits and would read the
  // locked folder. The modes of 0755 set above let that user into the rest of the tree.
  auto text = test::as_nobody([&] { return scan(root, ".").record.dump(); });
  ::chmod(tree.path("locked").c_str(), 0755);
  auto got = Json::parse(text);
  EXPECT_EQ(got["status"], "partial");
  // The reason stays null because an error, not a limit or a cancel, made the scan partial.
  EXPECT_EQ(got["reason"], nullptr);
  EXPECT_EQ(got["errorCount"], 1);
  EXPECT_EQ(got["errors"][0]["path"], tree.path("locked"));
  EXPECT_EQ(got["errors"][0]["message"], "Permission denied (os error 13)");
  ASSERT_EQ(got["entries"].size(), 2u);
  // Rows are sorted by name, so "locked" comes first; its failure does not stop "open" from being
  // scanned.
  EXPECT_EQ(got["entries"][0]["complete"], false);
  EXPECT_EQ(got["entries"][1]["complete"], true);
}

}  // namespace
}  // namespace zov::server::files
