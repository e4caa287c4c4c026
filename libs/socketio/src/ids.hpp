#pragma once
// Identifiers and query strings shared by the server and the client.

#include <map>
#include <string>
#include <string_view>

namespace zov::socketio::detail {

// 20 URL-safe characters from 15 random bytes, like the ids socket.io hands out.
std::string random_id();

// "a=1&b=x%20y" as a map, percent-decoded, '+' as a space; the first of a repeated name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// Percent-encodes everything except unreserved characters.
std::string encode_query_component(std::string_view text);

}  // namespace zov::socketio::detail
