// A minimal library for the dynamic-loading tests. It is built once per tag, each copy in its
// own directory under the same file name, so a test can tell which copy was loaded.
#ifndef TINY_LIB_TAG
#error TINY_LIB_TAG must be defined
#endif

extern "C" __attribute__((visibility("default"))) int nimbrel_tiny_lib_tag() {
    return TINY_LIB_TAG;
}
