#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework_services/git_provider/remote/credential_helper.hpp"
#include "framework_services/git_provider/remote/git_remote.hpp"
#include "framework_services/git_provider/remote/git_transfer.hpp"
#include "git_test_support.hpp"
#include "checkout.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

TEST(CredentialUrls, ParsingMatchingAndRedaction) {
  auto url = parse_credential_url("https://al%20ice:pw@Example.com:8443/team/repo.git");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->protocol, "https");
  EXPECT_EQ(url->host, "Example.com:8443");
  EXPECT_EQ(url->path, "team/repo.git");
  EXPECT_EQ(url->username, "al ice");
  EXPECT_EQ(url->password, "pw");
  EXPECT_FALSE(parse_credential_url("git@example.com:repo.git"));
  EXPECT_EQ(parse_credential_url("http://x%0ahost=evil/")->host, "x\nhost=evil");

  const auto plain = *parse_credential_url("https://example.com/team/repo.git");
  const auto alice = *parse_credential_url("https://alice@git.example.com/team/repo.git");
  struct Row {
    std::string pattern;
    CredentialUrl url;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"https://example.com", plain, true},
      {"https://EXAMPLE.com/", plain, true},
      {"https://example.com:443/team", plain, true},
      {"https://example.com/te", plain, false},
      {"http://example.com", plain, false},
      {"https://example.com:444", plain, false},
      {"https://*.example.com", alice, true},
      {"https://*.example.com", plain, false},
      {"https://bob@git.example.com", alice, false},
      {"https://alice@git.example.com/team/repo.git", alice, true},
      {"example.com", plain, true},
      {"example.com/team/repo.git", plain, true},
      {"other.com", plain, false},
  };
  for (const auto& row : rows) EXPECT_EQ(credential_pattern_matches(row.pattern, row.url), row.matches) << row.pattern;

  EXPECT_EQ(redact_url_password("https://alice:s3cret@example.com/x.git"), "https://alice:***@example.com/x.git");
  EXPECT_EQ(redact_url_password("https://alice@example.com/x.git"), "https://alice@example.com/x.git");
  EXPECT_EQ(redact_url_password("https://example.com/a:b@c"), "https://example.com/a:b@c");
}

TEST(CredentialUrls, ThePlanFollowsGitsConfigurationRules) {
  const auto url = *parse_credential_url("https://example.com/repo.git");
  const std::vector<CredentialConfigEntry> entries = {
      {"credential.helper", "system-one"},
      {"credential.helper", ""},
      {"credential.helper", "global-one"},
      {"credential.https://other.com.helper", "elsewhere"},
      {"credential.https://example.com.helper", "specific"},
      {"credential.username", "generic-user"},
      {"credential.https://example.com.username", "specific-user"},
      {"credential.https://example.com.usehttppath", "true"},
  };
  const auto plan = plan_credential_helpers(entries, url);
  EXPECT_EQ(plan.helpers, (std::vector<std::string>{"global-one", "specific"}));
  EXPECT_EQ(plan.username, "specific-user");
  EXPECT_TRUE(plan.use_http_path);
}

