#pragma once

// Message and status handlers of a test's own MQTT client that touch their
// owner: the client takes a handler before it calls it, so one may still run
// after the client was let go, on the library's thread, while the owner is being
// destroyed.  Wrapped here, a handler runs only while the gate is open, and
// closing waits for one that runs.  Declared as the owner's last member, the
// gate closes before any other member goes.

#include <memory>
#include <mutex>
#include <utility>

namespace pelk::test {

class HandlerGate {
 public:
  HandlerGate() = default;
  HandlerGate(const HandlerGate&) = delete;
  HandlerGate& operator=(const HandlerGate&) = delete;
  ~HandlerGate() { close(); }

  // No handler runs once this returned; one running is waited for.  Never
  // call it from a wrapped handler, and wrap no handler the wrapped ones may
  // cause on their own thread (a delivery handler that publish() answers at
  // once, a status of a disconnect()): the gate's lock is not recursive.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

  template <class Handler>
  auto wrap(Handler handler) const {
    return [state = state_, handler = std::move(handler)](const auto&... args) {
      std::lock_guard lock(state->mutex);
      if (state->open) handler(args...);
    };
  }

 private:
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelk::test
