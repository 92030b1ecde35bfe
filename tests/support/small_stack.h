// Runs a piece of a test on a thread with a small stack, so that a walk whose
// stack grows with the tree's depth fails at once instead of passing on a
// deep main stack. Elsewhere than Linux the piece runs on the caller's stack.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace orbelune::test {

inline constexpr size_t kSmallStackBytes = 512 * 1024;

inline void RunOnSmallStack(const std::function<void()>& piece) {
#if defined(__linux__)
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStackBytes), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const int made =
      pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&piece));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(made, 0);
  pthread_join(thread, nullptr);
#else
  piece();
#endif
}

}  // namespace orbelune::test
