// The one unit that compiles Asio's own definitions (its TLS layer's are in asio_ssl.cpp).
#include <boost/asio/impl/src.hpp>
