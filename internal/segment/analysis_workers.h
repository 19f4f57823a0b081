// A fixed set of threads that analyse the slots of one batch at a time.
// Started once per build; each batch is handed to all of them, and the
// caller either waits until every slot is done (run) or goes on with other
// work meanwhile (start, then wait); joined by the destructor on every exit.
// A waiting caller analyses the slots no thread has taken yet itself, as
// one more worker, so a batch never waits for a thread that was not
// scheduled in time. Worker w only ever runs task(w, slot), so per-worker
// state needs no lock, and a slot is written only by the worker that
// claimed it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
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
  // Hands slots 0 … count-1 to the workers and returns at once; the caller
  // calls wait before the next start and before it reads the slots.
  void start(size_t count);
  // Analyses the slots not taken yet, then returns when every slot of the
  // last start has ended.
  void wait();

 private:
  void loop(size_t worker);

  task fn_;
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  // Guarded by mu_.
  uint64_t generation_ = 0;
  size_t count_ = 0;
  size_t next_ = 0;      // the next slot to take
  size_t finished_ = 0;  // slots whose task has returned
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: started after the state above
};

}  // namespace quorvantis::segment
