// A fixed set of threads that analyse the slots of one batch at a time.
// Started once per build; each batch is handed to all of them, and the
// caller either waits until every slot is done (run) or goes on with other
// work meanwhile (start, then wait); joined by the destructor on every exit.
// A waiting caller analyses the slots no thread has taken yet itself, as
// one more worker, so a batch never waits for a thread that was not
// scheduled in time. Worker w only ever runs task(w, slot), so per-worker
// state needs no lock, and a slot is written only by the worker that
// claimed it.
//
// Hand-off is cheap for the caller, whose thread bounds a build: a start
// wakes at most one sleeping thread, and each thread that finds more slots
// than it can take wakes the next, so a batch gets as many threads as it
// has work for and the caller pays one wake-up, not one per thread. Slots
// are claimed with an atomic counter; nobody takes a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace quorvantis::segment {

class analysisWorkers {
 public:
  using task = std::function<void(size_t worker, size_t slot)>;

  // threads workers 0 … threads-1; the caller runs as worker threads.
  analysisWorkers(size_t threads, task fn);
  ~analysisWorkers();
  analysisWorkers(const analysisWorkers&) = delete;
  analysisWorkers& operator=(const analysisWorkers&) = delete;

  // Runs fn over slots 0 … count-1 and returns when all have ended.
  void run(size_t count) {
    start(count);
    wait();
  }
  // Hands slots 0 … count-1 (count below 2^32) to the workers and returns
  // at once; the caller calls wait before the next start and before it
  // reads the slots. Slots are taken from the last down.
  void start(size_t count);
  // Analyses the slots not taken yet, then returns when every slot of the
  // last start has ended.
  void wait();

 private:
  void loop(size_t worker);
  // Claims a slot of generation gen, and tells how many are left
  // unclaimed; false when none is left (or the generation has passed).
  bool claim(uint32_t gen, size_t* slot, size_t* left);
  // Runs slot, then counts it finished, waking a waiting caller after the
  // batch's last slot.
  void runSlot(size_t worker, size_t slot);

  task fn_;
  // The generation in the high 32 bits, the slots not taken yet in the low:
  // a thread late from an earlier batch can take nothing of a later one.
  std::atomic<uint64_t> claim_{0};
  // The slots of the current generation; written before claim_ publishes it
  // and read only by those that claimed a slot of it (or started it).
  std::atomic<size_t> count_{0};
  std::atomic<size_t> finished_{0};  // slots of the current generation that ended
  // Futex words: starts_ changes at every start and at stop; done_ when the
  // last slot of a batch ends while the caller sleeps.
  std::atomic<uint32_t> starts_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<int> sleepers_{0};  // threads asleep (or about to be) on starts_
  std::atomic<bool> callerAsleep_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;  // last: started after the state above
};

}  // namespace quorvantis::segment
