#include "core/base/context.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// A parent that lives as long as the process (a daemon's) gets a child per
// request; the ended ones must not pile up, the live ones still end with it.
TEST(Context, ALongLivedParentKeepsNoEndedChildren) {
  Context root = Context::WithCancel(Context::Background());
  std::vector<Context> live;
  for (int i = 0; i < 100; ++i) live.push_back(Context::WithTimeout(root, std::chrono::hours(1)));
  for (int i = 0; i < 1000; ++i) (void)Context::WithTimeout(root, std::chrono::hours(1));
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 200000; ++i) (void)Context::WithTimeout(root, std::chrono::hours(1));
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 64 * 1024) << "bytes in use grew by " << after - before;
  root.Cancel();
  for (const Context& c : live) EXPECT_TRUE(Is(c.Err(), Canceled()));
}

}  // namespace
}  // namespace pexo
