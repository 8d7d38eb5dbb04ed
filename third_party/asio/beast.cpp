// The one unit that compiles Beast's own definitions.
#include <boost/beast/src.hpp>
