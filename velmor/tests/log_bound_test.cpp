// A shell's log of MessagePack frames past its bound, written by a real child: its head is cut only
// where a frame starts, so every kept frame reads back whole; where the file system cannot cut, the
// log is kept whole.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "log_test_support.hpp"
#include "support.hpp"
#include "velmor/log_index.hpp"
#include "velmor/log_window.hpp"
#include "velmor/output.hpp"
#include "velmor/spawn.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint64_t kKeep = 65536;

struct Frames {
  std::string bytes;
  std::vector<std::uint64_t> ends;
  std::vector<std::string> texts;  // as a log window shows each frame
};

// Frames of many sizes, most of them longer than a block, one longer than the bound, and every
// seventh the value 0, a frame whose one byte is 0.
Frames frames_of_many_sizes() {
  Frames frames;
  for (int i = 0; frames.bytes.size() < 20 * kKeep; ++i) {
    const std::size_t pad = i == 100 ? 100'000 : static_cast<std::size_t>(i) * 131 % 9'000;
    const Json value = i % 7 == 0 ? Json(0) : Json{{"seq", i}, {"pad", std::string(pad, 'p')}};
    msgpack::Writer(frames.bytes).json(value);
    frames.ends.push_back(frames.bytes.size());
    frames.texts.push_back(value.dump());
  }
  return frames;
}

// A proc shell that writes the frames to its standard output, a MessagePack log, and has ended.
NativeShellRecord shell_writing(const NativeManager& manager, const fs::path& folder, const Frames& frames,
                                std::optional<std::string> log_dir = std::nullopt) {
  const fs::path source = folder / "frames.bin";
  test::write_bytes(source, frames.bytes);
  NativeSpawnRequest request = test::sh("cat " + source.string());
  request.log_dir = std::move(log_dir);
  SpawnExtras extras;
  extras.log_codecs = {{"stdout", "messagepack"}};
  auto record = spawn_proc_shell(manager, std::move(request), std::move(extras));
  EXPECT_TRUE(record) << record.error().report();
  return test::wait_exited(manager, record->id);
}

std::uint64_t data_start_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::uint64_t start = log_data_start(fd);
  ::close(fd);
  return start;
}

// The index of the shell's log: where its first record starts and every record's end.
struct Indexed {
  std::uint64_t first = 0;
  std::vector<std::uint64_t> ends;
};

Indexed indexed(const NativeManager& manager, const fs::path& log) {
  auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
  EXPECT_TRUE(cache);
  auto entry = log_index_cache_entry(**cache, log, LogCodec::messagepack);
  EXPECT_TRUE(entry);
  auto refreshed = refresh_log_index(**entry);
  EXPECT_TRUE(refreshed) << refreshed.error().message();
  return {(*entry)->first_record_start, test::record_ends(**entry)};
}

TEST(LogBound, AMessagePackLogPastItsBoundIsCutWhereAFrameStarts) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, {}, {{"FRAMEWORK_SHELLS_KEEP_LOG_BYTES", std::to_string(kKeep)}});
  const Frames frames = frames_of_many_sizes();
  const NativeShellRecord record = shell_writing(manager, tmp.path(), frames);
  const std::string log = test::read_text(record.stdout_log);
  ASSERT_EQ(log.size(), frames.bytes.size());
  const std::uint64_t data_start = data_start_of(record.stdout_log);
  EXPECT_GT(data_start, 0u);

  const Indexed index = indexed(manager, record.stdout_log);
  // The first kept record is a whole frame: the cut went up to where it starts, in zeros.
  const auto kept = std::find(frames.ends.begin(), frames.ends.end(), index.first);
  ASSERT_NE(kept, frames.ends.end()) << "the first record starts inside a frame, at " << index.first;
  EXPECT_LT(index.first - data_start, kLogCutBlock);
  EXPECT_EQ(log.substr(data_start, index.first - data_start), std::string(index.first - data_start, '\0'));
  EXPECT_GE(log.size() - index.first, kKeep);
  EXPECT_EQ(log.substr(index.first), frames.bytes.substr(index.first));
  EXPECT_EQ(index.ends, std::vector<std::uint64_t>(kept + 1, frames.ends.end()));

  // Read back as records: each one the frame written there (as many as a window's bytes allow).
  auto window = read_log_window_for_shell(manager, record.id, "stdout", LogWindowAction::tail, 0, 40, 1, std::nullopt);
  ASSERT_TRUE(window) << window.error().message();
  ASSERT_GE(window->records.size(), 5u);
  const std::size_t last = frames.ends.size();
  for (std::size_t i = 0; i < window->records.size(); ++i) {
    const std::size_t frame = last - window->records.size() + i;
    const auto& shown = window->records[i];
    EXPECT_EQ(shown.raw.byte_start, frames.ends[frame - 1]) << frame;
    EXPECT_EQ(shown.raw.byte_end, frames.ends[frame]) << frame;
    if (frames.texts[frame].size() < 1'000) {
      EXPECT_EQ(shown.text, frames.texts[frame]) << frame;
    }
  }
}

// Runs in a child process of its own (a death test): mounts ramfs, which cannot punch holes, in a
// mount namespace of its own, and has a bounded shell log its frames there. Exits 0 when the log
// holds every byte and the index every frame.
[[noreturn]] void write_a_bounded_log_on_ramfs(const fs::path& work) {
  const fs::path logs = work / "ramfs";
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) std::_Exit(2);
  (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount("none", logs.c_str(), "ramfs", 0, nullptr) != 0) std::_Exit(3);
  TempDir base;
  auto manager = test::make_manager(base, {}, {{"FRAMEWORK_SHELLS_KEEP_LOG_BYTES", std::to_string(kKeep)}});
  const Frames frames = frames_of_many_sizes();
  const NativeShellRecord record = shell_writing(manager, base.path(), frames, logs.string());
  const Indexed index = indexed(manager, record.stdout_log);
  const bool whole = test::read_text(record.stdout_log) == frames.bytes &&
                     data_start_of(record.stdout_log) == 0 && index.first == 0 && index.ends == frames.ends;
  std::cerr << (whole ? "kept whole" : "not whole") << std::endl;
  std::_Exit(whole ? 0 : 1);
}

// Whether this process may mount ramfs in a mount namespace of its own (root, or user namespaces).
bool may_mount_ramfs(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(1);
    (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    ::_exit(::mount("none", folder.c_str(), "ramfs", 0, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LogBound, WhereTheFileSystemCannotCutTheLogIsKeptWhole) {
  TempDir work;
  fs::create_directory(work.path() / "ramfs");
  if (!may_mount_ramfs(work.path() / "ramfs")) GTEST_SKIP() << "no mount namespace for ramfs here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_a_bounded_log_on_ramfs(work.path()), ::testing::ExitedWithCode(0),
              "this file system cannot cut shell logs; they are kept whole\n(.|\n)*kept whole");
}

}  // namespace
}  // namespace zov::velmor
