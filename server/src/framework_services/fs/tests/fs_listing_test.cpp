/*
 * Checks directory listings against two independent models built from the same temporary tree. A
 * Python script lists the directory on its own and vouches for the facts and the order, while a
 * JSON tree built from the returned entries and then packed vouches for the exact bytes of the
 * reply. Each test fills in a request, calls the listing function directly and compares the result
 * with one or both models, or with literal values. Permission cases run in a forked child, which
 * can report only through the text it returns.
 */
#include "framework_services/fs/fs_listing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "as_nobody.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "temp_tree.hpp"
#include "zov/core/json_text.hpp"
#include "zov/msgpack/reader.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;

// The listing as Python sees it: os.scandir, os.lstat, os.readlink, os.path.realpath, str.lower.
constexpr const char* kPythonListing = R"(
import json, os, stat, sys
root, target, hidden, resolve = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), sys.argv[3] == "1", sys.argv[4] == "1"
lossy = lambda b: b.decode("utf-8", "replace")
def kind_of(mode):
    if stat.S_ISLNK(mode): return "symlink"
    if stat.S_ISDIR(mode): return "directory"
    if stat.S_ISREG(mode): return "file"
    return "unknown"
entries = []
for e in os.scandir(target):
    if not hidden and e.name.startswith(b"."): continue
    p = os.path.join(target, e.name)
    st = os.lstat(p)
    rel = p[len(root):].lstrip(b"/")
    entry = {"name": lossy(e.name), "path": lossy(p), "relativePath": lossy(rel), "kind": kind_of(st.st_mode),
             "size": st.st_size, "mtime": st.st_mtime_ns // 10**9, "mtimeMs": st.st_mtime_ns // 10**6,
             "isSymlink": stat.S_ISLNK(st.st_mode), "mode": st.st_mode, "uid": st.st_uid, "gid": st.st_gid,
             "owner": str(st.st_uid), "group": str(st.st_gid)}
    if stat.S_ISLNK(st.st_mode):
        t = os.readlink(p)
        if not t.startswith(b"/"): t = os.path.join(os.path.dirname(p), t)
        t = os.path.normpath(t)
        entry["symlinkTarget"] = lossy(t)
        entry["symlinkTargetExists"] = os.path.exists(t)
        try:
            ts = os.stat(t)
            if stat.S_ISREG(ts.st_mode): tt = "file"
            elif stat.S_ISDIR(ts.st_mode): tt = "directory"
            else: tt = "symlink" if stat.S_ISLNK(os.lstat(t).st_mode) else "unknown"
        except OSError:
            tt = "missing"
        entry["symlinkTargetType"] = tt
        if resolve and tt in ("file", "directory"): entry["kind"] = tt
    entry["type"] = entry["kind"]
    entries.append(entry)
entries.sort(key=lambda e: (e["kind"] != "directory", e["name"].lower().encode()))
print(json.dumps({"dto": "FsDirectoryListing", "version": 1, "root": lossy(root), "path": lossy(target),
                  "resolvedPath": lossy(os.path.realpath(target)), "entries": entries}))
)";

// The flags travel as "1" or "0", the form the script tests for. The script prints its JSON on one
// line; with no output the result is a null Json, so the caller's comparison fails instead of
// reading a missing line.
Json python_listing(const std::string& root, const std::string& target, bool hidden, bool resolve) {
  auto lines = zov::testing::run_python(kPythonListing, {root, target, hidden ? "1" : "0", resolve ? "1" : "0"});
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? Json() : *json_text::parse(lines[0]);
}

// A written reply read back as JSON.
Json read_back(const msgpack::Packed& packed) {
  msgpack::Reader reader(packed.bytes);
  auto value = msgpack::read_json(reader, {64});
  EXPECT_TRUE(value);
  // Bytes left over would mean that the reply holds more than the one value just read.
  EXPECT_EQ(reader.remaining(), 0u);
  return value ? *value : Json();
}

// A failed listing is reported here with its message and yields a null Json, so callers can
// compare without checking first.
Json ours(const FsResult<FsDirectoryListing>& listing) {
  EXPECT_TRUE(listing) << (listing ? "" : listing.error().message);
  if (!listing) return Json();
  return read_back(listing->pack_reply());
}

