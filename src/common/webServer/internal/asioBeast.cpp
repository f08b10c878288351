// Asio and Beast compiled once for the whole tree (the rest of the code
// includes only their headers, with *_SEPARATE_COMPILATION defined).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
