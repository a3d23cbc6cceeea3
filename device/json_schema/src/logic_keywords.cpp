// Keywords that combine subschemas over the same value. A branch that fails takes its defaults
// with it; the defaults of branches that validate stay in the patch.
#include <vector>

#include "compiler.hpp"
#include "keywords.hpp"

namespace zeda::json_schema::detail {
namespace {

// Stops at the first failing branch and reports the place and value of the inner error, not its
// own, with the inner reason appended. Nothing is rolled back here: the failure passes to the
// enclosing check, and a caller that goes on after it restores its own mark.
class all_of final : public keyword {
 public:
  explicit all_of(std::vector<const node*> branches) : branches_(std::move(branches)) {}

  step check(validation& state, const pointer& at, const json& instance) const override {
    for (const node* branch : branches_) {
      if (auto error = co_await branch->validate(state, at, instance)) {
        co_return fail(
            error->at, error->instance,
            "at least one subschema has failed, but all of them are required to validate - " +
                error->reason);
      }
    }
    co_return {};
  }

 private:
  std::vector<const node*> branches_;
};

// The first branch that validates decides, so the order in the schema matters: later branches are
// not tried and add no defaults. Each failed branch is rolled back before the next one starts.
class any_of final : public keyword {
 public:
  explicit any_of(std::vector<const node*> branches) : branches_(std::move(branches)) {}

  step check(validation& state, const pointer& at, const json& instance) const override {
    for (const node* branch : branches_) {
      const auto mark = state.mark();
      if (!co_await branch->validate(state, at, instance)) co_return {};
      state.rollback(mark);
    }
    co_return fail(at, instance,
                   "no subschema has succeeded, but one of them is required to validate");
  }

 private:
  std::vector<const node*> branches_;
};

// Unlike "anyOf" this cannot stop at the first success, since a later branch may succeed too.
// Results of fail, pass, fail count one success and validate; pass, pass ends at the second
// without trying the rest.
class one_of final : public keyword {
 public:
  explicit one_of(std::vector<const node*> branches) : branches_(std::move(branches)) {}

  step check(validation& state, const pointer& at, const json& instance) const override {
    std::size_t succeeded = 0;
    for (const node* branch : branches_) {
      const auto mark = state.mark();
      // A step yields an error or nothing, so a true result means that the branch failed.
      if (co_await branch->validate(state, at, instance)) {
        state.rollback(mark);
      } else if (++succeeded > 1) {
        co_return fail(
            at, instance,
            "more than one subschema has succeeded, but exactly one of them is required to "
            "validate");
      }
    }
    if (succeeded == 0) {
      co_return fail(at, instance,
                     "no subschema has succeeded, but one of them is required to validate");
    }
    co_return {};
  }

 private:
  std::vector<const node*> branches_;
};

// Inverts the result of its subschema. The rollback happens either way: if the subschema fails,
// the value is valid but must not gain defaults from a schema it does not match.
class not_keyword final : public keyword {
 public:
  explicit not_keyword(const node* negated) : negated_(negated) {}

  step check(validation& state, const pointer& at, const json& instance) const override {
    const auto mark = state.mark();
    const bool succeeded = !co_await negated_->validate(state, at, instance);
    state.rollback(mark);
    if (succeeded) {
      co_return fail(at, instance,
                     "the subschema has succeeded, but it is required to not validate");
    }
    co_return {};
  }

 private:
  const node* negated_;
};

// "if" only selects a branch; its own failure is never reported. When it holds, its defaults stay
// in the patch and those of "then" join them.
class conditional final : public keyword {
 public:
  conditional(const node* condition, const node* then_branch, const node* else_branch)
      : if_(condition), then_(then_branch), else_(else_branch) {}

  step check(validation& state, const pointer& at, const json& instance) const override {
    const auto mark = state.mark();
    if (!co_await if_->validate(state, at, instance)) {
      if (then_ != nullptr) co_return co_await then_->validate(state, at, instance);
      co_return {};
    }
    // The defaults of the failed condition go before "else" runs, so only those of "else" can
    // remain.
    state.rollback(mark);
    if (else_ != nullptr) co_return co_await else_->validate(state, at, instance);
    co_return {};
  }

 private:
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
