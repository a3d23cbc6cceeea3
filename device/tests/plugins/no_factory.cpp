// A shared library that is not a plug-in: it exports no create_manager.
extern "C" __attribute__((visibility("default"))) int zeda_test_not_a_plugin() { return 1; }
