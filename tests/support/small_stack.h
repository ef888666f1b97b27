// Test support: run code on a thread with a small stack, so that anything recursing once per nesting level
// of a deep value overflows it and crashes the test instead of passing by luck.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace testsupport {

inline void runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace testsupport
