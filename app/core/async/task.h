// The application's asynchronous work: coroutines on the engine's task runner.
//
//   Task<T>        a lazy coroutine: it starts when awaited (or spawned) and resumes its awaiter
//                  when it ends; an exception inside it reaches the awaiter.
//   Future<T>      a value set once, awaited by any number of coroutines; each waiter resumes as
//                  a task of the runner, never inside Set.
//   sleep(d)       resumes after `d` on the loop's clock.
//   withTimeout    the task's value, or none when `d` passed first; the task runs on unawaited.
//   whenAll/Any    every value in order / the index and value of the first to end.
//   SharedTask<T>  single flight: callers while a run is going on all await that run.
//   spawn          unawaited work; an exception that escapes is logged and goes to the crash hook.
//   Lifetime       an owner's token; work that resumes after the owner is gone checks it first.
//
// Everything runs on the UI thread. A coroutine suspended on a callback that never comes (the
// engine dropped it at its end) stays suspended; its frame goes with the process.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/async/loop.h"

namespace zivo::app {

template <class T>
class Task;

namespace internal {

template <class T>
struct Stored {
  using type = T;
};
template <>
struct Stored<void> {
  using type = std::monostate;
};

template <class T>
struct PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T Take() { return std::move(*value); }
};
template <>
struct PromiseBase<void> {
  void return_void() {}
  void Take() {}
};

}  // namespace internal

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : internal::PromiseBase<T> {
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          if (auto next = h.promise().continuation)
            return next;
          return std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_)
        h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_)
      h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  T await_resume() {
    if (h_.promise().error)
      std::rethrow_exception(h_.promise().error);
    return h_.promise().Take();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// A value set once. Waiters resume through the loop, in the order they began to wait.
template <class T>
class Future {
 public:
  Future() : state_(std::make_shared<State>()) {}

  // The first Set counts; false for a later one.
  bool Set(T value) const {
    if (state_->value)
      return false;
    state_->value.emplace(std::move(value));
    for (std::coroutine_handle<> h : std::exchange(state_->waiters, {}))
      CurrentLoop().Post([h] { h.resume(); });
    return true;
  }
  bool IsSet() const { return state_->value.has_value(); }
  bool SameAs(const Future& other) const { return state_ == other.state_; }
  const std::optional<T>& value() const { return state_->value; }

  // co_await gives a copy of the value to each waiter.
  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<typename Future::State> state;
      bool await_ready() const { return state->value.has_value(); }
      void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
      T await_resume() const { return *state->value; }
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    std::optional<T> value;
    std::vector<std::coroutine_handle<>> waiters;
  };
  std::shared_ptr<State> state_;
};

namespace internal {

// What a task ended with: its value or its exception.
template <class T>
struct Outcome {
  std::optional<typename Stored<T>::type> value;
  std::exception_ptr error;
};

// Runs eagerly and frees itself at the end.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }  // the bodies below catch everything
  };
};

template <class T, class Done>
Detached RunDetached(Task<T> task, Done done) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  done(std::move(out));
}

std::string Describe(const std::exception_ptr& error);

template <class T>
auto Unwrap(Outcome<T> out) {
  if (out.error)
    std::rethrow_exception(out.error);
  if constexpr (std::is_void_v<T>)
    return;
  else
    return std::move(*out.value);
}

}  // namespace internal

// Starts `task` now; it runs to its first wait inside this call.
template <class T>
void spawn(Task<T> task) {
  internal::RunDetached(std::move(task), [](internal::Outcome<T> out) {
    if (out.error)
      ReportEscaped(out.error);
  });
}

// Resumes the caller through the loop after `d`.
inline auto sleep(std::chrono::nanoseconds d) {
  struct Awaiter {
    std::chrono::nanoseconds d;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      CurrentLoop().PostDelayed(d, [h] { h.resume(); });
    }
    void await_resume() const {}
  };
  return Awaiter{d};
}

template <class T>
using Value = typename internal::Stored<T>::type;

// The task's value, or none when `d` passed first. A task that loses runs on; its value is
// dropped.
template <class T>
Task<std::optional<Value<T>>> withTimeout(Task<T> task, std::chrono::nanoseconds d) {
  Future<internal::Outcome<T>> done;
  internal::RunDetached(std::move(task),
                        [done](internal::Outcome<T> out) { done.Set(std::move(out)); });
  if (!done.IsSet())
    CurrentLoop().PostDelayed(d, [done] { done.Set({}); });
  internal::Outcome<T> out = co_await done;
  if (out.error)
    std::rethrow_exception(out.error);
  co_return std::move(out.value);
}

