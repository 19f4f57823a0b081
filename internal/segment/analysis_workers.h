// A fixed set of threads that analyse the slots of one batch at a time.
// Started once per build; each batch is handed to all of them, and the
// caller either waits until every slot is done (run) or goes on with other
// work meanwhile (start, then wait); joined by the destructor on every exit.
// Worker w only ever runs task(w, slot), so per-worker state needs no lock,
// and a slot is written only by the worker that claimed it.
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

  analysisWorkers(size_t workers, task fn);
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
  // Returns when every slot of the last start has ended.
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
  size_t next_ = 0;
  size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: started after the state above
};

}  // namespace quorvantis::segment
