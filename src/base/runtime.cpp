/*
 * Runs one io_context on worker threads beside a thread pool for blocking work. Once run returns,
 * each worker counts itself stopped under stopped_mutex_ and notifies stopped_changed_, which stop
 * waits on.
 */
#include "base/runtime.h"

#include <pthread.h>

namespace tervo {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tervo-runtime");
      io_.run();
      {
        std::lock_guard lock(stopped_mutex_);
        ++stopped_workers_;
      }
      stopped_changed_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    // Threads that stop already joined or detached are no longer joinable and are skipped.
    if (worker.joinable()) worker.join();
  }
  blocking_.stop();
  blocking_.join();
}

bool Runtime::stop(std::chrono::milliseconds limit) {
  guard_.reset();
  io_.stop();
  blocking_.stop();
  std::unique_lock lock(stopped_mutex_);
  // If the limit passes before every worker has counted itself, all is false and each worker is
  // detached rather than joined.
  const bool all = stopped_changed_.wait_for(lock, limit, [this] { return stopped_workers_ == workers_.size(); });
  lock.unlock();
  for (auto& worker : workers_) {
    // A worker stuck in its task is left to the end of the image.
    if (all) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  return all;
}

}  // namespace tervo
