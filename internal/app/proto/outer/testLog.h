/*
 * Collects log entries in memory so that a test can search them. A Debug-level logger writes to a
 * single sink, which appends each entry to a vector. Reading methods take the same mutex as the
 * sink and return copies, so a test can read while other threads still log.
 */
#pragma once

// A logger for tests that keeps every line it writes.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pkg/logger/logger.h"

namespace dmzproxy::outer::testing {

class LogLines final {
 public:
  LogLines() {
    std::vector<std::unique_ptr<logger::Sink>> sinks;
    sinks.push_back(std::make_unique<keep>(state));
    log = std::make_shared<logger::Logger>(static_cast<int8_t>(logger::Level::Debug),
                                           std::move(sinks));
  }

  logger::LoggerPtr Logger() const { return log; }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(state->lock);
    return state->lines;
  }
  // The lines holding every one of `parts`.
  std::vector<std::string> Matching(const std::vector<std::string_view>& parts) const {
    // Works on the copy from Lines(), so the lock is not held during the search. With empty
    // `parts` every line matches.
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      bool all = true;
      for (auto part : parts) {
        all = all && line.find(part) != std::string::npos;
      }
      if (all) {
        out.push_back(line);
      }
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(state->lock);
    state->lines.clear();
  }

 private:
  struct State {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  // Shares ownership of the state, so a logger that outlives the LogLines object still has
  // somewhere to write.
  class keep final : public logger::Sink {
   public:
    explicit keep(std::shared_ptr<State> state) : state(std::move(state)) {}
    Status Write(std::string_view entry) override {
      std::lock_guard<std::mutex> hold(state->lock);
      state->lines.emplace_back(entry);
      return OkStatus();
    }

   private:
    std::shared_ptr<State> state;
  };

  // Initialised before the constructor's body runs, which passes it to the sink.
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<logger::Logger> log;
};

}  // namespace dmzproxy::outer::testing
