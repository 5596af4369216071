#pragma once

// An updater service whose answers the test sets, that records what it was asked, and that
// can hold a check until the test lets it finish (to have one running while something else
// happens).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/updater.h"

namespace tervo::testing {

class FakeUpdaterService : public UpdaterService {
 public:
  std::expected<std::shared_ptr<Updater>, std::string> updater() override {
    std::lock_guard lock(mutex);
    if (unavailable) return std::unexpected(*unavailable);
    return std::make_shared<Handle>(*this);
  }

  std::vector<std::string> remove_leftovers() override {
    std::lock_guard lock(mutex);
    ++leftover_removals;
    return leftovers;
  }
  void abandon_installations() override {
    std::lock_guard lock(mutex);
    ++abandons;
  }

  // Checks that start from now on wait until release_checks.
  void hold_checks() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  void release_checks() {
    {
      std::lock_guard lock(mutex);
      holding = false;
    }
    changed.notify_all();
  }
  // Waits until `count` checks have started; false after ten seconds.
  bool wait_for_checks(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return checks >= count; });
  }
  int check_count() {
    std::lock_guard lock(mutex);
    return checks;
  }
  std::vector<Update> installed() {
    std::lock_guard lock(mutex);
    return installs;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> unavailable;  // obtaining the updater fails with this text
  std::expected<std::optional<Update>, std::string> check_result = std::optional<Update>();
  std::expected<Installed, std::string> install_result = Installed{"/opt/tervo/.tervo-dictation.previous"};
  std::vector<std::string> leftovers;  // what remove_leftovers answers
  int leftover_removals = 0;
  int abandons = 0;
  bool holding = false;
  int checks = 0;
  std::vector<Update> installs;

 private:
  class Handle : public Updater {
   public:
    explicit Handle(FakeUpdaterService& service) : service_(service) {}
    std::expected<std::optional<Update>, std::string> check() override {
      std::unique_lock lock(service_.mutex);
      ++service_.checks;
      service_.changed.notify_all();
      service_.changed.wait(lock, [&] { return !service_.holding; });
      return service_.check_result;
    }
    std::expected<Installed, std::string> download_and_install(const Update& update) override {
      std::lock_guard lock(service_.mutex);
      service_.installs.push_back(update);
      return service_.install_result;
    }

   private:
    FakeUpdaterService& service_;
  };
};

}  // namespace tervo::testing
