// A log sink on the default logger (shared with the plug-ins through libspdlog) for tests that
// check what a plug-in logs.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeda_testing {

// Collects what reaches the default logger, at every level, instead of the console.
class log_capture {
 public:
  // The text is the bare message, without the time or level that a sink's pattern would add.
  struct line {
    spdlog::level::level_enum level;
    std::string text;
  };

  // Swaps the sinks and level of the process-wide default logger. Captures that overlap must end
  // in reverse order, or the wrong sinks are restored. Swapping the list takes no lock, so no
  // other thread should log meanwhile.
  log_capture() : sink_(std::make_shared<sink>()) {
    auto logger = spdlog::default_logger();
    saved_sinks_ = logger->sinks();
    saved_level_ = logger->level();
    logger->sinks() = {sink_};
    logger->set_level(spdlog::level::trace);
  }
  ~log_capture() {
    auto logger = spdlog::default_logger();
    logger->sinks() = saved_sinks_;
    logger->set_level(saved_level_);
  }
  // A copy would restore the saved sinks a second time.
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<line> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }

  // Matches the whole text and the exact level, on a snapshot, so logging can go on meanwhile.
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    auto all = lines();
    return std::ranges::any_of(all,
                               [&](const line& l) { return l.level == level && l.text == text; });
  }
  std::size_t count(const std::string& text) const {
    auto all = lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(all, [&](const line& l) { return l.text == text; }));
  }
  // Lines at `level` or above.
  std::vector<std::string> at_least(spdlog::level::level_enum level) const {
    std::vector<std::string> found;
    for (auto& l : lines()) {
      if (l.level >= level) found.push_back(l.text);
    }
    return found;
  }

 private:
  // base_sink holds mutex_ while it calls sink_it_(), so lines() and clear() take the same mutex.
  // sink_it_() must not lock it again: std::mutex is not recursive.
  class sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<line> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      // The payload is only a view into the logger's message, so its characters are copied.
      lines_.push_back(
          {message.level, std::string(message.payload.begin(), message.payload.end())});
    }
    void flush_() override {}

   private:
    std::vector<line> lines_;
  };

  std::shared_ptr<sink> sink_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace zeda_testing
