// Checks that enter subschemas run as coroutines: their frames live on the heap and a loop
// resumes them one at a time, innermost first, so that how deep schemas and instances nest and
// how long chains of references run costs no machine stack (the logic keywords nest a bounded
// few in place first, see validation::may_nest_in_place).
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zeda::json_schema::detail {

using json = nlohmann::json;
using pointer = json::json_pointer;

// One step of the path from the instance's root to a value: a member's name (which the instance
// holds) or an item's position.
struct segment {
  const std::string* name;  // null for an item
  std::size_t index;
};

// Where a check is in the instance: a member or an item of the value at `parent`, or the root. A
// check keeps it in its frame for the checks of the values inside; the JSON pointer is only built
// for a message or a default.
struct place {
  const place* parent = nullptr;
  segment last{nullptr, 0};
  std::size_t depth = 0;

  place member(const std::string& name) const { return {this, {&name, 0}, depth + 1}; }
  place item(std::size_t index) const { return {this, {nullptr, index}, depth + 1}; }
  std::vector<segment> path() const;  // root first
};

pointer to_pointer(const std::vector<segment>& path);

// Why and where an instance does not validate. It refers to the instance and its member names,
// which outlive the validation, and its message is put together once, when validation ends.
struct failure {
  std::vector<segment> path;
  const json* instance;
  std::string reason;  // of the check that failed
  // The keywords that passed the failure on, innermost first: an "additionalProperties" names
  // its member, an "allOf" is null.
  std::vector<const std::string*> around;
  // Validation gave up rather than decided (a pattern past its limits, a schema that refers to
  // itself without end): no keyword takes that for an answer, it ends the whole validation.
  bool refused = false;
  json own;  // the value failed, where it lives no longer than its check (a member's name)

  pointer at() const { return to_pointer(path); }
  std::string message() const;
};

// Empty when the instance validates. A pointer: failures are the rare case, and outcomes are
// kept in every coroutine frame.
using outcome = std::unique_ptr<failure>;

inline outcome fail(const place& at, const json& instance, std::string reason) {
  return std::make_unique<failure>(failure{at.path(), &instance, std::move(reason), {}, false, {}});
}

inline outcome refuse(const place& at, const json& instance, std::string reason) {
  return std::make_unique<failure>(failure{at.path(), &instance, std::move(reason), {}, true, {}});
}

inline bool refused(const outcome& result) { return result && result->refused; }

class step_runner;

// The outcome of a check: decided at once, or a coroutine that decides it when awaited. Only a
// coroutine that the runner resumes awaits a step; the arguments a step refers to (say the
// place of an item) must live until the step is done, so they are kept in the awaiting frame.
// An outcome that is refused never reaches the awaiting coroutine: the runner ends with it.
class [[nodiscard]] step {
 public:
  struct promise_type {
    outcome* result = nullptr;  // the awaiting step's, which takes it when resumed
    step_runner* runner = nullptr;

    step get_return_object() {
      return step(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(outcome value);
    void unhandled_exception() noexcept;
  };
  using handle = std::coroutine_handle<promise_type>;

  // A check decided at once: most checks of a value enter no subschema.
  step(outcome result = {}) : result_(std::move(result)) {}
  step(step&& other) noexcept
      : coroutine_(std::exchange(other.coroutine_, {})), result_(std::move(other.result_)) {}
  step& operator=(step&&) = delete;
  ~step() {
    if (coroutine_) coroutine_.destroy();
  }

  bool decided() const { return !coroutine_; }
  // The outcome of a decided step.
  outcome take() { return std::move(result_); }

  bool await_ready() const noexcept { return decided() && !refused(result_); }
  void await_suspend(handle awaiting);
  outcome await_resume() { return std::move(result_); }

 private:
  friend class step_runner;
  explicit step(handle coroutine) : coroutine_(coroutine) {}

  handle coroutine_;  // owned until awaited, then the runner owns it
  outcome result_;
};

// Resumes the innermost coroutine of a validation until the outermost is done.
class step_runner {
 public:
  step_runner() = default;
  step_runner(const step_runner&) = delete;
  step_runner& operator=(const step_runner&) = delete;
  ~step_runner();

  // The outcome of the outermost step, or the first refused one; throws what a step threw.
  outcome run(step root);

 private:
  friend class step;
  friend struct step::promise_type;
  void push(step::handle coroutine) { stack_.push_back(coroutine); }

  std::vector<step::handle> stack_;  // innermost last
  outcome refusal_;
  std::exception_ptr error_;
};

inline void step::promise_type::return_value(outcome value) {
  if (refused(value)) {
    runner->refusal_ = std::move(value);
  } else {
    *result = std::move(value);
  }
}

inline void step::promise_type::unhandled_exception() noexcept {
  runner->error_ = std::current_exception();
}

}  // namespace zeda::json_schema::detail
