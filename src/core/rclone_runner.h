#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <coroutine>
#include <memory>
#include <vector>

class QProcess;

namespace kestrane {

// What one run of rclone gave back.
struct RcloneRun {
    bool started = false; // false: there is no rclone to run (or it could not be started)
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return started && exitCode == 0; }
};

// Ends the runs of one piece of work and no other's (the player cancels a restore while the
// uploads go on): its runs under way end at once, their program killed, and those asked for
// after it fail without starting. Used on the thread that runs them.
class RcloneCancel {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    // For work beside the runs that stops between reads (a copy read against its list).
    const std::atomic<bool> *flag() const { return &m_cancelled; }

private:
    friend class ProcessRcloneRunner;
    std::atomic<bool> m_cancelled { false };
    std::vector<QProcess *> m_processes; // the runs under way
};

// Runs rclone with a list of arguments, never through a shell: what the player typed can
// never become a command. Behind an interface so that the uploads can be tested against
// scripted answers as well as the real program.
class RcloneRunner {
public:
    virtual ~RcloneRunner() = default;
    virtual QCoro::Task<RcloneRun> run(QStringList arguments) = 0;
    // As run, ended early by `cancel` (none: as run). This default only refuses to start once
    // cancelled; the program's runner also ends the run under way.
    virtual QCoro::Task<RcloneRun> runCancellable(QStringList arguments, std::shared_ptr<RcloneCancel> cancel);
    // Ends the runs under way at once and refuses new ones (the program is ending): each run
    // under way has ended, its program gone, when stop returns.
    virtual void stop() = 0;
};

// Whether a run moves or reads a copy's bytes (a transfer, a check, a copy of a list or a
// note), as opposed to the quick questions the Settings view waits for: transfers run at low
// CPU and disk priority, so that an upload never slows the game or a tick's refresh.
bool isTransfer(const QStringList &arguments);

// Where rclone is: beside the executable (the Windows package bundles it), else on PATH;
// empty when it is nowhere.
QString findRclone(const QString &executableFolder);

class ProcessRcloneRunner : public RcloneRunner {
public:
    // An empty program means findRclone(executableFolder) at each run, so that an rclone
    // installed while Kestrane runs is found.
    explicit ProcessRcloneRunner(QString executableFolder, QString program = {},
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());
    ~ProcessRcloneRunner() override;

    QCoro::Task<RcloneRun> run(QStringList arguments) override;
    QCoro::Task<RcloneRun> runCancellable(QStringList arguments, std::shared_ptr<RcloneCancel> cancel) override;
    void stop() override;

    // On by default; off, transfers run at the priority of the rest (the bench compares both).
    void setLowPriorityTransfers(bool low) { m_lowPriorityTransfers = low; }

private:
    // One program under way and the run that waits for its end.
    struct Running {
        QProcess *process = nullptr;
        std::coroutine_handle<> waiter;
    };
    struct Ended;

    QString m_executableFolder;
    QString m_program;
    QProcessEnvironment m_environment;
    std::vector<Running *> m_running;
    bool m_stopped = false;
    bool m_lowPriorityTransfers = true;
};

} // namespace kestrane
