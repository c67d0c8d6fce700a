// Where a test's hooked threads stand: a stage is a struct of flags with a
// `lock` and a condition `moved`; hooks and threads set flags, the test
// waits for them with a bound far past any wait the code makes, so a stage
// that never comes fails the test rather than hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gvfilter_test {

template <typename Stage, typename Ready>
bool StageReaches(Stage& stage, Ready ready) {
  std::unique_lock<std::mutex> lock(stage.lock);
  return stage.moved.wait_for(lock, std::chrono::seconds(60), ready);
}

template <typename Stage>
void SetStage(Stage& stage, bool Stage::*flag) {
  std::lock_guard<std::mutex> lock(stage.lock);
  stage.*flag = true;
  stage.moved.notify_all();
}

}  // namespace gvfilter_test
