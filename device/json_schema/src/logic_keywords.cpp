// Keywords that combine subschemas over the same value. A branch that fails takes its defaults
// with it; the defaults of branches that validate stay in the patch.
#include <vector>

#include "compiler.hpp"
#include "keywords.hpp"

namespace zeda::json_schema::detail {
namespace {

// A logic keyword validates its subschemas over the value one after the other, in place while
// they are decided at once; from one that is a coroutine, the keyword goes on as a coroutine too.
class logic_keyword : public keyword {
 public:
  step check(validation& state, const place& at, const json& instance) const final {
    if (!state.may_nest_in_place()) return later(state, at, instance);
    const validation::in_place nested(state);
    progress done{0, 0, state.mark()};
    for (const node* next = first();;) {
      step branch = next->validate(state, at, instance);
      if (!branch.decided()) return go_on(state, at, instance, done, std::move(branch));
      outcome result = branch.take();
      if (refused(result)) return result;
      auto [following, answer] = after(done, std::move(result), state, at, instance);
      if (following == nullptr) return std::move(answer);
      next = following;
    }
  }

 protected:
  // How far the keyword has come: the subschema it is at, how many validated.
  struct progress {
    std::size_t index = 0;
    std::size_t succeeded = 0;
    std::size_t mark = 0;  // of the patch, to drop the defaults of a subschema that failed
  };
  // The next subschema to validate, or none and the keyword's outcome.
  struct decision {
    const node* next;
    outcome result;
  };

  virtual const node* first() const = 0;
  // Given the outcome of the subschema at `done`.
  virtual decision after(progress& done, outcome result, validation& state, const place& at,
                         const json& instance) const = 0;

 private:
  step go_on(validation& state, const place& at, const json& instance, progress done,
             step branch) const {
    outcome result = co_await branch;
    for (;;) {
      auto [following, answer] = after(done, std::move(result), state, at, instance);
      if (following == nullptr) co_return std::move(answer);
      result = co_await following->validate(state, at, instance);
    }
  }

  // Starts afresh from the runner's loop, where nothing is nested in place.
  step later(validation& state, const place& at, const json& instance) const {
    co_return co_await check(state, at, instance);
  }
};

// The subschemas of "allOf", "anyOf" and "oneOf".
class branches_keyword : public logic_keyword {
 public:
  explicit branches_keyword(std::vector<const node*> branches) : branches_(std::move(branches)) {}

 protected:
  const node* first() const final { return branches_.front(); }
  // The subschema after `done`, or null.
  const node* next(progress& done) const {
    return ++done.index < branches_.size() ? branches_[done.index] : nullptr;
  }

 private:
  std::vector<const node*> branches_;
};

class all_of final : public branches_keyword {
 public:
  using branches_keyword::branches_keyword;

 private:
  decision after(progress& done, outcome result, validation&, const place&,
                 const json&) const override {
    if (result) {
      result->around.push_back(nullptr);
      return {nullptr, std::move(result)};
    }
    return {next(done), {}};
  }
};

class any_of final : public branches_keyword {
 public:
  using branches_keyword::branches_keyword;

 private:
  // The patch's mark is the same before each branch: a failed one is rolled back.
  decision after(progress& done, outcome result, validation& state, const place& at,
                 const json& instance) const override {
    if (!result) return {nullptr, {}};
    state.rollback(done.mark);
    if (const node* following = next(done)) return {following, {}};
    return {nullptr, fail(at, instance,
                          "no subschema has succeeded, but one of them is required to validate")};
  }
};

class one_of final : public branches_keyword {
 public:
  using branches_keyword::branches_keyword;

 private:
  decision after(progress& done, outcome result, validation& state, const place& at,
                 const json& instance) const override {
    if (result) {
      state.rollback(done.mark);
    } else if (++done.succeeded > 1) {
      return {nullptr, fail(at, instance,
                            "more than one subschema has succeeded, but exactly one of them is "
                            "required to validate")};
    }
    done.mark = state.mark();
    if (const node* following = next(done)) return {following, {}};
    if (done.succeeded == 0) {
      return {nullptr, fail(at, instance,
                            "no subschema has succeeded, but one of them is required to validate")};
    }
    return {nullptr, {}};
  }
};

class not_keyword final : public logic_keyword {
 public:
  explicit not_keyword(const node* negated) : negated_(negated) {}

 private:
  const node* first() const override { return negated_; }
  decision after(progress& done, outcome result, validation& state, const place& at,
                 const json& instance) const override {
    state.rollback(done.mark);
    if (!result) {
      return {nullptr, fail(at, instance,
                            "the subschema has succeeded, but it is required to not validate")};
    }
    return {nullptr, {}};
  }

  const node* negated_;
};

class conditional final : public logic_keyword {
 public:
  conditional(const node* condition, const node* then_branch, const node* else_branch)
      : if_(condition), then_(then_branch), else_(else_branch) {}

 private:
  const node* first() const override { return if_; }
  // The outcome of "if" (index 0) picks "then" or "else" (index 1), whose outcome is the answer.
  decision after(progress& done, outcome result, validation& state, const place&,
                 const json&) const override {
    if (done.index++ > 0) return {nullptr, std::move(result)};
    if (result) state.rollback(done.mark);
    const node* branch = result ? else_ : then_;
    return {branch, {}};
  }

  const node* if_;
  const node* then_;
  const node* else_;
};

// Compiles the array under `keyword` in document order, which is the order in which the checks try
// the branches. An empty array is refused: "anyOf" and "oneOf" could never succeed with one.
std::vector<const node*> branches(const json& schema, const pointer& location, const char* keyword,
                                  compiler& subschemas) {
  const auto& list = schema.at(keyword);
  if (!list.is_array() || list.empty()) {
    schema_error(location, std::string("\"") + keyword + "\" must be a non-empty array");
  }
  std::vector<const node*> result;
  for (std::size_t i = 0; i < list.size(); ++i) {
    result.push_back(subschemas.subschema(location / keyword / i));
  }
  return result;
}

}  // namespace

// Each keyword becomes a check of its own, so a schema holding several of them must satisfy them
// all.
std::vector<keyword_ptr> make_logic_keywords(const json& schema, const pointer& location,
                                             compiler& subschemas) {
  std::vector<keyword_ptr> result;
  if (schema.contains("allOf")) {
    result.push_back(std::make_unique<all_of>(branches(schema, location, "allOf", subschemas)));
  }
  if (schema.contains("anyOf")) {
    result.push_back(std::make_unique<any_of>(branches(schema, location, "anyOf", subschemas)));
  }
  if (schema.contains("oneOf")) {
    result.push_back(std::make_unique<one_of>(branches(schema, location, "oneOf", subschemas)));
  }
  if (schema.contains("not")) {
    result.push_back(std::make_unique<not_keyword>(subschemas.subschema(location / "not")));
  }
  // "then" and "else" mean nothing without "if", so they are looked at only here. A missing branch
  // becomes null, which the check treats as success.
  if (schema.contains("if")) {
    auto optional_branch = [&](const char* keyword) {
      return schema.contains(keyword) ? subschemas.subschema(location / keyword) : nullptr;
    };
    result.push_back(std::make_unique<conditional>(
        subschemas.subschema(location / "if"), optional_branch("then"), optional_branch("else")));
  }
  return result;
}

}  // namespace zeda::json_schema::detail
