#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>

#include "system/dispatcher.h"

namespace System {

struct OperationResult {
    boost::system::error_code error;
    std::size_t bytes = 0;
};

// Starts an asynchronous operation and suspends the current context until its completion
// handler has run. `start` receives the handler to give to the operation. `cancel` (may be
// empty) is installed as the context's interrupt procedure and must make the operation
// complete with operation_aborted, which becomes InterruptedException. Operations without a
// cancel leave an interruption pending for the next waiting call.
template <typename Start>
OperationResult waitForOperation(Dispatcher& dispatcher, const std::function<void()>& cancel,
                                 Start&& start);

namespace detail {

struct OperationState {
    OperationResult result;
    bool done = false;
};

class OperationCompletion {
  public:
    OperationCompletion(Dispatcher& dispatcher, DispatcherContext* context, OperationState& state)
        : dispatcher(&dispatcher), context(context), state(&state) {}

    void operator()(const boost::system::error_code& error, std::size_t bytes) const {
        state->result.error = error;
        state->result.bytes = bytes;
        state->done = true;
        dispatcher->pushContext(context);
    }
    void operator()(const boost::system::error_code& error) const { (*this)(error, 0); }

  private:
    Dispatcher* dispatcher;
    DispatcherContext* context;
    OperationState* state;
};

[[noreturn]] void throwInterrupted();

}  // namespace detail

template <typename Start>
OperationResult waitForOperation(Dispatcher& dispatcher, const std::function<void()>& cancel,
                                 Start&& start) {
    if (dispatcher.takeInterrupted()) {
        detail::throwInterrupted();
    }
    DispatcherContext* context = dispatcher.currentContext();
    detail::OperationState state;
    context->interruptProcedure = cancel;
    start(detail::OperationCompletion(dispatcher, context, state));
    while (!state.done) {
        if (cancel && dispatcher.takeInterrupted()) {
            cancel();
        }
        dispatcher.dispatch();
    }
    context->interruptProcedure = nullptr;
    if (state.result.error == boost::system::errc::operation_canceled) {
        detail::throwInterrupted();
    }
    return state.result;
}

}  // namespace System
