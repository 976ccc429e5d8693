#include "common/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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
  {
    auto reg = ctx.OnDone([&] { called = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(called);
}

// The owner of a callback tears down what it uses right after removing the registration (the pipeline
// drops its queues). Removal therefore waits for a callback that another thread is running at that moment.
TEST(Context, RemovingARegistrationWaitsForItsRunningCallback) {
  Context ctx = Context::Background().WithCancel();
  auto queues = std::make_unique<std::vector<int>>();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Context::Registration reg = ctx.OnDone([&, q = queues.get()] {
    started = true;
    std::this_thread::sleep_for(50ms);
    q->push_back(1);
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished);
  queues.reset();  // without the wait the callback would still write into it
  canceller.join();
}

TEST(Context, CallbackMayRemoveItsOwnRegistration) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  Context::Registration reg;
  reg = ctx.OnDone([&] {
    ++calls;
    reg.Reset();  // must not wait for itself
  });
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  // Replacing a registration removes the one it held.
  Context other = Context::Background().WithCancel();
  bool replacedCalled = false;
  Context::Registration held = other.OnDone([&] { replacedCalled = true; });
  held = Context::Background().WithCancel().OnDone([] {});
  other.Cancel();
  EXPECT_FALSE(replacedCalled);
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
