/*
 * Checks, table by table, how a development server's redirect locations and cookies are rewritten
 * to stay under one preview's path, and how a preview's origin is built from the request's host
 * and the port held for it.
 */
#include "frontend/preview_origin.hpp"

#include <gtest/gtest.h>

namespace zov::server {
namespace {

// Goes into the calls and, through kInside, into the expected strings. It must stay above kInside,
// since objects at namespace scope in one file are initialised in the order of their definitions.
const std::string kTicket(64, 'a');
const std::string kInside = "/preview/" + kTicket;

TEST(PreviewOrigin, LocationsOfTheDevelopmentServerStayInsideThePreview) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/done?name=sam", kInside + "/done?name=sam"},
      {"/", kInside + "/"},
      {"http://127.0.0.1:5173/login#top", kInside + "/login#top"},
      {"http://localhost:5173/", kInside + "/"},
      {"http://127.0.0.1:5174/other", "http://127.0.0.1:5174/other"},  // another port is another server
      {"https://example.com/", "https://example.com/"},
      {"//example.com/x", "//example.com/x"},
      {"relative/path", "relative/path"},
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(preview_location(location, 5173, kTicket), expected) << location;
}

TEST(PreviewOrigin, CookiesOfTheDevelopmentServerAreKeptUnderThePreview) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sid=1; Path=/; HttpOnly", "sid=1; Path=" + kInside + "/; HttpOnly"},
      {"sid=1; path=/api; SameSite=Lax", "sid=1; Path=" + kInside + "/api; SameSite=Lax"},
      {"sid=1; Domain=localhost; Path=/", "sid=1; Path=" + kInside + "/"},
      // Without a Path: the preview's own address, never the folder a browser would take from the
      // address answered ("/preview" for the address without its slash).
      {"sid=1", "sid=1; Path=" + kInside + "/"},
      {"sid=1; HttpOnly; SameSite=Lax", "sid=1; HttpOnly; SameSite=Lax; Path=" + kInside + "/"},
      {"sid=1; Path=odd", "sid=1; Path=" + kInside + "/"},
      {"sid=1; Path=", "sid=1; Path=" + kInside + "/"},
      {"a=b=c; Max-Age=10", "a=b=c; Max-Age=10; Path=" + kInside + "/"},
  };
  // A Path starting with a slash gets the preview's path in front; one that is empty or has no
  // slash becomes the preview's root. Domain is dropped, and the remaining attributes keep their
  // order.
  for (const auto& [cookie, expected] : cases) EXPECT_EQ(preview_set_cookie(cookie, kTicket), expected) << cookie;
}

TEST(PreviewOrigin, TheOriginIsTheRequestsHostOnThePreviewPort) {
  const auto held = [](std::uint16_t port) { return PreviewListeners::Port{port, std::nullopt}; };
  EXPECT_EQ(preview_origin_for("127.0.0.1:8089", held(8090)), "http://127.0.0.1:8090");
  EXPECT_EQ(preview_origin_for("localhost", held(8090)), "http://localhost:8090");
  EXPECT_EQ(preview_origin_for("[::1]:8089", held(41000)), "http://[::1]:41000");
  // The bracket is never closed, so no host can be read and there is no origin.
  EXPECT_EQ(preview_origin_for("[::1:8089", held(8090)), std::nullopt);
  // A port not held on both loopback families is given at the address that holds it, never as localhost.
  const PreviewListeners::Port v4_only{8090, "127.0.0.1"};
  EXPECT_EQ(preview_origin_for("localhost:8089", v4_only), "http://127.0.0.1:8090");
  // The host is recognised as localhost whatever its letter case and with a trailing dot.
  EXPECT_EQ(preview_origin_for("LocalHost.:8089", v4_only), "http://127.0.0.1:8090");
  EXPECT_EQ(preview_origin_for("127.0.0.1:8089", v4_only), "http://127.0.0.1:8090");
  // The replacement address stands in for localhost alone; another host name is kept.
  EXPECT_EQ(preview_origin_for("workbench.example:8089", v4_only), "http://workbench.example:8090");
}

}  // namespace
}  // namespace zov::server
