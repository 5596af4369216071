/*
 * Builds the configuration record on a dedicated pthread with a stack of kConfigThreadStack bytes,
 * then joins it and moves the record out. Job carries the assets in and the optional result out:
 * build fills the result, and an empty result after the join counts as failure. Failing to size
 * the stack, create or join the thread is fatal.
 */
#include "config/config_thread.h"

#include <pthread.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/fatal.h"

namespace tervo {
namespace {

struct Job {
  PageAssets assets;
  std::optional<BuiltInConfig> result;
};

void* build(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->result.emplace(create_context(job->assets));
  return nullptr;
}

}  // namespace

BuiltInConfig build_config_on_thread(PageAssets assets) {
  // std::thread cannot choose its stack size; the record's tables are built on this stack.
  Job job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, build, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_setname_np(thread, "tervo-config");
  // The join returns only after build has finished, so job and its result are no longer touched by
  // the other thread.
  if (pthread_join(thread, nullptr) != 0 || !job.result) fatal("building the configuration failed");
  return std::move(*job.result);
}

}  // namespace tervo