class CredentialHelperTest : public ::testing::Test {
 protected:
  // A helper that logs what it read and answers with `answer`.
  std::string helper(const std::string& name, const std::string& answer) {
    const auto script = dir / (name + ".sh");
    write_file(script, "#!/bin/sh\necho \"$1\" >> '" + (dir / (name + ".calls")).string() + "'\ncat >> '" +
                           (dir / (name + ".input")).string() + "'\nprintf '" + answer + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  std::vector<std::string> calls(const std::string& name) { return split_lines(read_file(dir / (name + ".calls"))); }

  TempDir dir;
};

TEST_F(CredentialHelperTest, HelpersAreAskedInOrderUntilBothValuesAreKnown) {
  CredentialHelperPlan plan;
  plan.helpers = {helper("first", "username=from-first\\n"), "!" + helper("second", "password=two\\nusername=ignored\\n"),
                  helper("third", "password=three\\n")};
  auto url = *parse_credential_url("https://example.com/team/repo.git");
  auto found = ask_credential_helpers(plan, url);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, "from-first");
  EXPECT_EQ(found->password, "two");
  EXPECT_EQ(calls("first"), std::vector<std::string>{"get"});
  EXPECT_EQ(read_file(dir / "second.input"), "protocol=https\nhost=example.com\nusername=from-first\n\n");
  EXPECT_FALSE(fs::exists(dir / "third.calls"));

  plan.use_http_path = true;
  plan.helpers = {helper("path", "username=u\\npassword=p\\n")};
  ASSERT_TRUE(ask_credential_helpers(plan, url));
  EXPECT_EQ(read_file(dir / "path.input"), "protocol=https\nhost=example.com\npath=team/repo.git\n\n");
}

TEST_F(CredentialHelperTest, ValuesWithLineBreaksAreNeverWrittenToAHelper) {
  CredentialHelperPlan plan;
  plan.helpers = {helper("guard", "username=u\\npassword=p\\n")};
  for (const char* text : {"https://evil%0ahost=example.com/x", "https://u%0d@example.com/x", "https://u%00@example.com/x"}) {
    EXPECT_FALSE(ask_credential_helpers(plan, *parse_credential_url(text))) << text;
  }
  EXPECT_FALSE(fs::exists(dir / "guard.calls"));
}

TEST_F(CredentialHelperTest, AHelperThatSaysTooMuchOrTooLateIsIgnored) {
  CredentialHelperPlan plan;
  const auto noisy = dir / "noisy.sh";
  write_file(noisy, "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\necho\necho password=p\n");
  fs::permissions(noisy, fs::perms::owner_all);
  const auto slow = dir / "slow.sh";
  write_file(slow, "#!/bin/sh\nsleep 30\necho username=u\necho password=p\n");
  fs::permissions(slow, fs::perms::owner_all);
  plan.helpers = {noisy.string(), slow.string()};
  HelperLimits limits;
  limits.timeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(ask_credential_helpers(plan, *parse_credential_url("https://example.com/x"), limits));
}

// git http-backend behind Basic authentication, with a bare repository at /origin.git.
class GitHttpTest : public CredentialHelperTest {
 protected:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret-pw";

  void SetUp() override {
    init_repo(dir / "seed");
    write_file(dir / "seed/a.txt", "a\n");
    commit_all(dir / "seed", "first");
    git(dir.path(), {"clone", "-q", "--bare", (dir / "seed").string(), (dir / "root/origin.git").string()});
    server = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/python3", zov::testing::checkout_file("server/src/framework_services/git_provider/tests/git_http_server.py"), (dir / "root").string(), kUser, kPassword, (dir / "server.log").string()});
    port = server->read_line();
    ASSERT_FALSE(port.empty());
    base = "http://127.0.0.1:" + port + "/";
  }
  void TearDown() override { fs::remove(test_home() / ".gitconfig"); }

  void configure(const std::string& text) { write_file(test_home() / ".gitconfig", text); }

  GitResult<GitMutationResult> clone(const std::string& url, GitProgressSink& sink) {
    GitProviderRequest request;
    request.url = url;
    request.destination = (dir / ("clone-" + std::to_string(clones++))).string();
    return git_clone(request, sink);
  }

