#include "io_context.hpp"

namespace lumenport {

namespace {
constinit IoContext context;
}

IoContext& io_context() { return context; }

}  // namespace lumenport