// Every task's value, in the order of `tasks`; the first exception (in that order) once all ended.
template <class T>
Task<std::vector<Value<T>>> whenAll(std::vector<Task<T>> tasks) {
  struct State {
    std::vector<internal::Outcome<T>> outs;
    std::size_t left = 0;
    Future<bool> all;
  };
  auto state = std::make_shared<State>();
  state->outs.resize(tasks.size());
  state->left = tasks.size();
  if (tasks.empty())
    state->all.Set(true);
  for (std::size_t i = 0; i < tasks.size(); ++i)
    internal::RunDetached(std::move(tasks[i]), [state, i](internal::Outcome<T> out) {
      state->outs[i] = std::move(out);
      if (--state->left == 0)
        state->all.Set(true);
    });
  co_await state->all;
  std::vector<Value<T>> values;
  for (auto& out : state->outs) {
    if (out.error)
      std::rethrow_exception(out.error);
    values.push_back(std::move(*out.value));
  }
  co_return values;
}

// The index and value (or exception) of the first task to end; the others run on. `tasks` must
// not be empty.
template <class T>
Task<std::pair<std::size_t, Value<T>>> whenAny(std::vector<Task<T>> tasks) {
  Future<std::pair<std::size_t, internal::Outcome<T>>> first;
  for (std::size_t i = 0; i < tasks.size(); ++i)
    internal::RunDetached(std::move(tasks[i]), [first, i](internal::Outcome<T> out) {
      first.Set({i, std::move(out)});
    });
  auto [index, out] = co_await first;
  if (out.error)
    std::rethrow_exception(out.error);
  co_return std::pair<std::size_t, Value<T>>(index, std::move(*out.value));
}

// Single flight: Run starts `make()` unless a run is going on, and every caller awaits the same
// run. After it ended the next Run starts a new one.
template <class T>
class SharedTask {
 public:
  Task<T> Run(std::move_only_function<Task<T>()> make) {
    if (running_)
      return Await(*running_);
    Future<internal::Outcome<T>> run;
    running_ = run;
    internal::RunDetached(make(), [this, run, flag = alive_](internal::Outcome<T> out) {
      if (*flag && running_ && running_->SameAs(run))
        running_.reset();
      run.Set(std::move(out));
    });
    return Await(run);
  }
  bool running() const { return running_.has_value(); }

  SharedTask() = default;
  SharedTask(const SharedTask&) = delete;
  SharedTask& operator=(const SharedTask&) = delete;
  ~SharedTask() { *alive_ = false; }

 private:
  static Task<T> Await(Future<internal::Outcome<T>> run) {
    co_return internal::Unwrap<T>(co_await run);
  }
  std::optional<Future<internal::Outcome<T>>> running_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// An owner's lifetime. Tokens outlive the owner and tell whether it is still there.
class LifetimeToken {
 public:
  LifetimeToken() = default;
  bool alive() const { return alive_ && *alive_; }
  explicit operator bool() const { return alive(); }

 private:
  friend class Lifetime;
  explicit LifetimeToken(std::shared_ptr<const bool> alive) : alive_(std::move(alive)) {}
  std::shared_ptr<const bool> alive_;
};

class Lifetime {
 public:
  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() { End(); }

  LifetimeToken token() const { return LifetimeToken(alive_); }
  // Ends it early (dispose): every token reads dead from here on.
  void End() { *alive_ = false; }
  bool alive() const { return *alive_; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A one-shot timer on the loop. Start replaces a pending run; Cancel and the owner's end (the
// token) keep it from running.
class Timer {
 public:
  Timer() = default;
  explicit Timer(LifetimeToken owner) : owner_(std::move(owner)), has_owner_(true) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Cancel(); }

  void Start(std::chrono::nanoseconds delay, std::move_only_function<void()> fn);
  void Cancel();
  bool pending() const { return pending_ && *pending_; }

 private:
  LifetimeToken owner_;
  bool has_owner_ = false;
  std::shared_ptr<bool> pending_;
};

}  // namespace zivo::app
