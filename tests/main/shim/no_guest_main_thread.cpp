// Preloaded into the program by the start-up tests: refuses every thread
// asked for with the guest threads' 8 MiB stack, so that the first of them,
// the guest main thread, cannot start. Other threads start as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  std::size_t stack = 0;
  if (attr != nullptr && pthread_attr_getstacksize(attr, &stack) == 0 && stack == (std::size_t{8} << 20)) return EAGAIN;
  return real(thread, attr, start, arg);
}
