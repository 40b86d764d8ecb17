// Boost.JSON's compiled part (error texts and number reading), built into this
// library once: Debian ships the library as headers only.
#include <boost/json/src.hpp>
