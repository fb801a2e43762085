// store/try.h: early returns for the store's step-by-step operations.
// Private to the store.
#pragma once

// Runs one step; on failure returns its error, else moves its value into
// target.
#define PELGO_TRY(target, expr)                       \
  do {                                                \
    auto try_value_ = (expr);                         \
    if (!try_value_) return fail(try_value_.error()); \
    target = std::move(*try_value_);                  \
  } while (0)

// Runs one step that gives no value; on failure returns its error.
#define PELGO_CHECK(expr)                                 \
  do {                                                    \
    auto check_value_ = (expr);                           \
    if (!check_value_) return fail(check_value_.error()); \
  } while (0)

// Runs one step and declares `name` holding its value; on failure returns
// its error.
#define PELGO_LET(name, expr)                                   \
  auto name##_result_ = (expr);                                 \
  if (!name##_result_) return fail(name##_result_.error());     \
  auto name = std::move(*name##_result_)
