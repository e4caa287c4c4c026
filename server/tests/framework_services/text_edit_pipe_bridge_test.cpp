// The text-edit methods through the real bridge and dispatcher, from a Python worker run as a
// velmor pipe shell; SHA-256 values come from Python's hashlib.

#include <gtest/gtest.h>

#include "git_test_support.hpp"
#include "pipe/pipe_bridge_fixture.hpp"

namespace zov::server {
namespace {

namespace gt = git::testing;

// Adds to the pipe fixture a directory that both the tests and the Python worker's requests point
// into, so the tests can read the file back after the replies arrive.
class TextEditPipeTest : public PipeBridgeTest {
 protected:
  // Hashes with a separate program, so the server's digest isn't compared with its own code. The
  // path goes into the shell command unquoted, so it must hold no spaces or shell characters.
  std::string sha256(const fs::path& file) {
    auto out = gt::sh(file.parent_path(), "/usr/bin/python3 -c 'import hashlib,sys; "
                                          "print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' " +
                                              file.string());
    // A SHA-256 digest is 64 hex digits; the cut drops the newline that print adds.
    return out.substr(0, 64);
  }

  // Builds an edit of bytes 0 to 5 that turns "hello world\n" into "howdy world\n". The extra
  // braces around the edit make "edits" a list of one object.
  static Json apply(const std::string& root, const std::string& sha) {
    return {{"params",
             {{"dto", "DiskEditsRequest"},
              {"version", 1},
              {"root", root},
              {"path", "a.txt"},
              {"expectedSha256", sha},
              {"edits", {{{"startByte", 0}, {"endByte", 5}, {"expectedText", "hello"}, {"replacement", "howdy"}}}}}}};
  }

  gt::TempDir dir_;
};

TEST_F(TextEditPipeTest, ComputeMatchesHashlibAndRefusalsUseTheFixedMessages) {
  const auto root = dir_ / "root";
  gt::write_file(root / "a.txt", "hello world\n");
  const auto sha = sha256(root / "a.txt");
  // endByte is exclusive: in "hello world\n" bytes 6 to 11 are "world", and the newline at 11
  // stays.
  const Json compute = {{"params",
                         {{"dto", "TextEditsRequest"},
                          {"version", 1},
                          {"content", "hello world\n"},
                          {"expectedSha256", sha},
                          {"edits", {{{"startByte", 6}, {"endByte", 11}, {"expectedText", "world"}, {"replacement", "there"}}}}}}};
  // The last argument matches the five requests sent. "missing-root" is well formed but names no
  // existing directory, so it gets past the request check and fails with a different code; "near"
  // differs from a real method only by its capital C.
  auto replies = by_id(exchange({send(request("compute", "fs.textEdits.compute", compute)),
                                 send(request("none", "fs.textEdits.compute")),
                                 send(request("apply-none", "fs.textEdits.apply", {{"params", {{"root", "/"}}}})),
                                 send(request("missing-root", "fs.textEdits.apply", apply((dir_ / "nowhere").string(), sha))),
                                 send(request("near", "fs.textEdits.Compute"))},
                                5));
  const Json& computed = replies.at("compute")["result"];
  ASSERT_EQ(computed["dto"], "TextEditsResult") << replies.at("compute").dump();
  EXPECT_EQ(computed["content"], "hello there\n");
  EXPECT_EQ(computed["sourceSha256"], sha);
  gt::write_file(dir_ / "expected.txt", "hello there\n");
  EXPECT_EQ(computed["contentSha256"], sha256(dir_ / "expected.txt"));

  struct Case {
    std::string id, code, message;
  };
  for (const auto& c : std::vector<Case>{{"none", "protocol.invalidParams", "Invalid text-edit request"},
                                         {"apply-none", "protocol.invalidParams", "Invalid disk-edit request"},
                                         {"missing-root", "textEdit.invalidPath", "Disk-edit validation or write failed"},
                                         {"near", "protocol.methodNotFound", "Method not found: fs.textEdits.Compute"}}) {
    EXPECT_EQ(replies.at(c.id)["error"]["code"], c.code) << c.id;
    EXPECT_EQ(replies.at(c.id)["error"]["message"], c.message) << c.id;
  }
  // Compute works on the text inside the request, and no apply request here named this root, so
  // the file keeps its text.
  EXPECT_EQ(gt::read_file(root / "a.txt"), "hello world\n");
}

TEST_F(TextEditPipeTest, ASymlinkedRootAndADotDotSpellingShareOneKey) {
  const auto root = dir_ / "root";
  gt::write_file(root / "a.txt", "hello world\n");
  // Gives root a real "sub" directory, without which "sub/.." would not resolve on disk.
  gt::write_file(root / "sub/keep", "");
  fs::create_directory_symlink(root, dir_ / "link");
  const auto sha = sha256(root / "a.txt");
  // Both edits expect the original text: run one after the other, the second finds it gone.
  auto replies = by_id(exchange({send(request("link", "fs.textEdits.apply", apply((dir_ / "link").string(), sha))),
                                 send(request("dots", "fs.textEdits.apply", apply((root / "sub/..").string(), sha)))},
                                2));
  // Either request may win. If the two spellings were not treated as one file, both could read
  // "hello" before either wrote, and both would report success.
  int applied = 0;
  for (const auto* id : {"link", "dots"}) {
    const Json& reply = replies.at(id);
    if (reply["kind"] == "response") {
      ++applied;
      EXPECT_EQ(reply["result"]["dto"], "DiskEditsResult") << reply.dump();
    } else {
      // The loser finds "howdy", whose hash no longer matches the one it sent.
      EXPECT_EQ(reply["error"]["code"], "textEdit.staleContent") << reply.dump();
    }
  }
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(gt::read_file(root / "a.txt"), "howdy world\n");
}

}  // namespace
}  // namespace zov::server
