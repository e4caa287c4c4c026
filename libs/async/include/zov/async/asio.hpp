#pragma once
// The one way into Asio: Boost 1.74's headers need <utility> first under g++ 12.
#include <utility>

#include <boost/asio.hpp>

namespace zov {
namespace asio = boost::asio;
}
