// A stand-in C library that reports the version it was built with, so the
// version check can be run against libraries older and newer than this host's.
extern "C" const char* gnu_get_libc_version() {
#ifdef QV_FAKE_NULL
  return nullptr;
#else
  return QV_FAKE_VERSION;
#endif
}
