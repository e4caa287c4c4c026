/*
 * Checks how text for roots, paths and entry names becomes absolute paths, how escapes from a root
 * are refused, and how failures become pipe errors. Tables of rows hold an input and its expected
 * text, and shown() turns either outcome of a resolver into one string, so a single comparison
 * covers success and failure. The resolver rows name directories that the tests never create, with
 * HOME replaced for the length of a test. The existence and errno tests use a real temporary tree
 * instead.
 */
#include "framework_services/fs/fs_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "scoped_env.hpp"
#include "temp_tree.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;

// A path is shown as itself and an error as its kind. AccessDenied drops its message, so rows
// expecting it pin the kind alone, while rows with InvalidInput pin the wording too.
std::string shown(const FsResult<stdfs::path>& path) {
  if (path) return path->native();
  const auto& e = path.error();
  switch (e.kind) {
    case FsError::Kind::AccessDenied: return "AccessDenied";
    case FsError::Kind::InvalidInput: return "InvalidInput " + e.message;
    default: return "other " + e.message;
  }
}

// Keeps a null pointer apart from an empty string: null becomes an absent value, "" a present but
// empty one, and the tables use both.
std::optional<std::string> text(const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; }

TEST(FsPaths, RootResolution) {
  zov::testing::ScopedEnv env({"HOME"}, {{"HOME", "/home/u"}});
  struct Row {
    const char* root;
    std::string expected;
  };
  // Absent, empty and blank roots all mean HOME, and U+2003 counts as blank. In "~/p/./q/../r" the
  // tilde becomes /home/u, "." drops out and "q/.." cancels, which leaves /home/u/p/r. Only a bare
  // "~" or "~/" expands, so "~other" is an ordinary name below HOME.
  const std::vector<Row> rows = {
      {nullptr, "/home/u"},
      {"", "/home/u"},
      {" \u2003 ", "/home/u"},
      {"~", "/home/u"},
      {"~/p/./q/../r", "/home/u/p/r"},
      {"src", "/home/u/src"},  // below HOME, not below the current directory
      {"~other", "/home/u/~other"},
      {" /srv/x/ ", "/srv/x"},
      {"/..", "/"},
      {"/", "/"},
  };
  // Streaming a null const char* is undefined, so the label replaces it.
  for (const auto& row : rows) EXPECT_EQ(shown(resolve_fs_root(text(row.root))), row.expected) << (row.root ? row.root : "(none)");
  // The length 6 keeps the NUL and the "x" in the string. Without it the constructor would stop at
  // the NUL and pass the valid root "/srv".
  EXPECT_EQ(shown(resolve_fs_root(std::string("/srv\0x", 6))), "InvalidInput root must not contain NUL");
}

TEST(FsPaths, HomeUnsetMeansTheCurrentDirectory) {
  zov::testing::ScopedEnv env({"HOME"}, {});
  // The home directory itself stays the relative ".", yet roots built on it come out absolute, as
  // the next two checks show.
  EXPECT_EQ(home_directory(), ".");
  EXPECT_EQ(shown(resolve_fs_root(std::nullopt)), stdfs::current_path().native());
  EXPECT_EQ(shown(resolve_fs_root("a")), (stdfs::current_path() / "a").native());
}

