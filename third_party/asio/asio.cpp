// The one unit that compiles Asio's own definitions, its TLS layer's included.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