// The replies as they were built before they were written straight: a JSON object per entry,
// then MessagePack from the tree.
Json tree_listing(const FsDirectoryListing& listing) {
  // An empty base adds no slash, so the relative path of a child of the root is just its name: ""
  // and "d" give "d". A base already ending in a slash gets no second one: "/" and "d" give "/d".
  const auto joined = [](const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    return base + (base.back() == '/' ? "" : "/") + name;
  };
  Json entries = Json::array();
  for (const auto& e : listing.entries) {
    Json entry = {{"name", e.name},
                  {"path", joined(listing.path, e.name)},
                  {"relativePath", joined(listing.relative_path, e.name)},
                  {"kind", e.kind},
                  {"type", e.kind},
                  {"isSymlink", e.is_symlink}};
    // Optional facts are left out when absent, never written as null, so a direct writer that
    // emitted nulls would differ in bytes and in node count.
    if (e.size) entry["size"] = *e.size;
    if (e.mtime) entry["mtime"] = static_cast<std::uint64_t>(*e.mtime);
    if (e.mtime_ms) entry["mtimeMs"] = *e.mtime_ms;
    if (e.symlink_target) entry["symlinkTarget"] = *e.symlink_target;
    if (e.symlink_target_exists) entry["symlinkTargetExists"] = *e.symlink_target_exists;
    if (e.symlink_target_type) entry["symlinkTargetType"] = *e.symlink_target_type;
    if (e.mode) entry["mode"] = *e.mode;
    // The comma keeps both assignments under the one `if`, so the number and its decimal text
    // appear or vanish together: uid 1000 also gives owner "1000".
    if (e.uid) entry["uid"] = *e.uid, entry["owner"] = std::to_string(*e.uid);
    if (e.gid) entry["gid"] = *e.gid, entry["group"] = std::to_string(*e.gid);
    entries.push_back(std::move(entry));
  }
  Json out = {{"dto", "FsDirectoryListing"}, {"version", 1},
              {"root", listing.root},         {"path", listing.path},
              {"resolvedPath", listing.resolved_path}, {"entries", std::move(entries)}};
  if (listing.project_generation) out["projectGeneration"] = *listing.project_generation;
  return out;
}

// The generation can appear twice, on the batch and inside each listing, because every listing is
// built with its own optional value.
Json tree_listings(const FsDirectoryListings& batch) {
  Json listings = Json::array();
  for (const auto& listing : batch.listings) listings.push_back(tree_listing(listing));
  Json out = {{"dto", "FsDirectoryListings"}, {"version", 1}, {"root", batch.root},
              {"listings", std::move(listings)}, {"failedPaths", batch.failed_paths}};
  if (batch.project_generation) out["projectGeneration"] = *batch.project_generation;
  return out;
}

// What the worker's reader takes of a value: a node per value and key, and the containers around
// its innermost value.
std::pair<std::size_t, std::size_t> nodes_and_depth(const Json& value) {
  // Counts recursively. For {"a": [1, 2]} each number is one node at depth 0, the array makes 3
  // nodes at depth 1, and the object adds itself and its key: 5 nodes at depth 2. An empty
  // container is 1 node at depth 1.
  if (!value.is_structured()) return {1, 0};
  std::size_t nodes = 1;
  std::size_t depth = 0;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto [inner_nodes, inner_depth] = nodes_and_depth(*it);
    nodes += inner_nodes + (value.is_object() ? 1 : 0);
    depth = std::max(depth, inner_depth);
  }
  return {nodes, depth + 1};
}

// Empty when the written reply is the tree's, byte for byte, with the tree's nodes and depth.
std::string compare_with_tree(const msgpack::Packed& packed, const Json& tree) {
  // Returns text instead of asserting, so it also serves inside the forked child, where a failed
  // assertion would not reach the parent's test result.
  std::string expected;
  msgpack::Writer(expected).json(tree);
  // Byte equality also fixes the order of members: the direct writer must emit them in the order
  // in which the Json object iterates.
  if (packed.bytes != expected) return "bytes differ: " + read_back(packed).dump() + " against " + tree.dump();
  const auto [nodes, depth] = nodes_and_depth(tree);
  // The node count must match exactly, while the depth may be stated too high but never too low.
  if (packed.nodes != nodes) return "nodes " + std::to_string(packed.nodes) + " against " + std::to_string(nodes);
  // The deepest value of a listing with no entries lies less deep than a full one's.
  if (packed.depth < depth) return "depth " + std::to_string(packed.depth) + " against " + std::to_string(depth);
  return "";
}