TEST(FsPaths, PathsConfinedToTheirRoot) {
  zov::testing::ScopedEnv env({"HOME"}, {{"HOME", "/home/u"}});
  struct Row {
    const char* root;
    const char* path;
    const char* fallback;
    std::string expected;
  };
  // Confinement is judged on the normalized path and by whole segments. "a/../../proj/b" steps out
  // of the root on its way but ends at /home/u/proj/b and is accepted; /home/u/projX shares the
  // root's leading characters and is still refused. A blank or absent path takes the fallback, and
  // with an empty fallback it is an error. "~" expands to HOME before the check, so it is denied
  // below /srv.
  const std::vector<Row> rows = {
      {"/home/u/proj", ".", "", "/home/u/proj"},
      {"/home/u/proj", " ", ".", "/home/u/proj"},
      {"/home/u/proj", nullptr, ".", "/home/u/proj"},
      {"/home/u/proj", nullptr, "", "InvalidInput path is required"},
      {"/home/u/proj", "  ", "", "InvalidInput path is required"},
      {"/home/u/proj", "../x", "", "AccessDenied"},
      {"/home/u/proj", "a/../../proj/b", "", "/home/u/proj/b"},
      {"/home/u/proj", "/home/u/projX", "", "AccessDenied"},
      {"/home/u/proj", "/home/u/projX/a", "", "AccessDenied"},
      {"/home/u/proj", "../projX", "", "AccessDenied"},
      {"/home/u/proj", "~/proj/a", "", "/home/u/proj/a"},
      {"/srv", "~/proj/a", "", "AccessDenied"},
      {"/srv", "~", "", "AccessDenied"},
      {"/", "/etc/../usr", "", "/usr"},
      {"/", "/..", "", "/"},
      {"/home/u/proj", "~user", "", "/home/u/proj/~user"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(resolve_fs_path(row.root, text(row.path), row.fallback)), row.expected)
        << row.root << " " << (row.path ? row.path : "(none)");
  }
  EXPECT_EQ(shown(resolve_fs_path("/r", std::string("src\0x", 5), "")), "InvalidInput path must not contain NUL");

  // A target outside the root does not fail the whole call: the root is still returned, and the
  // refusal sits in the inner result.
  auto target = resolve_fs_target(std::string("/home/u/proj"), std::string("../x"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->root, "/home/u/proj");
  EXPECT_FALSE(target->target);
  // With neither a root nor a path, both fall back to HOME.
  target = resolve_fs_target(std::nullopt, std::string(" "));
  EXPECT_EQ(target->target, stdfs::path("/home/u"));
  // A NUL fails the whole call, unlike the escaping path above.
  EXPECT_FALSE(resolve_fs_target(std::nullopt, std::string("a\0", 2)));
}

TEST(FsPaths, EntryNames) {
  struct Row {
    std::optional<std::string> name;
    std::string expected;
  };
  // Names are trimmed before they are judged. A backslash is refused like a slash, although Linux
  // allows it in file names, and "..." passes because only "." and ".." are special.
  const std::vector<Row> rows = {
      {"  a.txt ", "a.txt"},
      {std::nullopt, "InvalidInput name is required"},
      {" ", "InvalidInput name is required"},
      {"a/b", "InvalidInput name must be a single path segment"},
      {"a\\b", "InvalidInput name must be a single path segment"},
      {".", "InvalidInput name must be a single path segment"},
      {"..", "InvalidInput name must be a single path segment"},
      {"/a", "InvalidInput name must be a single path segment"},
      {"...", "..."},
      {std::string("a\0b", 3), "InvalidInput name must not contain NUL"},
  };
  for (const auto& row : rows) {
    auto name = validate_entry_name(row.name);
    EXPECT_EQ(name ? *name : "InvalidInput " + name.error().message, row.expected) << row.name.value_or("(none)");
  }
}

TEST(FsPaths, ExistenceChecksFollowLinks) {
  zov::testing::TempTree tree;
  const stdfs::path dir = tree.root();
  tree.file("f", "x");
  tree.link("dangling", "missing");
  tree.link("link", "f");
  EXPECT_TRUE(require_existing_path(dir / "link"));
  EXPECT_EQ(require_existing_path(dir / "dangling").error(), FsError::io(IoKind::NotFound, "path does not exist"));
  // The check looks through the link to its missing target, so a dangling link counts as absent
  // although its name is taken.
  EXPECT_TRUE(require_absent_path(dir / "dangling"));
  EXPECT_EQ(require_absent_path(dir / "f").error(),
            FsError::already_exists("path already exists: " + (dir / "f").string()));
  // An equal path gives an empty text and a path outside the base gives no value, so callers must
  // keep the two apart. /a/bc is outside /a/b because segments are compared, not characters.
  EXPECT_EQ(relative_text("/a/b", "/a/b"), "");
  EXPECT_EQ(relative_text("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(relative_text("/", "/c/d"), "c/d");
  EXPECT_EQ(relative_text("/a/b", "/a/bc"), std::nullopt);
}

// Real failing calls, their kind and what a pipe client receives.
TEST(FsErrors, FailingCallsMapToKindAndPipeError) {
  zov::testing::TempTree tree;
  tree.file("file", "x");
  tree.dir("full/a");
  const stdfs::path dir = tree.root();
  // The lambdas capture nothing, which lets them convert to the plain function pointer in run.
  struct Row {
    std::string call;
    int (*run)(const stdfs::path&);
    std::string kind, code;
    bool retryable;
  };
  // Several kinds share the code fs.io, and the kind in the details tells them apart. The name of
  // 300 characters exceeds the usual Linux limit of 255 bytes for one segment.
  const std::vector<Row> rows = {
      {"open missing", [](const stdfs::path& d) { return ::open((d / "nope").c_str(), O_RDONLY); }, "NotFound",
       "fs.notFound", false},
      {"open file as dir", [](const stdfs::path& d) { return ::open((d / "file").c_str(), O_RDONLY | O_DIRECTORY); },
       "NotADirectory", "fs.io", true},
      {"mkdir existing", [](const stdfs::path& d) { return ::mkdir((d / "file").c_str(), 0777); }, "AlreadyExists",
       "fs.io", true},
      {"rmdir non-empty", [](const stdfs::path& d) { return ::rmdir((d / "full").c_str()); }, "DirectoryNotEmpty",
       "fs.io", true},
      {"unlink dir", [](const stdfs::path& d) { return ::unlink((d / "full").c_str()); }, "IsADirectory", "fs.io", true},
      {"rename into self", [](const stdfs::path& d) { return ::rename((d / "full").c_str(), (d / "full/a/b").c_str()); },
       "InvalidInput", "fs.io", true},
      {"long name", [](const stdfs::path& d) { return ::open((d / std::string(300, 'n')).c_str(), O_RDONLY); },
       "InvalidFilename", "fs.io", true},
  };
  for (const auto& row : rows) {
    errno = 0;
    ASSERT_LT(row.run(dir), 0) << row.call;
    // Copied at once, since later library calls may overwrite errno.
    const int err = errno;
    const FsError error = FsError::os(err);
    EXPECT_EQ(io_kind_name(error.io_kind), row.kind) << row.call;
    const auto mapped = map_fs_error(error);
    EXPECT_EQ(mapped.code, row.code) << row.call;
    EXPECT_EQ(mapped.retryable, row.retryable) << row.call;
    EXPECT_EQ(mapped.details, (Json{{"kind", row.kind}})) << row.call;
    // A missing path gets a fixed message; the other rows carry the system's text and the error
    // number.
    if (row.code == "fs.notFound") {
      EXPECT_EQ(mapped.message, "Path does not exist");
    } else {
      EXPECT_EQ(mapped.message, std::string(::strerror(err)) + " (os error " + std::to_string(err) + ")") << row.call;
    }
  }
  // Without permission (as root here, taken from the table of error numbers instead).
  EXPECT_EQ(map_fs_error(FsError::os(EACCES)),
            (pipe::PipeError{"fs.permissionDenied", "Permission denied (os error 13)", false, Json{{"kind", "PermissionDenied"}}}));
  EXPECT_EQ(map_fs_error(FsError::os(EPERM)).code, "fs.permissionDenied");
  EXPECT_EQ(io_kind_name(io_kind_of(ENOSPC)), "StorageFull");
  EXPECT_EQ(io_kind_name(io_kind_of(EXDEV)), "CrossesDevices");
  EXPECT_EQ(io_kind_name(io_kind_of(ENXIO)), "Uncategorized");

  struct Plain {
    FsError error;
    pipe::PipeError expected;
  };
  // Errors raised by the service itself carry no details and are not retryable; the io error in
  // the last row has both. An already_exists error gets its own code here, whereas EEXIST from a
  // system call maps to fs.io above.
  const std::vector<Plain> plain = {
      {FsError::access_denied(), {"fs.outsideRoot", "Path is outside the requested root", false, std::nullopt}},
      {FsError::already_exists("path already exists: /x"), {"fs.alreadyExists", "path already exists: /x", false, std::nullopt}},
      {FsError::invalid_input("name is required"), {"fs.invalidInput", "name is required", false, std::nullopt}},
      {FsError::unsupported_sudo(),
       {"fs.unsupportedSudo", "sudo browse is not implemented in the ZOV filesystem provider", false, std::nullopt}},
      {FsError::io(IoKind::Other, "lane closed"), {"fs.io", "lane closed", true, Json{{"kind", "Other"}}}},
  };
  for (const auto& row : plain) EXPECT_EQ(map_fs_error(row.error), row.expected) << row.expected.code;
}

}  // namespace
}  // namespace zov::server::files
