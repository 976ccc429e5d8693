#include "common/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace holdrim {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksButNotParents) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithCancel();
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Err());
  parent.Cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(root.Err());
  // A child of an ended context is born ended.
  EXPECT_TRUE(parent.WithCancel().Done());
  parent.Cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  Status s = ctx.Wait(10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  ctx.WaitDone();
  for (int i = 0; i < 5000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

TEST(Context, WaitReturnsEarlyOnCancelAndNormallyOtherwise) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_TRUE(ctx.Wait(1ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  Status s = ctx.Wait(60s);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  Context ctx = Context::Background().WithCancel();
  bool called = false;
  { auto reg = ctx.OnDone([&] { called = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(called);
}

TEST(SignalCancel, SignalsCancelAndDoNotKillWhileGuardLives) {
  Context root = Context::Background();
  {
    SignalCancel guard(root);
    EXPECT_FALSE(guard.context().Err());
    ::kill(::getpid(), SIGTERM);
    guard.context().WaitDone();
    EXPECT_TRUE(Is(*guard.context().Err(), ErrCanceled));
    ::kill(::getpid(), SIGINT);  // a second signal is swallowed
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(root.Err());
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace holdrim
