#include "core/config_manager.h"

#include "base/ini_document.h"
#include "base/path_rules.h"
#include "base/text_rules.h"
#include "core/worker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace kestrane {
namespace {

constexpr const char *section = "Paths";

QVariant optionalValue(const std::optional<QString> &v)
{
    return v ? QVariant(*v) : QVariant();
}

std::optional<QString> optionalText(const std::optional<std::string> &v)
{
    return v ? std::optional<QString>(QString::fromStdString(*v)) : std::nullopt;
}

IniDocument readDocument(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    std::string content = file.readAll().toStdString();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    if (!text::isValidUtf8(content))
        throw std::runtime_error("The file is not valid UTF-8");
    // Notepad writes a byte-order mark; it is no part of the first line.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0)
        content.erase(0, 3);
    return IniDocument::parse(text::splitLines(content));
}

void writeWhole(const QString &path, const QByteArray &bytes)
{
    // Written beside the old file and renamed over it, so that a crash or a full disk
    // never leaves a truncated configuration.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error(QStringLiteral("Could not write %1: %2")
                                     .arg(QDir::toNativeSeparators(path), file.errorString())
                                     .toStdString());
    }
}

bool isFile(const std::optional<QString> &path)
{
    const QFileInfo info(*path);
    return info.exists() && !info.isDir();
}

bool isFolder(const std::optional<QString> &path)
{
    return QFileInfo(*path).isDir();
}

} // namespace

ConfigManager::ConfigManager(QString executableFolder, QObject *parent)
    : ObservableModel(parent)
    , m_executableFolder(std::move(executableFolder))
{
}

QCoro::Task<> ConfigManager::init()
{
    QString folder = m_executableFolder;
    if (folder.isEmpty())
        folder = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    m_configFile = QString::fromStdString(paths::join(QDir::toNativeSeparators(folder).toStdString(), fileName));
    co_await loadConfig();
}

QCoro::Task<> ConfigManager::loadConfig()
{
    if (!m_configFile)
        co_return;
    const QString path = *m_configFile;
    const bool exists = co_await runOnWorker([path] { return QFileInfo(path).isFile(); });
    if (exists) {
        try {
            const IniDocument doc = co_await runOnWorker([path] { return readDocument(path); });
            m_gameExecutablePath = optionalText(doc.value(section, "GameExecutablePath"));
            m_saveDirectory = optionalText(doc.value(section, "SaveDirectory"));
            m_backupDirectory = optionalText(doc.value(section, "BackupDirectory"));
            if (const auto interval = doc.value(section, "BackupIntervalMinutes")) {
                const auto parsed = text::parseIntegerText(*interval);
                m_backupIntervalMinutes = parsed ? std::optional<qint64>(*parsed) : std::nullopt;
            }
            const auto onLaunch = doc.value(section, "BackupOnLaunch");
            m_backupOnLaunch = !onLaunch || QString::fromStdString(*onLaunch).toLower() == QLatin1String("true");
        } catch (const std::exception &e) {
            qDebug().noquote() << "Error reading config file: " + QString::fromStdString(e.what());
        }
    }
    m_isLoaded = true;
    notify();
}

QCoro::Task<> ConfigManager::savePaths(QString gameExecutablePath, QString saveDirectory, QString backupDirectory,
    qint64 backupIntervalMinutes, bool backupOnLaunch)
{
    m_gameExecutablePath = gameExecutablePath;
    m_saveDirectory = saveDirectory;
    m_backupDirectory = backupDirectory;
    m_backupIntervalMinutes = backupIntervalMinutes;
    m_backupOnLaunch = backupOnLaunch;

    IniDocument doc;
    doc.addSection(section);
    doc.setValue(section, "GameExecutablePath", gameExecutablePath.toStdString());
    doc.setValue(section, "SaveDirectory", saveDirectory.toStdString());
    doc.setValue(section, "BackupDirectory", backupDirectory.toStdString());
    doc.setValue(section, "BackupIntervalMinutes", std::to_string(backupIntervalMinutes));
    doc.setValue(section, "BackupOnLaunch", backupOnLaunch ? "true" : "false");

    if (m_configFile) {
        const QString path = *m_configFile;
        const QByteArray bytes = QByteArray::fromStdString(doc.serialize());
        co_await runOnWorker([path, bytes] { writeWhole(path, bytes); });
    }
    notify();
}

bool ConfigManager::isConfigured() const
{
    if (!m_gameExecutablePath || !m_saveDirectory || !m_backupDirectory || !m_backupIntervalMinutes)
        return false;
    return isFile(m_gameExecutablePath) && isFolder(m_saveDirectory) && isFolder(m_backupDirectory);
}

QVariant ConfigManager::gameExecutablePathValue() const
{
    return optionalValue(m_gameExecutablePath);
}

QVariant ConfigManager::saveDirectoryValue() const
{
    return optionalValue(m_saveDirectory);
}

QVariant ConfigManager::backupDirectoryValue() const
{
    return optionalValue(m_backupDirectory);
}

QVariant ConfigManager::backupIntervalMinutesValue() const
{
    return m_backupIntervalMinutes ? QVariant(*m_backupIntervalMinutes) : QVariant();
}

} // namespace kestrane
