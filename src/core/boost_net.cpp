// Asio and Beast are built with their separate-compilation switches (see the
// top-level CMakeLists): their headers then declare the library's own,
// non-template functions, and this file is the one place that compiles them,
// instead of every source file that includes Asio or Beast. Every program
// links the core library, so each gets these definitions from here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
