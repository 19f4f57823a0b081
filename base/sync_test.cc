/*
 * Exercises events, queues, mailboxes, wait groups and task groups with real threads, checking
 * both what a call returns and what it leaves behind. A table-driven test parks one blocking call
 * at a time and ends it by cancel, deadline or close; the tests after it go through the objects
 * one by one. Results written by a helper thread are plain variables where the thread is joined
 * before they are read, and atomics or an Event where it is not. Threads are declared after the
 * objects they use, so that leaving a scope joins them before those objects are destroyed.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/thread.h"
#include "test/testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests: generous, so that a slow sanitized run
// never fails on timing, while a lost wake-up fails instead of hanging.
constexpr Duration kBound = 30s;


// ---------------------------------------------------------------- Event

TEST(EventTest, SetIsIdempotentAndRunsCallbacksOnce) {
  Event ev;
  int calls = 0;
  Registration r = ev.OnSet([&] { ++calls; });
  EXPECT_FALSE(ev.IsSet());
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.IsSet());
  // The counter is a plain int read right after Set, so the callback must have finished before Set
  // returned. A second run from the repeated Set would make it 2.
  EXPECT_EQ(calls, 1);
  int late = 0;
  Registration r2 = ev.OnSet([&] { ++late; });
  EXPECT_EQ(late, 1);  // at once, once set
}

TEST(EventTest, WaitReturnsWhenSetByAnotherThread) {
  Event ev;
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  // Set may land before or after Wait begins, and both orders must succeed.
  std::jthread setter([&] { ev.Set(); });
  EXPECT_OK(ev.Wait(bound));
  EXPECT_TRUE(ev.IsSet());
}

// Both conditions already hold when Wait is called, so the result shows that a set event takes
// precedence over an ended context.
TEST(EventTest, SetWinsOverEndedContext) {
  Event ev;
  ev.Set();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_OK(ev.Wait(ctx));

  Event unset;
  // The same context on an unset event does give the error, which proves that it had really ended
  // in the check above.
  EXPECT_EQ(unset.Wait(ctx), ErrCanceled);
}

// ------------------------------------------ blocked calls woken by their end

// One of each blocking object, each in a state where its call blocks.
struct Blockers {
  Queue<int> empty{2};
  Queue<int> full{1};
  Queue<int> unbuffered{0};
  Event event;
  Mailbox<int> mailbox;
  WaitGroup wg;

  Blockers() {
    // Fills the only slot, so that a Push has to wait.
    EXPECT_TRUE(full.TryPush(100));
    // A count of one keeps Wait blocked until Release calls Done.
    wg.Add(1);
  }
  // Lets any call still blocked return, so a failed test does not hang.
  void Release() {
    // Call this at most once per object: Done takes the count from 1 to 0, and a second call would
    // reach -1 and panic.
    empty.Close();
    full.Close();
    unbuffered.Close();
    event.Set();
    mailbox.Offer(0);
    wg.Done();
  }
};

// How the blocked call is brought to an end; kClose applies only to cases that name a queue.
enum class End { kCancel, kDeadline, kClose };

// Runs each operation against each way of ending it: 7 operations times 3 endings, less the 3
// operations that have no queue to close, gives 18 runs.
TEST(BlockingTest, EndingWakesBlockedCall) {
  struct Case {
    const char* name;
    Error (*op)(const Context&, Blockers&);
    // A pointer to member, because the table is built before the Blockers object of a run exists.
    Queue<int> Blockers::*queue;  // closable, or nullptr
    void (*check)(Blockers&);     // what the aborted call must have left
  };
  const Case kCases[] = {
      {"pop on empty queue",
       [](const Context& ctx, Blockers& b) { return internal::ToError(b.empty.Pop(ctx)); },
       &Blockers::empty,
       [](Blockers& b) { EXPECT_FALSE(b.empty.TryPop().has_value()); }},
      {"pop on unbuffered queue",
       [](const Context& ctx, Blockers& b) { return internal::ToError(b.unbuffered.Pop(ctx)); },
       &Blockers::unbuffered,
       // A waiting Pop is gone: nothing can be handed over any more.
       [](Blockers& b) { EXPECT_FALSE(b.unbuffered.TryPush(1)); }},
      {"push on full queue", [](const Context& ctx, Blockers& b) { return b.full.Push(ctx, 7); },
       &Blockers::full,
       [](Blockers& b) {
         // Taking 100 empties the queue, so a 7 left behind by the aborted Push would show up in
         // the next TryPop. TryPop ignores the closed flag, so this also works after Close.
         EXPECT_EQ(b.full.TryPop(), 100);
         EXPECT_FALSE(b.full.TryPop().has_value());  // 7 was not delivered
       }},
      {"push on unbuffered queue",
       [](const Context& ctx, Blockers& b) { return b.unbuffered.Push(ctx, 7); },
       &Blockers::unbuffered,
       [](Blockers& b) { EXPECT_FALSE(b.unbuffered.TryPop().has_value()); }},  // withdrawn
      {"event wait", [](const Context& ctx, Blockers& b) { return b.event.Wait(ctx); }, nullptr,
       [](Blockers& b) { EXPECT_FALSE(b.event.IsSet()); }},
      {"mailbox receive",
       [](const Context& ctx, Blockers& b) { return internal::ToError(b.mailbox.Receive(ctx)); },
       nullptr, [](Blockers& b) { EXPECT_FALSE(b.mailbox.TryReceive().has_value()); }},
      {"wait group wait", [](const Context& ctx, Blockers& b) { return b.wg.Wait(ctx); }, nullptr,
       [](Blockers&) {}},
  };
  struct EndCase {
    const char* name;
    End end;
  };
  const EndCase kEnds[] = {{"cancel", End::kCancel}, {"deadline", End::kDeadline}, {"close", End::kClose}};

  for (const Case& c : kCases) {
    for (const EndCase& e : kEnds) {
      if (e.end == End::kClose && c.queue == nullptr) continue;
      SCOPED_TRACE(std::string(c.name) + " / " + e.name);
      // A new set for each run, since the previous run may have closed a queue or taken its value.
      Blockers b;
      // The 20ms start before the thread does, so the deadline may pass before the call is
      // entered; the expected error is the same either way.
      auto [ctx, cancel] =
          e.end == End::kDeadline ? WithTimeout(Background(), 20ms) : WithCancel(Background());
      std::atomic<bool> started{false};
      Event finished;
      // Written by the thread without a lock and read only after t.join().
      Error got;
      std::jthread t([&, op = c.op] {
        started = true;
        got = op(ctx, b);
        finished.Set();
      });
      // Most often the call is parked by the time it is ended; when it is
      // not, it must see the end on entry instead. Both must hold.
      ASSERT_TRUE(qvtest::Eventually([&] { return started.load(); }));
      if (e.end == End::kCancel) cancel();
      if (e.end == End::kClose) (b.*c.queue).Close();

      auto [bound, cancel_bound] = WithTimeout(Background(), kBound);
      // Wait returns an error, which tests as true, only if the bound ran out first. Release then
      // unblocks the call, because the destructor of t joins the thread on continue and would
      // otherwise hang.
      if (finished.Wait(bound)) {
        ADD_FAILURE() << "blocked call was not woken";
        b.Release();
        continue;
      }
      t.join();
      const Error want = e.end == End::kCancel     ? ErrCanceled
                         : e.end == End::kDeadline ? ErrDeadlineExceeded
                                                   : ErrClosedQueue;
      EXPECT_EQ(got, want) << got.Message();
      c.check(b);
    }
  }
}

// ---------------------------------------------------------------- Queue

TEST(QueueTest, BufferedIsFifoAndBounded) {
  Queue<int> q(3);
  EXPECT_EQ(q.Capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.TryPush(i));
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryPop(), 1);
  // TryPop has just freed one of the three slots, so this Push finds room and does not block, even
  // with a context that never ends.
  EXPECT_OK(q.Push(Background(), 4));
  for (int want : {2, 3, 4}) {
    auto v = q.Pop(Background());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, want);
  }
  EXPECT_FALSE(q.TryPop().has_value());
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QueueTest, MoveOnlyValues) {
  // The element type cannot be copied, so merely compiling this shows that Push and Pop move the
  // value all the way through.
  Queue<std::unique_ptr<int>> q(1);
  ASSERT_OK(q.Push(Background(), std::make_unique<int>(5)));
  auto v = q.Pop(Background());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 5);
}

TEST(QueueTest, EndedContextFailsAtOnce) {
  Queue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // One of two slots is in use, so neither Push nor Pop would have to wait. The error therefore
  // has to come from the context check on entry, and the final size of 1 shows that nothing was
  // added or taken.
  EXPECT_EQ(q.Push(ctx, 2), ErrCanceled);
  auto v = q.Pop(ctx);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), ErrCanceled);
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, CloseDrainsThenFails) {
  for (size_t cap : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(cap);
    Queue<int> q(cap);
    // With capacity 0 a TryPush is refused while no Pop waits, so there is nothing to drain in
    // that round.
    if (cap > 0) {
      for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.TryPush(i));
    }
    q.Close();
    q.Close();  // idempotent
    EXPECT_TRUE(q.Closed());
    EXPECT_EQ(q.Push(Background(), 9), ErrClosedQueue);
    EXPECT_FALSE(q.TryPush(9));
    std::vector<int> got;
    // Pop cannot block here: on a closed queue it returns a remaining value or, once empty,
    // ErrClosedQueue, which ends the loop.
    for (;;) {
      auto v = q.Pop(Background());
      if (!v) {
        EXPECT_EQ(v.error(), ErrClosedQueue);
        break;
      }
      got.push_back(*v);
    }
    EXPECT_EQ(got, (cap > 0 ? std::vector<int>{1, 2, 3} : std::vector<int>{}));
  }
}

TEST(QueueTest, UnbufferedPushWithoutTakerIsWithdrawn) {
  Queue<int> q(0);
  EXPECT_EQ(q.Capacity(), 0u);
  EXPECT_FALSE(q.TryPush(1));  // nobody waits
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_EQ(q.Push(ctx, 1), ErrDeadlineExceeded);
  // This is the check that proves the withdrawal, since Size reports 0 for an unbuffered queue
  // whatever entries it holds.
  EXPECT_FALSE(q.TryPop().has_value());
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QueueTest, UnbufferedRendezvous) {
  Queue<int> q(0);
  auto [bound, cancel] = WithTimeout(Background(), kBound);

  // A blocked Push completes once a Pop takes its value.
  {
    // Starts as an error so that the final check passes only if Push really returned success.
    Error pushed = ErrCanceled;
    std::jthread pusher([&] { pushed = q.Push(bound, 1); });
    auto v = q.Pop(bound);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 1);
    pusher.join();
    EXPECT_OK(pushed);
  }
  // TryPop takes from a parked pusher.
  {
    Error pushed = ErrCanceled;
    std::jthread pusher([&] { pushed = q.Push(bound, 2); });
    std::optional<int> v;
    // Retried because the pusher may not have queued its value yet. The result is stored inside
    // the predicate, as the successful TryPop removes the value and a second one would find
    // nothing.
    ASSERT_TRUE(qvtest::Eventually([&] { return (v = q.TryPop()).has_value(); }));
    EXPECT_EQ(*v, 2);
    pusher.join();
    EXPECT_OK(pushed);
  }
  // TryPush succeeds only while a Pop waits, and hands the value to it.
  {
    Result<int> popped = Err(ErrCanceled);
    std::jthread popper([&] { popped = q.Pop(bound); });
    // Refused until the popper is counted in receivers_, hence the retry.
    ASSERT_TRUE(qvtest::Eventually([&] { return q.TryPush(3); }));
    popper.join();
    ASSERT_TRUE(popped.has_value());
    EXPECT_EQ(*popped, 3);
    // The Pop has returned, so receivers_ is back to 0 and the value is refused.
    EXPECT_FALSE(q.TryPush(4));
  }
}

// Every value whose push succeeded is received exactly once, and none other,
// while pushes and pops give up at random.
TEST(QueueTest, ManyThreadsDeliverExactlyWhatWasPushed) {
  struct Case {
    const char* name;
    size_t cap;
  };
  const Case kCases[] = {{"unbuffered", 0}, {"buffered", 4}};
  constexpr int kPushers = 4, kPoppers = 3, kPerPusher = 400;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Queue<int> q(c.cap);
    // Each thread appends only to its own inner vector, and the outer ones are sized up front, so
    // no lock is needed.
    std::vector<std::vector<int>> pushed(kPushers), popped(kPoppers);
    {
      std::vector<std::jthread> poppers;
      for (int p = 0; p < kPoppers; ++p) {
        poppers.emplace_back([&, p] {
          // Fixed seeds repeat the random choices from run to run, though not the thread
          // interleaving.
          std::mt19937 rng(100 + p);
          for (;;) {
            auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(rng() % 200));
            // An odd draw uses the timeout of 0 to 199 microseconds; an even one waits until a
            // value comes or the queue closes.
            auto v = q.Pop(rng() % 2 ? ctx : Background());
            if (v) {
              popped[p].push_back(*v);
            } else if (v.error() == ErrClosedQueue) {
              // Only closing ends the popper; after a timeout it goes round again.
              return;
            }
          }
        });
      }
      {
        // This inner scope joins the pushers before Close, so no push fails because of closing,
        // while the poppers are still running to drain the rest.
        std::vector<std::jthread> pushers;
        for (int p = 0; p < kPushers; ++p) {
          pushers.emplace_back([&, p] {
            std::mt19937 rng(p);
            for (int i = 0; i < kPerPusher; ++i) {
              // Makes values unique across pushers: pusher 2 at i = 5 sends 2 * 400 + 5 = 805.
              const int v = p * kPerPusher + i;
              bool ok;
              if (rng() % 3 == 0) {
                ok = q.TryPush(v);
              } else {
                auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(rng() % 300));
                // An Error tests as true on failure, so the negation means delivered.
                ok = !q.Push(ctx, v);
              }
              if (ok) pushed[p].push_back(v);
            }
          });
        }
      }
      // Must come before the poppers' scope ends, since their joins would otherwise wait forever.
      q.Close();
    }
    std::vector<int> want, got;
    for (auto& v : pushed) want.insert(want.end(), v.begin(), v.end());
    for (auto& v : popped) got.insert(got.end(), v.begin(), v.end());
    // Arrival order across threads is arbitrary, so both sides are sorted. Equality then catches
    // lost values, duplicates, and values received although their push reported failure.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // Keeps the comparison from passing merely because no push succeeded.
    EXPECT_FALSE(want.empty());
  }
}

TEST(QueueTest, ManyThreadsKeepEachProducersOrder) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Queue<std::pair<int, int>> q(8);
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = q.Pop(Background())) got[c].push_back(*v);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_OK(q.Push(Background(), {p, i}));
        });
      }
    }
    // The producers are joined by now; closing lets the consumers take what is left and then leave
    // their loops.
    q.Close();
  }
  std::vector<int> count(kProducers, 0);
  for (const auto& list : got) {
    // Starting at -1 lets index 0 pass. A consumer sees only part of a producer's values, so 0, 3,
    // 7 is fine while 3, 2 or 3, 3 fails.
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : list) {
      EXPECT_GT(i, last[p]);  // a consumer sees each producer's values in order
      last[p] = i;
      ++count[p];
    }
  }
  for (int n : count) EXPECT_EQ(n, kPerProducer);
}

// ---------------------------------------------------------------- Mailbox

TEST(MailboxTest, OfferDropsAndReplaceReplaces) {
  enum Op { kOffer, kReplace };
  struct Step {
    Op op;
    int v;
    bool accepted;  // Offer: took the value; Replace: dropped an older one
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int> want;
  };
  const Case kCases[] = {
      {"empty", {}, std::nullopt},
      {"offer into empty", {{kOffer, 1, true}}, 1},
      {"offer into full is dropped", {{kOffer, 1, true}, {kOffer, 2, false}}, 1},
      {"replace drops the older", {{kOffer, 1, true}, {kReplace, 2, true}}, 2},
      {"replace into empty", {{kReplace, 3, false}}, 3},
      {"offer after replace is dropped", {{kReplace, 1, false}, {kOffer, 2, false}}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mailbox<int> m;
    for (const Step& s : c.steps) {
      if (s.op == kOffer) {
        EXPECT_EQ(m.Offer(s.v), s.accepted) << s.v;
      } else {
        EXPECT_EQ(m.Replace(s.v), s.accepted) << s.v;
      }
    }
    EXPECT_EQ(m.TryReceive(), c.want);
    EXPECT_FALSE(m.TryReceive().has_value());  // receiving empties the slot
    EXPECT_TRUE(m.Offer(9));                   // and makes room
  }
}

// A watcher hears of a value waiting when it registers and of every value
// put in afterwards, dropped ones included; removed, it hears nothing.
TEST(MailboxTest, WatchHearsOfEveryValuePut) {
  Mailbox<int> m;
  int heard = 0;
  EXPECT_TRUE(m.Offer(1));
  // Offer and Replace call the watcher on the calling thread before they return, so a plain int is
  // enough.
  m.Watch([&] { ++heard; });
  EXPECT_EQ(heard, 1);           // the waiting value
  EXPECT_FALSE(m.Offer(2));      // dropped: nothing put in
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(m.Replace(3));
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(m.TryReceive(), 3);
  EXPECT_TRUE(m.Offer(4));
  EXPECT_EQ(heard, 3);
  m.Watch(nullptr);
  // The slot still holds 4, so Replace reports a dropped value, but no watcher is left to count
  // it.
  EXPECT_TRUE(m.Replace(5));
  EXPECT_EQ(heard, 3);
}

TEST(MailboxTest, ReceiveWaitsForOffer) {
  Mailbox<int> m;
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  // If the Offer comes first, Receive finds the slot filled and returns without waiting.
  std::jthread sender([&] { m.Offer(42); });
  auto v = m.Receive(bound);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
}

// ---------------------------------------------------------------- WaitGroup

TEST(WaitGroupTest, WaitsForAllDone) {
  constexpr int kWorkers = 16;
  WaitGroup wg;
  EXPECT_OK(wg.Wait());  // zero already
  std::atomic<int> done{0};
  std::vector<std::jthread> workers;
  // Added before any worker starts; otherwise an early Done could take the count below zero, or
  // Wait could see zero too soon.
  wg.Add(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      // Counted before Done, so that once Wait returns the total is complete, although the threads
      // may not have exited yet.
      done.fetch_add(1);
      wg.Done();
    });
  }
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  EXPECT_OK(wg.Wait(bound));
  EXPECT_EQ(done.load(), kWorkers);
}

TEST(WaitGroupDeathTest, NegativeCounterPanics) {
  WaitGroup wg;
  // The statement runs in a child process, where Done takes the count from 0 to -1; the child must
  // die with output matching this text.
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

// ---------------------------------------------------------------- TaskGroup

TEST(TaskGroupTest, FirstErrorCancelsSiblings) {
  const Error failure = NewError("task failed");
  const Error later = NewError("later failure");
  constexpr int kSiblings = 4;
  std::vector<Error> seen(kSiblings);
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  TaskGroup g;
  for (int i = 0; i < kSiblings; ++i) {
    g.Go([&, i](const Context& ctx) {
      // Blocks until the group is cancelled (or the test's bound ends).
      auto [both, stop] = WithCancel(bound);
      // Ties the group's context to both, so the wait below ends on whichever comes first: the
      // group's cancellation or the test's bound.
      Registration r = ctx.OnDone(stop);
      (void)both.Done().Wait(Background());  // ends only when both is done
      seen[i] = ctx.Err();
      // Sibling 0 normally gets here only after the group was cancelled, which Go does after
      // storing the first error, so later cannot take its place.
      return i == 0 ? later : Error();  // an error after the first is not reported
    });
  }
  g.Go([&](const Context&) { return failure; });
  EXPECT_EQ(g.Wait(), failure);
  EXPECT_EQ(g.ctx().Err(), ErrCanceled);
  for (const Error& e : seen) EXPECT_EQ(e, ErrCanceled);
  EXPECT_EQ(g.Wait(), failure);  // stays
}

TEST(TaskGroupTest, SuccessLeavesGroupUsable) {
  TaskGroup g;
  EXPECT_OK(g.Wait());  // no tasks
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context&) {
      ran.fetch_add(1);
      return Error();
    });
  }
  EXPECT_OK(g.Wait());
  EXPECT_EQ(ran.load(), 3);
  // Tasks that succeed do not cancel the group's context, so the next Go gets a live one.
  EXPECT_OK(g.ctx().Err());
  g.Go([&](const Context&) {
    ran.fetch_add(1);
    return Error();
  });
  EXPECT_OK(g.Wait());
  EXPECT_EQ(ran.load(), 4);
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  std::atomic<int> ended{0};
  {
    // The scope ends without calling Wait, leaving the destructor to cancel and join. A task that
    // starts after the cancel finds its context already ended and is counted too.
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      g.Go([&](const Context& ctx) {
        Error err = ctx.Done().Wait(Background());
        if (!err && ctx.Err() == ErrCanceled) ended.fetch_add(1);
        return Error();
      });
    }
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroupTest, ParentCancelReachesTasks) {
  auto [parent, cancel] = WithCancel(Background());
  TaskGroup g(parent);
  // Waiting on the done event succeeds once it is set, so the task returns no error. Wait is
  // therefore OK although the context reports ErrCanceled.
  g.Go([](const Context& ctx) { return ctx.Done().Wait(Background()); });
  cancel();
  EXPECT_OK(g.Wait());
  EXPECT_EQ(g.ctx().Err(), ErrCanceled);
}

// Short tasks started over a long life, some from inside other tasks, are all
// joined.
TEST(TaskGroupTest, ManyTasksAndNestedGo) {
  constexpr int kTasks = 300;
  std::atomic<int> ran{0};
  TaskGroup g;
  for (int i = 0; i < kTasks; ++i) {
    g.Go([&, i](const Context&) {
      ran.fetch_add(1);
      // True for 0, 10, ..., 290, which is 30 nested tasks and 330 in total.
      if (i % 10 == 0) {
        g.Go([&](const Context&) {
          ran.fetch_add(1);
          return Error();
        });
      }
      return Error();
    });
  }
  // A nested task is registered before its parent returns, so once Wait has joined the parent, its
  // next pass finds the nested one and joins that too.
  EXPECT_OK(g.Wait());
  EXPECT_EQ(ran.load(), kTasks + kTasks / 10);
}

// A task whose thread cannot start fails the group like a task returning
// that error: running siblings are cancelled, Wait reports it, and the group
// stays usable.
TEST(TaskGroupTest, FailedThreadStartIsTheGroupsError) {
  // Its destructor runs on every way out, a failed ASSERT included, so that the forced failure
  // does not carry over into other tests.
  struct Clear {
    ~Clear() { FailThreadStarts(0); }
  } clear;
  TaskGroup g;
  std::atomic<bool> sibling_cancelled = false;
  g.Go([&](const Context& ctx) {
    // If the cancel never came, the wait would end after kBound with ctx still live, and the test
    // would fail instead of hanging.
    auto [bound, cancel] = WithTimeout(Background(), kBound);
    (void)ctx.Done().Wait(bound);
    sibling_cancelled = static_cast<bool>(ctx.Err());
    return Error();
  });
  // Set up only after the sibling has started, so that the failure hits the next Go. The name
  // matches the one Go passes to StartThread.
  FailThreadStarts(1, "task group");
  std::atomic<bool> ran = false;
  g.Go([&](const Context&) {
    ran = true;
    return Error();
  });
  // Zero pending shows that the forced failure was used up by the Go above.
  EXPECT_EQ(PendingThreadStartFailures(), 0);
  const Error err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "start task group thread: resource temporarily unavailable");
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(sibling_cancelled.load());
}

}  // namespace
}  // namespace base