// Binding creates the socket's entry in the file system, and the entry stays after the descriptor
// is closed. The ASSERT macros return from this helper only, not from the SetUp that calls it.
void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared address remains after the path as
  // its terminator.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// GoogleTest builds a new fixture for each test, so files and modes changed by one test are not
// seen by the next. `proj` serves as the root of the requests and `d` holds one child for each
// special case: hidden names, names that differ from their lower-cased form, invalid UTF-8, links
// of several sorts, a FIFO and a socket.
class FsListing : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.dir("proj/d/b");
    tree_.file("proj/d/A", "aa");
    tree_.file("proj/d/B.txt", "b");
    tree_.file("proj/d/a.txt", "");
    tree_.file("proj/d/.env", "x=1");
    tree_.dir("proj/d/.git");
    tree_.file("proj/d/\xc4\xb0x", "dotted I");
    tree_.file("proj/d/\xc3\x9f", "sharp s");
    tree_.file("proj/d/z\xffname", "not UTF-8");
    // Lies beside `d`, so the link `up` leaves the listed directory but stays inside the root.
    tree_.dir("proj/x");
    tree_.link("proj/d/dangling", "missing");
    tree_.link("proj/d/to-dir", "b");
    tree_.link("proj/d/up", "../x");
    tree_.link("proj/d/abs-file", tree_.path("proj/d/A"));
    ASSERT_EQ(::mkfifo(tree_.path("proj/d/fifo").c_str(), 0644), 0);
    tree_.link("proj/d/to-fifo", "fifo");
    // A link to a link: following it fully reaches the FIFO, but its direct target is itself a
    // link. The reported target type is therefore "symlink", while `to-fifo` gets "unknown".
    tree_.link("proj/d/to-link-to-fifo", "to-fifo");
    make_socket(tree_.path("proj/d/sock"));
  }

  zov::testing::TempTree tree_;
};

// Covers the four combinations of the two flags, since hiding removes entries and resolving
// changes both their kind and their place in the order.
TEST_F(FsListing, EveryChildKindMatchesPythonMemberByMember) {
  for (const bool hidden : {false, true}) {
    for (const bool resolve : {false, true}) {
      records::FsListDirectoryRequest request;
      request.root = tree_.path("proj");
      request.path = "d";
      request.hidden = hidden;
      request.resolve_symlinks = resolve;
      const Json got = ours(list_directory(request));
      const Json expected = python_listing(tree_.path("proj"), tree_.path("proj/d"), hidden, resolve);
      // Fatal, because the loop below indexes both arrays with one counter and needs equal
      // lengths.
      ASSERT_EQ(got["entries"].size(), expected["entries"].size()) << hidden << resolve;
      for (std::size_t i = 0; i < got["entries"].size(); ++i) {
        EXPECT_EQ(got["entries"][i], expected["entries"][i]) << "entry " << i << " hidden " << hidden << " resolve " << resolve;
      }
      // The loop names the entry that differs; this comparison adds the members outside `entries`,
      // such as the root and the resolved path.
      EXPECT_EQ(got, expected);
    }
  }
}

// States the order and the link facts as literals, so they are pinned without the help of Python.
TEST_F(FsListing, OrderAndLinkFacts) {
  records::FsListDirectoryRequest request;
  request.root = tree_.path("proj");
  request.path = "d";
  request.resolve_symlinks = true;
  auto listing = list_directory(request);
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  // Directories (a link to one among them with resolveSymlinks), then by lower-cased name.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "to-dir", "up", "A", "a.txt", "abs-file", "B.txt", "dangling", "fifo", "\xc4\xb0x", "sock", "to-fifo",
                                             "to-link-to-fifo", "z\xef\xbf\xbdname", "\xc3\x9f"}));
  // `name` must be among the listed entries, because the search result is dereferenced directly.
  // The lambda returns a copy of the entry.
  const auto find = [&](std::string_view name) {
    return *std::find_if(listing->entries.begin(), listing->entries.end(), [&](const auto& e) { return e.name == name; });
  };
  // The link text is "../x" seen from `proj/d`; the target is reported as an absolute path with
  // the ".." already folded away.
  EXPECT_EQ(find("up").symlink_target, tree_.path("proj/x"));
  EXPECT_EQ(find("dangling").kind, "symlink");
  EXPECT_EQ(find("dangling").symlink_target_type, "missing");
  EXPECT_EQ(find("dangling").symlink_target_exists, false);
  EXPECT_EQ(find("to-dir").kind, "directory");
  // Resolving changes only the kind: `to-dir` counts as a directory, yet its mode still describes
  // the link itself.
  EXPECT_TRUE(S_ISLNK(*find("to-dir").mode));
  EXPECT_EQ(find("to-link-to-fifo").symlink_target_type, "symlink");
  EXPECT_EQ(find("to-fifo").symlink_target_type, "unknown");
  EXPECT_EQ(find("fifo").kind, "unknown");
  EXPECT_EQ(find("sock").kind, "unknown");
  EXPECT_EQ(listing->path, tree_.path("proj/d"));
  EXPECT_EQ(listing->root, tree_.path("proj"));
  EXPECT_FALSE(listing->project_generation);
}

