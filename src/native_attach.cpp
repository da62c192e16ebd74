// The native shared object has no DllMain: the loader runs this constructor
// where Windows would call DllMain with DLL_PROCESS_ATTACH, and the destructor
// where it would call it with DLL_PROCESS_DETACH. The destructor runs at exit
// (the object is never unloaded), while the library's threads still run.
#include "exports.hpp"

namespace {
__attribute__((constructor)) void attach_to_process() { lumenport::on_process_attach(); }
__attribute__((destructor)) void detach_from_process() { lumenport::on_process_detach(false); }
}  // namespace
