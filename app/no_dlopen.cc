// Linked into a fully static hook_chain only (-Wl,--wrap=dlopen): SQLite's
// Unix layer refers to dlopen for loadable extensions, which the suite never
// loads, and a static glibc's dlopen would need the very same glibc's shared
// libraries at run time (the linker warns of it). Every such call fails.
extern "C" void* __wrap_dlopen(const char*, int) {
  return nullptr;
}
