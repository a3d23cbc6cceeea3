#include "step.hpp"

#include <algorithm>

namespace zeda::json_schema::detail {
namespace {

constexpr const char* all_of_failed =
    "at least one subschema has failed, but all of them are required to validate";

// Nested "allOf"s up to this many repeat their text each; more are told by their number, so that
// a long chain of them gives a message of bounded length.
constexpr std::ptrdiff_t repeated_all_of = 4;

}  // namespace

std::vector<segment> place::path() const {
  std::vector<segment> result(depth);
  for (const place* at = this; at->parent != nullptr; at = at->parent) {
    result[at->depth - 1] = at->last;
  }
  return result;
}

pointer to_pointer(const std::vector<segment>& path) {
  pointer result;
  for (const auto& [name, index] : path) {
    result.push_back(name != nullptr ? *name : std::to_string(index));
  }
  return result;
}

std::string failure::message() const {
  std::string text;
  for (auto outer = around.rbegin(); outer != around.rend();) {
    if (*outer != nullptr) {
      text += "validation failed for additional property '" + **outer + "': ";
      ++outer;
      continue;
    }
    const auto run = std::find_if(outer, around.rend(), [](auto* name) { return name != nullptr; });
    if (run - outer <= repeated_all_of) {
      for (; outer != run; ++outer) text += std::string(all_of_failed) + " - ";
    } else {
      text +=
          std::string(all_of_failed) + ", in " + std::to_string(run - outer) + " nested allOf - ";
      outer = run;
    }
  }
  return text + reason;
}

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
