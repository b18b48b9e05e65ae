// Beast's own functions (HTTP parser, WebSocket framing, errors), compiled once here for every
// program: the build defines BOOST_BEAST_SEPARATE_COMPILATION, so no other file compiles them.
#include <boost/beast/src.hpp>
