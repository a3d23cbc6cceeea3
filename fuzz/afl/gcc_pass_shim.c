/* Loads AFL++'s GCC instrumentation pass into a compiler whose configuration text differs from
 * the one the pass was built against (Debian's afl++ package lags behind gcc-12 updates, and the
 * pass refuses any difference). The compiler's version is handed on with the pass's own
 * configuration text; version, date and phase must still match. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct plugin_gcc_version {
  const char* basever;
  const char* datestamp;
  const char* devphase;
  const char* revision;
  const char* configuration_arguments;
};
struct plugin_name_args;

int plugin_is_GPL_compatible;

#ifndef AFL_GCC_PASS
#define AFL_GCC_PASS "/usr/lib/afl/afl-gcc-pass.so"
#endif

/* The configuration text compiled into the pass: the string that starts with the configure
 * command. Kept for the compiler's lifetime. */
static const char* pass_configuration(void) {
  static const char marker[] = "../src/configure ";
  FILE* file = fopen(AFL_GCC_PASS, "rb");
  if (!file) return NULL;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char* bytes = malloc((size_t)size + 1);
  if (!bytes || fread(bytes, 1, (size_t)size, file) != (size_t)size) {
    fclose(file);
    free(bytes);
    return NULL;
  }
  fclose(file);
  bytes[size] = '\0';
  for (long i = 0; i + (long)sizeof marker <= size; ++i) {
    if (memcmp(bytes + i, marker, sizeof marker - 1) == 0) return bytes + i;
  }
  free(bytes);
  return NULL;
}

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
  void* pass = dlopen(AFL_GCC_PASS, RTLD_NOW | RTLD_GLOBAL);
  if (!pass) {
    fprintf(stderr, "gcc_pass_shim: %s\n", dlerror());
    return 1;
  }
  int (*init)(struct plugin_name_args*, struct plugin_gcc_version*) =
      (int (*)(struct plugin_name_args*, struct plugin_gcc_version*))dlsym(pass, "plugin_init");
  if (!init) {
    fprintf(stderr, "gcc_pass_shim: no plugin_init in %s\n", AFL_GCC_PASS);
    return 1;
  }
  struct plugin_gcc_version handed = *version;
  const char* configuration = pass_configuration();
  if (configuration) handed.configuration_arguments = configuration;
  return init(info, &handed);
}
