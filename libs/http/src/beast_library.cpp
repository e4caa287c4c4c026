// Beast's and Asio's TLS functions, compiled once for every program (BOOST_BEAST_SEPARATE_COMPILATION,
// BOOST_ASIO_SEPARATE_COMPILATION).
#include "zov/async/asio.hpp"

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
