// The native shared object has no DllMain: the loader runs this constructor
// where Windows would call DllMain with DLL_PROCESS_ATTACH.
#include "exports.hpp"

namespace {
__attribute__((constructor)) void attach_to_process() { lumenport::on_process_attach(); }
}  // namespace
