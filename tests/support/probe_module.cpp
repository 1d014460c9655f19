// A loadable module for the platform layer's module test: its entry answers argc + 40 when its
// first argument is "probe", else -1.
#include <cstring>

#if defined(_WIN32)
#define PROBE_EXPORT __declspec(dllexport)
#else
#define PROBE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" PROBE_EXPORT int corvane_probe_main(int argc, char** argv) {
  return argc > 1 && std::strcmp(argv[1], "probe") == 0 ? argc + 40 : -1;
}
