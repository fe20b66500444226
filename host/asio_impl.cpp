// Asio's implementation, compiled once for the whole program.
#include <asio/impl/src.hpp>
