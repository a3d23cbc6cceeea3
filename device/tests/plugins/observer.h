/* Lets a test watch the lifetime events of a test plug-in ("device deleted", "manager deleted",
   "block freed", ...). The plug-in exports zeda_test_set_observer; a test finds it with dlsym. */
#ifndef ZEDA_TEST_OBSERVER_H
#define ZEDA_TEST_OBSERVER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zeda_test_observer)(const char* event);
typedef void (*zeda_test_set_observer_function)(zeda_test_observer observer);

#ifdef __cplusplus
}
#endif

#endif
