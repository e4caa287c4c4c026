// Asio's own functions, compiled once for every program (BOOST_ASIO_SEPARATE_COMPILATION).
#include "zov/async/asio.hpp"

#include <boost/asio/impl/src.hpp>
