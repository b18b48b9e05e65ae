// Asio's own functions (schedulers, sockets, errors, TLS), compiled once here for every program:
// the build defines BOOST_ASIO_SEPARATE_COMPILATION, so no other file compiles them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
