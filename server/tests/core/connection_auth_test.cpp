/*
 * Checks who gets past the connection token layer, what the layer answers to the rest, and where
 * the token comes from. Most tests build a layer with connection_auth_layer and push one request
 * through it by way of a helper that records both the answer and the request the handler saw. A
 * token in the address is traded for a cookie by a redirect, while a cookie or bearer header lets
 * the request through with that credential taken off. App workers use tokens derived from a secret
 * and are admitted on one path only. The last test loads the settings from environment variables
 * and a token file in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/connection_auth.hpp"
#include "scoped_env.hpp"
#include "velmor/api_token.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

// Has the same length as the tokens the server makes for itself.
const std::string kToken(64, 'a');
const std::string kSecret = "run-secret";
// Paths on which a cookie of the same name may be lying; the redirect expires it on each of them.
const std::vector<std::string> kServed = {"/api", "/app", "/socket.io"};
// The address shown to a browser that arrives without a token, whatever page it asked for.
const std::string kOpenAddress = "http://127.0.0.1:8089/app/code_zov";

// The port is part of the cookie name because browsers do not keep cookies of one host apart by
// port; two servers on one machine would otherwise overwrite each other's.
std::shared_ptr<const ConnectionAuth> token_auth() {
  return std::make_shared<const ConnectionAuth>(ConnectionAuth{AuthMode::token, kToken, "zov-token-8089"});
}

struct Passed {
  http::Response response;
  std::optional<http::Request> reached;  // what the handler behind the layer saw
};

// Runs one request through the layer to the end and returns both sides of it. The reached member
// stays empty when the layer answered by itself.
Passed through(const http::Layer& layer, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  // The target keeps its full text, while path and query are split at the first question mark,
  // which belongs to neither. For "/?token=x" the path is "/" and the query is "token=x".
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
  Passed out;
  // Captures a local by reference, which holds because io.run() below returns only after the
  // spawned coroutine has finished.
  const http::Handler next = [&out](http::Request seen) -> asio::awaitable<http::Response> {
    out.reached = std::move(seen);
    co_return http::Response::empty(200);
  };
  asio::io_context io;
  asio::co_spawn(io, layer(std::move(request), next), [&](std::exception_ptr, http::Response r) { out.response = r; });
  io.run();
  return out;
}

struct LayerCase {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // A redirect is 302 and a refusal is 401.
  unsigned status;  // 200: reached the handler
  // Compared only for redirects, and empty in the other rows.
  std::string location;
};

TEST(ConnectionAuth, WhoPasses) {
  const std::string worker = app_worker_token(kSecret, "code_zov");
  const std::string bearer = "Bearer " + kToken;
  const std::string cookie = "zov-token-8089=" + kToken;
  // Stands for the rule an app supplies for its own agent. Origin and path must both match, and
  // the table shows that only a preflight profits from it: the POST that follows still needs a
  // credential.
  const auto exempt = [](std::string_view origin, std::string_view path) {
    return origin == "http://127.0.0.1:12359" && path.starts_with("/api/app/code_zov/agent/");
  };
  // Health and the server proof are open to GET only. Of several cookies with the right name, one
  // good value is enough, in whichever position or header field it stands. Tokens in the address
  // are stricter: one wrong value refuses the request even beside a good one or a good cookie.
  // They work for GET alone, and the redirect removes just the token, so "?a=1&token=...&b=2"
  // becomes "?a=1&b=2". Repeated leading slashes shrink to one, since a browser would read
  // "//evil.example" as another host. A worker token counts only below /zez_ws/socket.io.
  const std::vector<LayerCase> cases = {
      {"nothing", "GET", "/api/apps", {}, 401, ""},
      {"health answers anyone", "GET", "/api/health", {}, 200, ""},
      {"but only a read of it", "POST", "/api/health", {}, 401, ""},
      {"so does the server's proof", "GET", "/api/server-proof?nonce=" + std::string(64, 'a'), {}, 200, ""},
      {"a read of it only", "POST", "/api/server-proof", {}, 401, ""},
      {"runtime debug has its own token", "POST", "/api/runtime-debug/eval", {}, 200, ""},
      {"bearer", "POST", "/api/apps/x/start", {{"Authorization", bearer}}, 200, ""},
      {"cookie among others", "GET", "/", {{"Cookie", "a=1; " + cookie + "; b=2"}}, 200, ""},
      // Another page of the host put one of the name on a longer path, which the browser sends first.
      {"cookie after a tossed one", "GET", "/api/apps", {{"Cookie", "zov-token-8089=x; " + cookie}}, 200, ""},
      {"cookie in a later field", "GET", "/api/apps", {{"Cookie", "zov-token-8089=x"}, {"Cookie", cookie}}, 200, ""},
      {"only tossed ones", "GET", "/api/apps", {{"Cookie", "zov-token-8089=x; zov-token-8089="}}, 401, ""},
      {"another port's cookie", "GET", "/", {{"Cookie", "zov-token-8090=" + kToken}}, 401, ""},
      {"wrong bearer", "GET", "/", {{"Authorization", "Bearer " + std::string(64, 'b')}}, 401, ""},
      {"lower-case scheme", "GET", "/", {{"Authorization", "bearer " + kToken}}, 401, ""},
      {"the hub's key header is not the server's", "GET", "/", {{"x-framework-key", kToken}}, 401, ""},
      {"token in the address", "GET", "/app/code_zov?a=1&token=" + kToken + "&b=2", {}, 302, "/app/code_zov?a=1&b=2"},
      {"token alone", "GET", "/?token=" + kToken, {}, 302, "/"},
      {"a path that reads as a host", "GET", "///evil.example/x?token=" + kToken, {}, 302, "/evil.example/x"},
      {"wrong token in the address", "GET", "/?token=" + std::string(64, 'b'), {{"Cookie", cookie}}, 401, ""},
      {"two tokens, one wrong", "GET", "/?token=" + kToken + "&token=x", {}, 401, ""},
      {"not a token parameter", "GET", "/?tokens=1", {{"Cookie", cookie}}, 200, ""},
      {"the address token only navigates", "POST", "/api/apps/x/start?token=" + kToken, {}, 401, ""},
      {"a worker on the hub's path", "GET", "/zez_ws/socket.io/?EIO=4", {{"Authorization", "Bearer " + worker}}, 200,
       ""},
      {"a worker anywhere else", "GET", "/api/framework_shells", {{"Authorization", "Bearer " + worker}}, 401, ""},
      {"a forged worker token", "GET", "/zez_ws/socket.io/",
       {{"Authorization", "Bearer " + velmor::compute_scoped_token("other", "app-worker:code_zov")}}, 401, ""},
      {"another scope", "GET", "/zez_ws/socket.io/",
       {{"Authorization", "Bearer " + velmor::compute_scoped_token(kSecret, "other:code_zov")}}, 401, ""},
      {"an agent's preflight", "OPTIONS", "/api/app/code_zov/agent/x",
       {{"Origin", "http://127.0.0.1:12359"}, {"Access-Control-Request-Method", "POST"}}, 200, ""},
      {"a preflight elsewhere", "OPTIONS", "/api/apps",
       {{"Origin", "http://127.0.0.1:12359"}, {"Access-Control-Request-Method", "POST"}}, 401, ""},
      {"an agent's request itself", "POST", "/api/app/code_zov/agent/x", {{"Origin", "http://127.0.0.1:12359"}}, 401,
       ""},
  };
  const auto layer = connection_auth_layer(token_auth(), kSecret, exempt, kServed, kOpenAddress);
  for (const auto& c : cases) {
    auto passed = through(layer, c.method, c.target, c.headers);
    EXPECT_EQ(passed.response.status, c.status) << c.name;
    // Checks the handler as well as the status, since a refusal or redirect that still ran the
    // handler would already have had its effect.
    EXPECT_EQ(passed.reached.has_value(), c.status == 200) << c.name;
    if (c.status == 302) {
      EXPECT_EQ(passed.response.headers.get("location"), c.location) << c.name;
      const auto set = passed.response.headers.get_all("set-cookie");
      ASSERT_FALSE(set.empty()) << c.name;
      // The lasting cookie is the last Set-Cookie field, after those that expire old ones. Max-Age
      // is in seconds, so 34560000 / 86400 gives 400 days.
      EXPECT_EQ(set.back(), cookie + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=34560000") << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(passed.response.headers.get("www-authenticate"), "Bearer") << c.name;
      // A refused request must not leave the browser with a cookie, not even when its address held
      // a wrong token.
      EXPECT_FALSE(passed.response.headers.get("set-cookie")) << c.name;
    }
  }
}

TEST(ConnectionAuth, TheAddressTokenExpiresTheNameOnTheServedPathsAndTheAddresssFolders) {
  const auto layer = connection_auth_layer(token_auth(), kSecret, {}, kServed, kOpenAddress);
  // The expired paths are the served ones together with every folder of the address, sorted and
  // without repeats. "/app/code_zov" adds only itself, because "/app" is already there, and
  // "/static/a/" adds "/static" and "/static/a". In the last row the semicolon would end the Path
  // attribute and begin a Domain one.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/?token=" + kToken, {"/api", "/app", "/socket.io"}},
      {"/app/code_zov?token=" + kToken, {"/api", "/app", "/app/code_zov", "/socket.io"}},
      {"/static/a/?token=" + kToken, {"/api", "/app", "/socket.io", "/static", "/static/a"}},
      // A folder that cannot stand in a Set-Cookie as it is gets none.
      {"/x;Domain=evil/y?token=" + kToken, {"/api", "/app", "/socket.io"}},
  };
  for (const auto& [target, paths] : cases) {
    // The old cookie holds a wrong value, yet the good token in the address still decides.
    auto passed = through(layer, "GET", target, {{"Cookie", "zov-token-8089=x"}});
    ASSERT_EQ(passed.response.status, 302u) << target;
    std::vector<std::string> expected;
    // Browsers tell cookies apart by name, domain and path, so one on a longer path survives a new
    // cookie on "/" and needs a field of its own with Max-Age=0.
    for (const auto& path : paths) expected.push_back("zov-token-8089=; Path=" + path + "; Max-Age=0");
    expected.push_back("zov-token-8089=" + kToken + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=34560000");
    const auto set = passed.response.headers.get_all("set-cookie");
    // The whole list is compared, so the order counts too.
    EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), expected) << target;
  }
}

TEST(ConnectionAuth, TheAdmittedCredentialsGoNoFurther) {
  const auto layer = connection_auth_layer(token_auth(), kSecret, {}, kServed, kOpenAddress);
  auto by_cookie = through(layer, "GET", "/api/app/x/", {{"Cookie", "a=1; zov-token-8089=" + kToken + "; b=2"},
                                                         {"Authorization", "Basic dXNlcg=="}});
  ASSERT_TRUE(by_cookie.reached);
  // Only the pair with the token is cut out; its neighbours stay in one field, joined by a single
  // separator.
  EXPECT_EQ(by_cookie.reached->headers.get_all("cookie"), std::vector<std::string_view>{"a=1; b=2"});
  EXPECT_EQ(by_cookie.reached->headers.get("authorization"), "Basic dXNlcg==");  // the app's own

  // The bearer header admits this request, but the stale cookie of the same name is removed with
  // it. A Cookie field left without pairs disappears and is not passed on empty.
  auto by_bearer = through(layer, "GET", "/", {{"Authorization", "Bearer " + kToken}, {"Cookie", "zov-token-8089=x"}});
  ASSERT_TRUE(by_bearer.reached);
  EXPECT_FALSE(by_bearer.reached->headers.get("authorization"));
  EXPECT_FALSE(by_bearer.reached->headers.get("cookie"));
}

TEST(ConnectionAuth, WorkbenchCredentialsComeOffWhatGoesElsewhere) {
  const ConnectionAuth auth{AuthMode::token, kToken, "zov-token-8089"};
  http::Headers headers;
  // The cookie of another port goes as well, since it belongs to another server of the same kind
  // and not to the app.
  headers.add("Cookie", "app=1; zov-token-8089=" + kToken + "; zov-token-9000=y");
  headers.add("Authorization", "Bearer " + kToken);
  // Of the two Authorization fields only the one that holds this server's token is removed, so the
  // match is on the value and not just on the field name.
  headers.add("authorization", "Bearer the-app's-own");
  headers.add("X-Other", "kept");
  remove_workbench_credentials(auth, headers);
  EXPECT_EQ(headers.get_all("cookie"), std::vector<std::string_view>{"app=1"});
  EXPECT_EQ(headers.get_all("authorization"), std::vector<std::string_view>{"Bearer the-app's-own"});
  EXPECT_EQ(headers.get("x-other"), "kept");

  // With authentication off the token is empty, and "Bearer " followed by nothing must not be
  // taken for a match with it. Cookies are still removed by name, whatever they hold.
  const ConnectionAuth off{AuthMode::none, "", "zov-token-8089"};
  http::Headers bare;
  bare.add("Authorization", "Bearer ");
  bare.add("Cookie", "zov-token-8089=z");
  remove_workbench_credentials(off, bare);
  EXPECT_EQ(bare.get("authorization"), "Bearer ");
  EXPECT_FALSE(bare.get("cookie"));
}

// Sec-Fetch-Mode decides when it is present, and Accept is asked only when it is not. A person
// opening a page gets HTML with instructions, while a call from a script gets JSON it can parse.
TEST(ConnectionAuth, NavigationsGetAPageAndCallsJson) {
  const auto layer = connection_auth_layer(token_auth(), kSecret, {}, kServed, kOpenAddress);
  auto page = through(layer, "GET", "/", {{"Sec-Fetch-Mode", "navigate"}});
  EXPECT_EQ(page.response.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.response.body.find("printed on its standard output"), std::string::npos);
  // The address as the server prints it, whatever page was asked for.
  EXPECT_NE(page.response.body.find("<code>http://127.0.0.1:8089/app/code_zov?token=&hellip;</code>"),
            std::string::npos);
  // The page shows the real address, so the general form with a placeholder for the port must not
  // appear.
  EXPECT_EQ(page.response.body.find(":&lt;port&gt;/?token="), std::string::npos);
  // The address is written into HTML, so its angle brackets, ampersand and quote have to come out
  // as entities.
  auto odd = through(connection_auth_layer(token_auth(), kSecret, {}, kServed, "http://127.0.0.1:8089/a<b>&\"c"), "GET", "/x",
                     {{"Sec-Fetch-Mode", "navigate"}});
  EXPECT_NE(odd.response.body.find("<code>http://127.0.0.1:8089/a&lt;b&gt;&amp;&quot;c?token=&hellip;</code>"),
            std::string::npos);
  auto by_accept = through(layer, "GET", "/app/code_zov", {{"Accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(by_accept.response.headers.get("content-type"), "text/html; charset=utf-8");
  // Accept alone would ask for a page here, but the cors mode marks a script call and wins.
  auto fetched = through(layer, "GET", "/api/apps", {{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}});
  EXPECT_EQ(fetched.response.headers.get("content-type"), "application/json");
  EXPECT_EQ(fetched.response.body,
            R"({"error":"This server needs its connection token: open the URL zov-server printed, or send )"
            R"(Authorization: Bearer <token>","ok":false})");
}

TEST(ConnectionAuth, OffLetsEverythingThrough) {
  const auto off = std::make_shared<const ConnectionAuth>(ConnectionAuth{AuthMode::none, "", "zov-token-8089"});
  EXPECT_TRUE(through(connection_auth_layer(off, kSecret, {}, kServed, kOpenAddress), "POST", "/api/apps/x/start", {}).reached);
  // An empty request, with no headers at all, still counts as holding the token when
  // authentication is off.
  http::Request request;
  EXPECT_TRUE(has_connection_token(*off, request));
  // No token parameter is added, so the address is just the base and the path joined.
  EXPECT_EQ(browser_url(*off, "http://127.0.0.1:8089", "/"), "http://127.0.0.1:8089/");
  EXPECT_EQ(browser_url(*off, "http://127.0.0.1:8089", "/app/code_zov"), "http://127.0.0.1:8089/app/code_zov");
}

TEST(ConnectionAuth, WorkerTokensAreDerivedPerApp) {
  // The token follows from the secret and the app name alone, so nothing has to be stored, and a
  // change of either gives another token.
  const std::string token = app_worker_token(kSecret, "code_zov");
  EXPECT_EQ(token, app_worker_token(kSecret, "code_zov"));  // the same after a restart
  EXPECT_NE(token, app_worker_token(kSecret, "other"));
  EXPECT_NE(token, app_worker_token("another run", "code_zov"));
  EXPECT_TRUE(is_app_worker_token(kSecret, token));
  EXPECT_FALSE(is_app_worker_token("another run", token));
  // An app receives this token, so the secret must not be readable in it.
  EXPECT_EQ(token.find(kSecret), std::string::npos);
  // The API token comes from the same secret but must differ, or a worker could use its own token
  // in place of it.
  EXPECT_NE(token, velmor::compute_api_token(kSecret));
}

// Gives the permission bits without the file type. The struct starts zeroed, so a path that cannot
// be read gives 0 and fails the comparisons below.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ConnectionAuth, LoadedFromTheEnvironmentOrTheRuntimeDirectory) {
  // The process id keeps parallel runs apart. The extra "run" level means two folders have to be
  // created, so the mode of each can be checked.
  const fs::path runtime = fs::temp_directory_path() / ("zov-auth-" + std::to_string(::getpid())) / "run";
  fs::remove_all(runtime.parent_path());
  const std::vector<std::string> cleared = {"ZOV_", "XDG_RUNTIME_DIR"};
  {
    // Each environment lives in a block of its own, so that one is gone before the next is set up.
    testing::ScopedEnv env(cleared, {{"ZOV_RUNTIME_HOME", runtime.string()}});
    // The folder does not exist yet, so this call creates it along with the token file.
    auto made = load_connection_auth(8089);
    ASSERT_TRUE(made) << made.error().report();
    EXPECT_EQ(made->mode, AuthMode::token);
    EXPECT_EQ(made->cookie_name, "zov-token-8089");
    EXPECT_EQ(made->token.size(), 64u);
    EXPECT_EQ(mode_of(runtime / "server-token"), 0600u);
    EXPECT_EQ(mode_of(runtime), 0700u);
    EXPECT_EQ(mode_of(runtime.parent_path()), 0700u);  // every folder it made
    // Another port reads the same file and gets the same token; only the cookie name depends on
    // the port.
    auto again = load_connection_auth(9000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, made->token);  // kept across restarts
    EXPECT_EQ(browser_url(*made, "http://127.0.0.1:8089", "/"), "http://127.0.0.1:8089/?token=" + made->token);
    EXPECT_EQ(browser_url(*made, "http://127.0.0.1:8089", "/app/code_zov"),
              "http://127.0.0.1:8089/app/code_zov?token=" + made->token);
  }
  {
    // The token file from the block above is still there, so this shows that the variable comes
    // before it. A given token need not have 64 characters.
    testing::ScopedEnv env(cleared, {{"ZOV_RUNTIME_HOME", runtime.string()}, {"ZOV_SERVER_TOKEN", "given-Token_1"}});
    auto given = load_connection_auth(8089);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->token, "given-Token_1");
  }
  struct Refused {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Each folder breaks one rule only. The spoiled file has the right mode but holds two words, the
  // exposed one holds a well-formed token but others can read it, and the shared folder can be
  // written by its group.
  const fs::path spoiled = runtime.parent_path() / "spoiled";
  const fs::path exposed = runtime.parent_path() / "exposed";
  const fs::path shared = runtime.parent_path() / "shared";
  for (const auto& dir : {spoiled, exposed, shared}) fs::create_directories(dir);
  std::ofstream(spoiled / "server-token") << "two words\n";
  std::ofstream(exposed / "server-token") << std::string(64, 'c') << "\n";
  ::chmod((spoiled / "server-token").c_str(), 0600);
  ::chmod((exposed / "server-token").c_str(), 0644);
  ::chmod(shared.c_str(), 0775);
  // An unusable token file is refused and not replaced, so a token already in use is never changed
  // silently; the message tells the user to remove the file.
  const std::vector<Refused> refusals = {
      {{{"ZOV_SERVER_AUTH", "sometimes"}}, "ZOV_SERVER_AUTH must be \"token\" or \"none\""},
      {{{"ZOV_SERVER_TOKEN", "a;b"}},
       "ZOV_SERVER_TOKEN must be printable ASCII without blanks, quotes, commas, semicolons or backslashes"},
      {{{"ZOV_RUNTIME_HOME", shared.string()}}, "the connection token requires a runtime directory of the user's own"},
      {{{"ZOV_RUNTIME_HOME", spoiled.string()}},
       "the connection token file " + (spoiled / "server-token").string() +
           " holds no usable token; remove it to make a new one"},
      {{{"ZOV_RUNTIME_HOME", exposed.string()}},
       "the connection token file " + (exposed / "server-token").string() +
           " is not this user's alone; remove it to make a new one"},
  };
  for (const auto& c : refusals) {
    auto env_values = c.env;
    // Rows that do not name a runtime folder get the good one from above, so the variable under
    // test is the only reason to fail.
    env_values.try_emplace("ZOV_RUNTIME_HOME", runtime.string());
    testing::ScopedEnv env(cleared, env_values);
    auto refused = load_connection_auth(8089);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  {
    // The mode is trimmed and compared without regard to case.
    testing::ScopedEnv env(cleared, {{"ZOV_RUNTIME_HOME", runtime.string()}, {"ZOV_SERVER_AUTH", " None "}});
    auto off = load_connection_auth(8089);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->mode, AuthMode::none);
  }
  // Removes the parent, which holds the runtime folder and the three prepared ones.
  fs::remove_all(runtime.parent_path());
}

}  // namespace
}  // namespace zov::server
