#include "base/runtime.h"

#include <pthread.h>

namespace tervo {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tervo-runtime");
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace tervo
