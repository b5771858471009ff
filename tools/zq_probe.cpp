// Loads the plug-in the way a host does and prints which entry points it found.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "./libzq_m4r.so";
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  std::printf("loaded %s\n", path);
  const char* names[] = {"createRuntimeAgent", "freeRuntimeAgent", "getSupportedDeviceTypes",
                         "getNumberOfSupportedDeviceTypes", "getDeviceStatus", "freeDeviceStatus"};
  for (const char* name : names)
    std::printf("  %-32s %s\n", name, dlsym(lib, name) ? "found" : "missing");
  dlclose(lib);
  return 0;
}
