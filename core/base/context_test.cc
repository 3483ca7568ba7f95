#include "core/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace pexo {
namespace {

TEST(Context, CancelReachesChildrenNotDetached) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context detached = Context::Detached(child);
  EXPECT_TRUE(child.Err().ok());
  root.Cancel();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(detached.Err().ok());
  // A child of an ended context starts ended.
  EXPECT_TRUE(Is(Context::WithCancel(root).Err(), Canceled()));
}

TEST(Context, DeadlineEndsSleep) {
  Context c = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  Status s = c.Sleep(std::chrono::seconds(10));
  EXPECT_TRUE(Is(s, DeadlineExceeded()));
}

TEST(Context, CancelWakesSleeper) {
  Context c = Context::WithCancel(Context::Background());
  std::thread t([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); c.Cancel(); });
  EXPECT_TRUE(Is(c.Sleep(std::chrono::seconds(10)), Canceled()));
  t.join();
}

}  // namespace
}  // namespace pexo
