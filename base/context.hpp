// Run contexts: cancellation scopes derived from a root with no deadline, never cancelled.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace heartbeat {

class Context {
 public:
  // The root context: no deadline, never cancelled.
  static Context background() { return Context(nullptr); }

  // A child of `parent` and the operation that cancels it.
  static std::pair<Context, std::function<void()>> withCancel(const Context& parent) {
    auto state = std::make_shared<State>();
    state->parent = parent.state_;
    Context child(state);
    return {child, [state] { state->cancelled.store(true, std::memory_order_release); }};
  }

  bool cancelled() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<State> parent;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace heartbeat
