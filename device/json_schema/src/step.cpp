#include "step.hpp"

namespace zeda::json_schema::detail {

void step::await_suspend(handle awaiting) {
  if (decided()) {  // refused at once: the awaiting coroutine is not resumed again
    awaiting.promise().runner->refusal_ = std::move(result_);
    return;
  }
  auto& promise = coroutine_.promise();
  promise.result = &result_;
  promise.runner = awaiting.promise().runner;
  promise.runner->push(std::exchange(coroutine_, {}));
}

step_runner::~step_runner() {
  // Innermost first: an outer frame no longer owns the steps it awaits.
  while (!stack_.empty()) {
    stack_.back().destroy();
    stack_.pop_back();
  }
}

outcome step_runner::run(step root) {
  if (root.decided()) return root.take();
  outcome result;
  auto& promise = root.coroutine_.promise();
  promise.result = &result;
  promise.runner = this;
  push(std::exchange(root.coroutine_, {}));
  // A coroutine that awaits a step has pushed it; one that is done has put its outcome into the
  // step that awaits it, whose coroutine is the next one resumed.
  while (!stack_.empty()) {
    const auto innermost = stack_.back();
    innermost.resume();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if (refusal_) return std::move(refusal_);
    if (innermost.done()) {
      innermost.destroy();
      stack_.pop_back();
    }
  }
  return result;
}

}  // namespace zeda::json_schema::detail