TEST_F(FsListing, EmptyRegularFileOutsideAndUnreadable) {
  tree_.dir("proj/empty");
  records::FsListDirectoryRequest request;
  request.root = tree_.path("proj");
  request.path = "empty";
  // Set once and kept while `path` changes below, so the failing requests carry it as well.
  request.project_generation = 4;
  auto empty = list_directory(request);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(ours(empty)["projectGeneration"], 4);

  request.path = "d/A";
  auto file = list_directory(request);
  ASSERT_FALSE(file);
  EXPECT_EQ(map_fs_error(file.error()).code, "fs.io");
  EXPECT_EQ(map_fs_error(file.error()).details, (Json{{"kind", "NotADirectory"}}));
  EXPECT_TRUE(map_fs_error(file.error()).retryable);

  // A path that climbs out of the root is refused as access denied, a different answer from the
  // one for a missing path inside it.
  request.path = "../";
  EXPECT_EQ(list_directory(request).error(), FsError::access_denied());
  request.path = "missing";
  EXPECT_EQ(map_fs_error(list_directory(request).error()).code, "fs.notFound");

  tree_.dir("proj/locked");
  tree_.file("proj/locked/inside");
  // Mode 0 takes away read and search permission from everyone but root, which is why the listing
  // is tried in the child.
  ASSERT_EQ(::chmod(tree_.path("proj/locked").c_str(), 0), 0);
  request.path = "locked";
  // Only a string comes back from the child, so the mapped error is flattened to its code and
  // message, and a listing that wrongly succeeds shows up as "listed".
  const std::string seen = test::as_nobody([&] {
    auto listing = list_directory(request);
    if (listing) return std::string("listed");
    const auto error = map_fs_error(listing.error());
    return error.code + " " + error.message;
  });
  EXPECT_EQ(seen, "fs.permissionDenied Permission denied (os error 13)");
}

TEST_F(FsListing, BatchesListEachPathOnceAndCollectFailures) {
  records::FsListDirectoriesRequest request;
  request.root = tree_.path("proj");
  // Seven paths give three listings and two failures. "" and "." share one listing, the repeated
  // "d" gives one, and "./d" gives another although it names the same directory.
  request.paths = {"", ".", "d", "d", "./d", "missing", "d/A"};
  request.project_generation = 9;
  auto batch = list_directories(request);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->listings.size(), 3u);
  EXPECT_EQ(batch->listings[0].path, tree_.path("proj"));
  EXPECT_EQ(batch->listings[1].path, tree_.path("proj/d"));
  EXPECT_EQ(batch->listings[2].path, tree_.path("proj/d"));
  // Paths that are missing or not directories are collected in request order, and the other
  // listings still succeed.
  EXPECT_EQ(batch->failed_paths, (std::vector<std::string>{"missing", "d/A"}));
  const Json written = read_back(batch->pack_reply());
  EXPECT_EQ(written["dto"], "FsDirectoryListings");
  EXPECT_EQ(written["projectGeneration"], 9);
  EXPECT_EQ(written["listings"][0]["projectGeneration"], 9);

  // A path outside the root is not collected like that: it fails the whole batch, even though "d"
  // alone could be listed.
  request.paths = {"d", "../x"};
  EXPECT_EQ(list_directories(request).error(), FsError::access_denied());
  // The limit counts paths as sent, before repeats are merged: 512 times "d" is accepted, and one
  // more is refused although a single directory is meant.
  request.paths.assign(kMaxListingPaths, "d");
  EXPECT_TRUE(list_directories(request));
  request.paths.push_back("d");
  EXPECT_EQ(list_directories(request).error(), FsError::invalid_input("directory listing batch exceeds 512 paths"));
  request.project_generation.reset();
  // A batch with no paths is still a success with a reply, and without a generation the member is
  // absent.
  request.paths = {};
  EXPECT_FALSE(read_back(list_directories(request)->pack_reply()).contains("projectGeneration"));
}

