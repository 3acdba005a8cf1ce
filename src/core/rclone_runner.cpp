#include "core/rclone_runner.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kestrane {
namespace {

#ifdef Q_OS_WIN

void lowerPriority(QProcess &process)
{
    // The CPU priority; Windows gives a child no lower disk class at creation.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= BELOW_NORMAL_PRIORITY_CLASS; });
}

#else

constexpr int transferNice = 10;

// Runs in the child between fork and exec: system calls alone, nothing that allocates or
// locks. What fails leaves the child at the priority it had, which still works.
void lowerChildPriority()
{
    // Never raises a Kestrane that was itself started lower.
    if (getpriority(PRIO_PROCESS, 0) < transferNice)
        setpriority(PRIO_PROCESS, 0, transferNice);
#if defined(SYS_ioprio_set)
    // The idle class, as the self-check's own reading: the schedulers that order the disk by
    // class (mq-deadline, BFQ) serve it once the others are served; mq-deadline still ages it
    // in after some seconds. Values from linux/ioprio.h, which glibc does not wrap.
    constexpr int whoProcess = 1;
    constexpr int classIdle = 3;
    constexpr int classShift = 13;
    syscall(SYS_ioprio_set, whoProcess, 0, classIdle << classShift);
#endif
}

void lowerPriority(QProcess &process)
{
    process.setChildProcessModifier(&lowerChildPriority);
}

#endif

} // namespace

bool isTransfer(const QStringList &arguments)
{
    static const QStringList transfers { QStringLiteral("copy"), QStringLiteral("copyto"), QStringLiteral("check") };
    return !arguments.isEmpty() && transfers.contains(arguments.front());
}

QString findRclone(const QString &executableFolder)
{
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("rclone.exe");
#else
    const QString name = QStringLiteral("rclone");
#endif
    if (!executableFolder.isEmpty()) {
        const QFileInfo beside(QDir(executableFolder).filePath(name));
        if (beside.isFile() && beside.isExecutable())
            return beside.absoluteFilePath();
    }
    return QStandardPaths::findExecutable(QStringLiteral("rclone"));
}

void RcloneCancel::cancel()
{
    m_cancelled = true;
    // Each run goes on from its program's end, as for any other end.
    for (QProcess *process : m_processes)
        process->kill();
}

QCoro::Task<RcloneRun> RcloneRunner::runCancellable(QStringList arguments, std::shared_ptr<RcloneCancel> cancel)
{
    if (cancel && cancel->isCancelled())
        co_return RcloneRun {};
    co_return co_await run(std::move(arguments));
}

ProcessRcloneRunner::ProcessRcloneRunner(QString executableFolder, QString program, QProcessEnvironment environment)
    : m_executableFolder(std::move(executableFolder))
    , m_program(std::move(program))
    , m_environment(std::move(environment))
{
}

ProcessRcloneRunner::~ProcessRcloneRunner()
{
    stop();
}

// Waits for the program's end. The run goes on from the event loop, not from inside the
// signal, so that it may delete its process; at exit, when no event loop turns any more,
// stop() ends the program and goes on with the run itself.
struct ProcessRcloneRunner::Ended {
    Running &running;
    bool await_ready() const { return running.process->state() == QProcess::NotRunning; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        running.waiter = waiter;
        QObject::connect(
            running.process, &QProcess::finished, running.process,
            [&running = running] {
                if (const std::coroutine_handle<> waiting = std::exchange(running.waiter, {}))
                    waiting.resume();
            },
            Qt::QueuedConnection);
    }
    void await_resume() const { }
};

void ProcessRcloneRunner::stop()
{
    m_stopped = true;
    while (!m_running.empty()) {
        Running *running = m_running.back();
        m_running.pop_back();
        QObject::disconnect(running->process, &QProcess::finished, nullptr, nullptr);
        running->process->kill();
        running->process->waitForFinished(10000);
        if (const std::coroutine_handle<> waiting = std::exchange(running->waiter, {}))
            waiting.resume();
    }
}

QCoro::Task<RcloneRun> ProcessRcloneRunner::run(QStringList arguments)
{
    co_return co_await runCancellable(std::move(arguments), {});
}

QCoro::Task<RcloneRun> ProcessRcloneRunner::runCancellable(QStringList arguments, std::shared_ptr<RcloneCancel> cancel)
{
    RcloneRun result;
    if (m_stopped || (cancel && cancel->isCancelled()))
        co_return result;
    const QString program = m_program.isEmpty() ? findRclone(m_executableFolder) : m_program;
    // A program that is not there fails to start without ever saying so to waitForStarted.
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        co_return result;
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setProgram(program);
    process->setArguments(arguments);
    // rclone may ask for a config password on its standard input: nobody is there to answer.
    process->setStandardInputFile(QProcess::nullDevice());
    if (m_lowPriorityTransfers && isTransfer(arguments))
        lowerPriority(*process);
    process->start();
    // Starting takes as long as an exec, and waiting for it here leaves nothing suspended
    // that an exit could not end.
    if (process->state() == QProcess::NotRunning || !process->waitForStarted(30000))
        co_return result;
    result.started = true;
    Running running { process.get(), {} };
    m_running.push_back(&running);
    if (cancel)
        cancel->m_processes.push_back(process.get());
    co_await Ended { running };
    std::erase(m_running, &running);
    if (cancel)
        std::erase(cancel->m_processes, process.get());
    if (m_stopped && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    co_return result;
}

} // namespace kestrane
