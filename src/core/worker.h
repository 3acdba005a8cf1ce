#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace kestrane {

namespace detail {

// The work and its outcome, handed from the GUI thread to a worker and back. Qt's own
// hand-off (thread pool, future, posted event) is invisible to ThreadSanitizer, since
// libQt6Core is not instrumented; taking this mutex on both sides makes the order visible.
// Uncontended, it costs nanoseconds against the microseconds of the thread-pool hop.
template <typename Fn> struct Handover {
    using Result = std::invoke_result_t<Fn>;
    using Value = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;

    std::mutex mutex;
    std::optional<Fn> fn;
    Value value {};
    std::exception_ptr error;

    void run()
    {
        std::lock_guard lock(mutex);
        try {
            if constexpr (std::is_void_v<Result>)
                (*fn)();
            else
                value.emplace((*fn)());
        } catch (...) {
            error = std::current_exception();
        }
        fn.reset();
    }
};

// Only the future and the hand-over enter the coroutine frame: GCC 12 mishandles
// class-type temporaries (such as lambdas) passed by value into a coroutine and destroys
// them twice.
template <typename Fn>
QCoro::Task<std::invoke_result_t<Fn>> awaitHandover(QFuture<void> done, std::unique_ptr<Handover<Fn>> handover)
{
    co_await done;
    std::unique_lock lock(handover->mutex);
    if (handover->error)
        std::rethrow_exception(handover->error);
    if constexpr (!std::is_void_v<std::invoke_result_t<Fn>>)
        co_return std::move(*handover->value);
}

} // namespace detail

// Runs blocking work off the GUI thread; the awaiting coroutine resumes on the GUI thread.
// Exceptions travel back unchanged (QFuture would wrap them).
template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> runOnWorker(QThreadPool *pool, Fn fn)
{
    auto handover = std::make_unique<detail::Handover<Fn>>();
    {
        std::lock_guard lock(handover->mutex);
        handover->fn.emplace(std::move(fn));
    }
    // A plain pointer: the awaiting coroutine owns the hand-over until the future has
    // finished, which is after run() returned, and Qt's task has nothing of it to destroy.
    QFuture<void> done = QtConcurrent::run(pool, [work = handover.get()] { work->run(); });
    return detail::awaitHandover<Fn>(std::move(done), std::move(handover));
}

template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> runOnWorker(Fn fn)
{
    return runOnWorker(QThreadPool::globalInstance(), std::move(fn));
}

} // namespace kestrane