// The reply written straight from the entries is the one a JSON tree per entry gave, byte for byte.
TEST_F(FsListing, WrittenReplyIsTheTreeBuiltOne) {
  // A folder whose own name is not UTF-8 (a sequence cut short), holding names that are not either.
  tree_.dir("proj/odd\xe2\x82");
  // The folder's last two bytes and this name's first byte would together form one complete UTF-8
  // sequence. The slash between them must keep both parts broken in the joined path.
  tree_.file("proj/odd\xe2\x82/\xa2x", "continuation first");
  tree_.file("proj/odd\xe2\x82/\xf0\x9f\x98", "cut short at the end");
  tree_.file("proj/odd\xe2\x82/caf\xc3\xa9", "UTF-8");
  // The literal is split because a hex escape takes every hex digit that follows, and the letters
  // b, a and c would be read as part of it.
  tree_.link("proj/odd\xe2\x82/\xff" "back", "..");
  tree_.dir("proj/empty");
  struct Case {
    std::string path;
    bool hidden, resolve;
    std::optional<std::uint64_t> generation;
  };
  // Generation 0 must be written like any other value and not be taken for an absent one; 1 << 40
  // needs more than 32 bits.
  for (const auto& c : std::vector<Case>{{"d", false, false, std::nullopt},
                                         {"d", true, true, 12},
                                         {"odd\xe2\x82", true, false, 0},
                                         {"odd\xe2\x82", false, true, std::nullopt},
                                         {".", true, false, 1ull << 40},
                                         {"empty", false, false, 3}}) {
    records::FsListDirectoryRequest request;
    request.root = tree_.path("proj");
    request.path = c.path;
    request.hidden = c.hidden;
    request.resolve_symlinks = c.resolve;
    request.project_generation = c.generation;
    auto listing = list_directory(request);
    ASSERT_TRUE(listing) << c.path;
    // The tree is built from this same listing, so this checks only the packing. The comparison
    // with Python further down checks the facts as well.
    EXPECT_EQ(compare_with_tree(listing->pack_reply(), tree_listing(*listing)), "") << c.path;
    if (c.path == ".") continue;  // Python would keep the "." in every path
    Json expected = python_listing(tree_.path("proj"), tree_.path("proj/" + c.path), c.hidden, c.resolve);
    // The script knows nothing of generations, so the member is added to its result by hand.
    if (c.generation) expected["projectGeneration"] = *c.generation;
    EXPECT_EQ(ours(listing), expected) << c.path;
  }

  records::FsListDirectoriesRequest batch;
  batch.root = tree_.path("proj");
  // The missing path and the plain file make the list of failed paths non-empty, so its encoding
  // is compared too.
  batch.paths = {"d", "odd\xe2\x82", "missing", "empty", "d/A"};
  for (const auto generation : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(7)}) {
    batch.project_generation = generation;
    auto listings = list_directories(batch);
    ASSERT_TRUE(listings);
    EXPECT_EQ(compare_with_tree(listings->pack_reply(), tree_listings(*listings)), "");
  }

  // Children the caller may read the names of but not stat: no size, times, mode or owner.
  tree_.dir("proj/names-only/sub");
  tree_.file("proj/names-only/file", "x");
  tree_.link("proj/names-only/link", "file");
  // With 0744 everyone may read the names, but only the owner has the search bit needed to stat a
  // child.
  ASSERT_EQ(::chmod(tree_.path("proj/names-only").c_str(), 0744), 0);
  const std::string seen = test::as_nobody([&] {
    records::FsListDirectoryRequest request;
    request.root = tree_.path("proj");
    request.path = "names-only";
    auto listing = list_directory(request);
    if (!listing) return "failed: " + listing.error().message;
    std::string out = compare_with_tree(listing->pack_reply(), tree_listing(*listing));
    // These test whether each optional is present, so a size of 0 would still add "+stat".
    for (const auto& e : listing->entries) out += " " + e.name + (e.mode || e.size || e.uid ? "+stat" : "");
    return out;
  });
  // The leading space shows that the tree comparison returned empty text. `sub` comes first, so it
  // was still recognised as a directory without its stat facts.
  EXPECT_EQ(seen, " sub file link");
}