  std::unique_ptr<BackgroundProcess> server;
  std::string port;
  std::string base;
  int clones = 0;
};

TEST_F(GitHttpTest, WithoutAHelperNoCredentialMatches) {
  auto sink = GitProgressSink::silent();
  auto cloned = clone(base + "origin.git", sink);
  EXPECT_EQ(cloned.error(), GitServiceError::git(kNoCredentialMatched));
}

TEST_F(GitHttpTest, TheHelpersCredentialClonesAndPushes) {
  configure("[credential]\n\thelper = " + helper("good", std::string("username=") + kUser + "\\npassword=" + kPassword + "\\n") + "\n");
  std::vector<GitProgressEvent> events;
  auto sink = GitProgressSink::forwarding([&](const GitProgressEvent& event) {
    events.push_back(event);
    return true;
  });
  auto cloned = clone(base + "origin.git", sink);
  ASSERT_TRUE(cloned) << cloned.error().message();
  EXPECT_EQ(calls("good").size(), 1u);
  EXPECT_EQ(read_file(dir / "good.input"), "protocol=http\nhost=127.0.0.1:" + port + "\n\n");
  for (const auto& event : events) EXPECT_EQ(event.detail.find(kPassword), std::string::npos);

  const auto work = dir / "clone-0";
  write_file(work / "b.txt", "pushed over http\n");
  const auto local = commit_all(work, "http push");
  auto silent = GitProgressSink::silent();
  auto pushed = git_push(request_at(work), silent);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(rev_parse(dir / "root/origin.git", "main"), local);
}

TEST_F(GitHttpTest, AWrongPasswordFailsAfterOneCall) {
  configure("[credential]\n\thelper = " + helper("wrong", "username=alice\\npassword=not-the-password\\n") + "\n");
  auto sink = GitProgressSink::silent();
  auto cloned = clone(base + "origin.git", sink);
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().kind, GitErrorKind::Git);
  EXPECT_EQ(cloned.error().message().find("not-the-password"), std::string::npos);
  EXPECT_EQ(calls("wrong").size(), 1u);
  const auto log = read_file(dir / "server.log");
  EXPECT_EQ(std::ranges::count(split_lines(log), std::string("GET /origin.git/info/refs?service=git-upload-pack bad")), 1)
      << log;
}

TEST_F(GitHttpTest, ARewrittenUrlIsAskedForFirstThenTheRequestUrl) {
  configure("[url \"" + base + "\"]\n\tinsteadOf = http://alias.invalid/\n[credential \"http://alias.invalid\"]\n\thelper = " +
            helper("alias", std::string("username=") + kUser + "\\npassword=" + kPassword + "\\n") +
            "\n[credential]\n\thelper = " + helper("generic", "") + "\n");
  auto sink = GitProgressSink::silent();
  auto cloned = clone("http://alias.invalid/origin.git", sink);
  ASSERT_TRUE(cloned) << cloned.error().message();
  EXPECT_EQ(calls("generic").size(), 1u);  // the rewritten URL only: the alias helper answers first
  EXPECT_EQ(calls("alias").size(), 1u);
  EXPECT_EQ(read_file(dir / "alias.input"), "protocol=http\nhost=alias.invalid\n\n");
}

TEST_F(GitHttpTest, ALineBreakInTheRequestUrlNeverReachesAHelper) {
  configure("[url \"" + base + "\"]\n\tinsteadOf = http://x%0ahost=127.0.0.1/\n[credential]\n\thelper = " +
            helper("injected", "") + "\n");
  auto sink = GitProgressSink::silent();
  auto cloned = clone("http://x%0ahost=127.0.0.1/origin.git", sink);
  EXPECT_EQ(cloned.error(), GitServiceError::git(kNoCredentialMatched));
  EXPECT_EQ(calls("injected").size(), 1u);  // only for the rewritten URL
  EXPECT_EQ(read_file(dir / "injected.input"), "protocol=http\nhost=127.0.0.1:" + port + "\n\n");
}

TEST_F(GitHttpTest, APasswordInTheUrlStaysOutOfErrorsAndEvents) {
  const std::string inline_password = "inline-pw-7731";
  std::vector<GitProgressEvent> events;
  auto sink = GitProgressSink::forwarding([&](const GitProgressEvent& event) {
    events.push_back(event);
    return true;
  });
  auto cloned = clone("http://alice:" + inline_password + "@127.0.0.1:" + port + "/origin.git", sink);
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().message().find(inline_password), std::string::npos) << cloned.error().message();
  for (const auto& event : events) EXPECT_EQ(event.detail.find(inline_password), std::string::npos);
  auto missing = clone("http://alice:" + inline_password + "@127.0.0.1:" + port + "/missing.git", sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().find(inline_password), std::string::npos) << missing.error().message();
}

