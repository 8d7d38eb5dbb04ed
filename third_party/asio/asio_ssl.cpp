// The one unit that compiles the definitions of Asio's TLS layer.
#include <boost/asio/ssl/impl/src.hpp>