// A large folder: children past several pieces of records and of names, names equal but for case
// (their order is the order read), long names and names whose lower-case form is longer.
TEST_F(FsListing, LargeFolderKeepsPythonsOrderAndFacts) {
  tree_.dir("proj/big");
  const std::string long_tail(180, 'q');
  for (int i = 0; i < 2600; ++i) {
    // 7919 and 2600 have no common factor, so every number from 0 to 2599 occurs once, in
    // scattered order: i = 0, 1, 2 give 0, 119, 238. No name repeats, which the count of 2600
    // entries below depends on.
    const std::string n = std::to_string(i * 7919 % 2600);
    switch (i % 8) {
      case 0: tree_.dir("proj/big/Dir" + n); break;
      case 1: tree_.file("proj/big/name" + n); break;
      case 2: tree_.file("proj/big/NAME" + n); break;
      case 3: tree_.file("proj/big/Name" + n + long_tail); break;
      case 4: tree_.file("proj/big/\xc3\x84pfel" + n); break;   // Ä
      case 5: tree_.file("proj/big/\xc3\xa4pfel" + n); break;   // ä
      case 6: tree_.file("proj/big/\xc8\xba" + n); break;       // Ⱥ, longer lower-cased
      // Half of these links reach a directory and half dangle: i = 7 gives 7 % 16 == 7 and points
      // to Dir0, made at i = 0, while i = 15 points to "gone". With resolving on, only the first
      // half moves up among the directories.
      case 7: tree_.link("proj/big/link" + n, i % 16 == 7 ? "Dir0" : "gone"); break;
    }
  }
  for (const bool resolve : {false, true}) {
    records::FsListDirectoryRequest request;
    request.root = tree_.path("proj");
    request.path = "big";
    request.resolve_symlinks = resolve;
    auto listing = list_directory(request);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->entries.size(), 2600u);
    const Json got = ours(listing);
    const Json expected = python_listing(tree_.path("proj"), tree_.path("proj/big"), false, resolve);
    ASSERT_EQ(got["entries"].size(), expected["entries"].size());
    for (std::size_t i = 0; i < got["entries"].size(); ++i) {
      // Fatal, because one misplaced entry shifts those after it and would otherwise bring a long
      // run of failures.
      ASSERT_EQ(got["entries"][i], expected["entries"][i]) << "entry " << i << " resolve " << resolve;
    }
    EXPECT_EQ(compare_with_tree(listing->pack_reply(), tree_listing(*listing)), "");
  }
}

TEST_F(FsListing, BrowseConfinesToHomeAndKeepsItsOwnShape) {
  // HOME points at the tree while `env` lives, which makes `proj` the directory that browsing is
  // confined to.
  zov::testing::ScopedEnv env({"HOME"}, {{"HOME", tree_.path("proj")}});
  records::BrowseQuery query;
  query.path = "d";
  auto listing = browse_directory(query);
  ASSERT_TRUE(listing);
  // The ordered JSON type keeps insertion order, so the checks on keys below also pin the order in
  // which members are written.
  const OrderedJson json = listing->to_json();
  EXPECT_EQ(json.begin().key(), "path");
  EXPECT_EQ(json["path"], tree_.path("proj/d"));
  const auto& first = json["entries"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "path", "is_symlink", "symlink_target",
                                            "symlink_target_exists", "symlink_target_type"}));
  for (const auto& entry : listing->entries) {
    if (entry.name == "fifo" || entry.name == "sock") {
      // Browsing calls a FIFO or a socket "file", where the directory listing above calls both
      // "unknown".
      EXPECT_EQ(entry.type, "file") << entry.name;
    }
  }
  query.path = "/";
  EXPECT_EQ(browse_directory(query).error(), FsError::access_denied());
  // The same path "/" was refused under the default root, so the root alone decides here.
  query.root = "System";
  EXPECT_TRUE(browse_directory(query));
  // The path and root were accepted just before, so the refusal comes from the sudo flag alone.
  query.sudo = true;
  EXPECT_EQ(browse_directory(query).error(), FsError::unsupported_sudo());
}

}  // namespace
}  // namespace zov::server::files
