#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/WakeUpSignal.h"

namespace cuewright::testing {

// The wake-up signal inside one test: post() calls every live handler at
// once, on the caller's thread, as if the main loop had already run.
class FakeWakeUp final : public WakeUpPoster, public WakeUpObserver {
 public:
  void post() override {
    ++posts;
    auto handlers = handlers_;
    for (const auto& handler : handlers) {
      if (*handler->alive) handler->onSignal();
    }
  }

  Result<std::unique_ptr<WakeUpObservation>> observe(std::function<void()> onSignal) override {
    if (refuse) return *refuse;
    auto handler = std::make_shared<Handler>(Handler{std::move(onSignal)});
    handlers_.push_back(handler);
    return std::unique_ptr<WakeUpObservation>(std::make_unique<Registration>(handler->alive));
  }

  std::size_t observers() const {
    std::size_t live = 0;
    for (const auto& handler : handlers_) live += *handler->alive;
    return live;
  }

  int posts = 0;
  std::optional<Error> refuse;  // set to make observe() fail

 private:
  struct Handler {
    std::function<void()> onSignal;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  };
  struct Registration final : WakeUpObservation {
    explicit Registration(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    ~Registration() override { *alive_ = false; }
    std::shared_ptr<bool> alive_;
  };
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace cuewright::testing
