#pragma once
// The credentials a request carries: a bearer token and cookies.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/http/message.hpp"

namespace zov::http {

// The token of "Authorization: Bearer <token>" when the field is visible ASCII; nullopt otherwise.
std::optional<std::string_view> bearer_token(const Headers& headers);

// The values of every cookie called `name` in the Cookie fields (HTTP/2 may send several), in the
// order sent: a browser sends one per path and domain it holds.
std::vector<std::string_view> cookie_values(const Headers& headers, std::string_view name);

// The cookies called `name` taken out of the Cookie fields that hold them (a field left empty goes);
// nothing else changes.
void remove_cookie(Headers& headers, std::string_view name);
// The same for every cookie whose name `removed` takes.
void remove_cookies(Headers& headers, const std::function<bool(std::string_view name)>& removed);

}  // namespace zov::http