// sshd on a free port with the test's keys, and an ssh-agent.
class GitSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    fs::create_directories("/run/sshd", error);  // sshd's privilege separation directory
    if (!fs::is_directory("/run/sshd")) GTEST_SKIP() << "sshd needs /run/sshd";
    sh(dir.path(), "ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f allowed_key &&"
                   " ssh-keygen -q -t ed25519 -N '' -f stranger_key && cp allowed_key.pub authorized_keys");
    init_repo(dir / "seed");
    write_file(dir / "seed/a.txt", "a\n");
    commit_all(dir / "seed", "first");
    git(dir.path(), {"clone", "-q", "--bare", (dir / "seed").string(), (dir / "origin.git").string()});
    for (int attempt = 0; attempt < 5 && !sshd; ++attempt) {
      port = free_port();
      write_file(dir / "sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                                          (dir / "host_key").string() + "\nAuthorizedKeysFile " +
                                          (dir / "authorized_keys").string() +
                                          "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                          "StrictModes no\nPermitRootLogin prohibit-password\nPidFile none\n"
                                          "LogLevel VERBOSE\n");
      sshd = std::make_unique<BackgroundProcess>(
          std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()},
          (dir / "sshd.log").string());
      if (!wait_for_port(port, 5000)) sshd.reset();
    }
    if (!sshd) GTEST_SKIP() << "sshd does not start here: " << read_file(dir / "sshd.log");
    // libgit2 checks the host key against the user's known hosts when no callback decides.
    write_file(test_home() / ".ssh/known_hosts",
               "[127.0.0.1]:" + std::to_string(port) + " " + read_file(dir / "host_key.pub"));
    agent = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", (dir / "agent.sock").string()});
    ASSERT_TRUE(wait_for_file(dir / "agent.sock"));
    setenv("SSH_AUTH_SOCK", (dir / "agent.sock").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSH_AUTH_SOCK");
    fs::remove_all(test_home() / ".ssh");
  }

  void add_key(const std::string& name) { sh(dir.path(), "SSH_AUTH_SOCK=agent.sock ssh-add -q " + name); }

  static std::string user() { return getpwuid(getuid())->pw_name; }

  std::string url(const std::string& user) {
    return "ssh://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(port) + (dir / "origin.git").string();
  }

  GitResult<GitMutationResult> clone(const std::string& from) {
    GitProviderRequest request;
    request.url = from;
    request.destination = (dir / ("clone-" + std::to_string(clones++))).string();
    auto sink = GitProgressSink::silent();
    return git_clone(request, sink);
  }

  TempDir dir;
  int port = 0;
  int clones = 0;
  std::unique_ptr<BackgroundProcess> sshd;
  std::unique_ptr<BackgroundProcess> agent;
};

TEST_F(GitSshTest, AnAgentKeyForTheUrlsUserClones) {
  add_key("allowed_key");
  auto cloned = clone(url(user()));
  ASSERT_TRUE(cloned) << cloned.error().message() << read_file(dir / "sshd.log");
  EXPECT_EQ(rev_parse(dir / "clone-0", "HEAD"), rev_parse(dir / "origin.git", "main"));
}

TEST_F(GitSshTest, AnUnauthorisedKeyEndsInsteadOfAskingForever) {
  add_key("stranger_key");
  auto cloned = clone(url(user()));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().kind, GitErrorKind::Git);
}

TEST_F(GitSshTest, AnUnknownHostKeyIsRefused) {
  add_key("allowed_key");
  fs::remove(test_home() / ".ssh/known_hosts");
  auto cloned = clone(url(user()));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().kind, GitErrorKind::Git);
}

TEST_F(GitSshTest, WithoutAUserInTheUrlTheUserIsGit) {
  add_key("allowed_key");
  EXPECT_FALSE(clone(url("")));
  EXPECT_NE(read_file(dir / "sshd.log").find("user git"), std::string::npos) << read_file(dir / "sshd.log");
}

}  // namespace
}  // namespace zov::server::git
