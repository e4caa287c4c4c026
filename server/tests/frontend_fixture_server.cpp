// Serves the front-end and editor-asset routes over a registry filled from a JSON file, so tests can
// reach the app pages that need registered and running apps. Prints "listening <port>", then serves
// until SIGTERM or SIGINT.
//   zov-frontend-fixture <project_root> <apps.json>
// apps.json: [{"id", "aliases", "dir", "asset_key", "manifest", "running"}]

#include <cstdio>
#include <iostream>

#include "android_assets.hpp"
#include "frontend_assets.hpp"
#include "server_state.hpp"
#include "zov/async/event.hpp"
#include "zov/async/runtime.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/json_text.hpp"
#include "zov/http/server.hpp"

using namespace zov;
using namespace zov::server;

namespace {

// Fills the registry and the running table in one pass. A missing id or dir, or a member of the
// wrong type, makes the JSON library throw; the catch below turns that into an error, so one bad
// entry discards all the apps.
Result<std::pair<AppRegistry, RunningAppTable>> load_apps(const std::filesystem::path& file) {
  auto text = read_file(file, 1 << 20);
  if (!text) return fail(text.error());
  auto apps = json_text::parse(*text);
  // Text that does not parse and a top level that is not an array give the same error.
  if (!apps || !apps->is_array()) return fail("apps file must hold a JSON array");
  AppRegistry registry;
  RunningAppTable running;
  try {
    for (const auto& app : *apps) {
      AppRecord record;
      record.id = app.at("id").get<std::string>();
      record.aliases = app.value("aliases", std::vector<std::string>{});
      record.dir = app.at("dir").get<std::string>();
      record.manifest = app.value("manifest", Json::object());
      // The position this record will have once it is pushed below. The lookup maps hold
      // positions, not pointers, so growth of the vector does not disturb them. With a repeated id
      // the later entry wins the lookup, and both records stay.
      const std::size_t index = registry.apps.size();
      registry.by_id[record.id] = index;
      for (const auto& alias : record.aliases) registry.by_alias[alias] = index;
      if (app.contains("asset_key")) registry.by_asset_key[app.at("asset_key").get<std::string>()] = index;
      if (app.value("running", false)) running[record.id] = RunningApp{.app_id = record.id, .source = "fixture"};
      // Comes last because the move empties the record, whose id and aliases are read above.
      registry.apps.push_back(std::move(record));
    }
  } catch (const Json::exception& e) {
    return fail(std::string("bad app entry: ") + e.what());
  }
  return std::pair{std::move(registry), std::move(running)};
}

asio::awaitable<Result<void>> serve_fixture(SharedState state) {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port. The acceptor already listens when it is
  // constructed, so a client may connect as soon as it has read the port printed below.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  http::Router router;
  router.merge(frontend_routes(state)).merge(editor_asset_routes(state));
  auto handler = std::move(router).finish();
  if (!handler) co_return fail(handler.error());

  async::Event stop;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  // Registered before the port is printed, so a test that sends a signal right after reading that
  // line still gets an orderly stop.
  signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set(); });
  // The flush of std::endl matters: into a pipe, standard output is buffered, and a waiting test
  // would not see the line.
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  co_return co_await http::serve(acceptor, std::move(*handler), stop);
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2; a failed load or serve exits with 1.
  if (argc != 3) {
    std::cerr << "usage: zov-frontend-fixture <project_root> <apps.json>\n";
    return 2;
  }
  auto apps = load_apps(argv[2]);
  if (!apps) {
    std::cerr << apps.error().report() << "\n";
    return 1;
  }
  auto config = std::make_shared<ServerConfig>();
  config->project_root = argv[1];
  auto state = std::make_shared<ServerState>();
  state->config = config;
  state->registry->replace(std::move(apps->first));
  state->running_apps->replace(std::move(apps->second));

  async::Runtime runtime(2);
  auto served = runtime.block_on(serve_fixture(state));
  if (!served) {
    std::cerr << served.error().report() << "\n";
    return 1;
  }
  return 0;
}
