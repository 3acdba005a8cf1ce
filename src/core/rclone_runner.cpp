#include "core/rclone_runner.h"

#include <QCoroProcess>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

namespace kestrane {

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

void ProcessRcloneRunner::stop()
{
    if (m_running)
        m_running->kill();
}

QCoro::Task<RcloneRun> ProcessRcloneRunner::run(QStringList arguments)
{
    RcloneRun result;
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
    m_running = process.get();
    process->start();
    if (process->state() == QProcess::NotRunning || !co_await qCoro(*process).waitForStarted(-1))
        co_return result;
    result.started = true;
    co_await qCoro(*process).waitForFinished(-1);
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    co_return result;
}

} // namespace kestrane
