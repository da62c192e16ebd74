#include "io_context.hpp"

namespace lumenport {

constinit IoContext the_io_context;

}  // namespace lumenport
