// One input through the URL parser. libFuzzer calls it through LLVMFuzzerTestOneInput
// (clang builds); url_test runs it over deterministic random inputs in every build.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zov/url/form.hpp"
#include "zov/url/url.hpp"

// What went wrong, or an empty string when the parser held up.
std::string check_url(std::string_view input) {
  (void)zov::url::parse_form_urlencoded(input);
  const auto url = zov::url::parse(input);
  if (!url) return {};
  const std::string href = url->to_string();
  const auto again = zov::url::parse(href);
  if (!again) return "its own href is refused: " + href + ": " + again.error();
  if (again->to_string() != href) return "its href is not stable: " + href + " -> " + again->to_string();
  return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = check_url({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
