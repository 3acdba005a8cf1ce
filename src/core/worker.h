#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

namespace kestrane {

namespace detail {

template <typename Result> struct WorkerOutcome {
    std::optional<Result> value;
    std::exception_ptr error;
};

template <> struct WorkerOutcome<void> {
    std::exception_ptr error;
};

// Only the future enters the coroutine frame: GCC 12 mishandles class-type temporaries
// (such as lambdas) passed by value into a coroutine and destroys them twice.
template <typename Result> QCoro::Task<Result> awaitOutcome(QFuture<WorkerOutcome<Result>> future)
{
    WorkerOutcome<Result> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*outcome.value);
}

} // namespace detail

// Runs blocking work off the GUI thread; the awaiting coroutine resumes on the GUI thread.
// Exceptions travel back unchanged (QFuture would wrap them).
template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> runOnWorker(QThreadPool *pool, Fn fn)
{
    using Result = std::invoke_result_t<Fn>;
    auto future = QtConcurrent::run(pool, [fn = std::move(fn)]() mutable {
        detail::WorkerOutcome<Result> outcome;
        try {
            if constexpr (std::is_void_v<Result>)
                fn();
            else
                outcome.value.emplace(fn());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    return detail::awaitOutcome<Result>(std::move(future));
}

template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> runOnWorker(Fn fn)
{
    return runOnWorker(QThreadPool::globalInstance(), std::move(fn));
}

} // namespace kestrane
