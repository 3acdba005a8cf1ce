#include "core/config_file.h"

#include "base/ini_document.h"
#include "base/text_rules.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <stdexcept>

namespace kestrane::configfile {
namespace {

constexpr const char *section = "Paths";
constexpr const char *keepSection = "Keep";

struct KeepKeys {
    const char *last;
    const char *daily;
    const char *weekly;
};
constexpr KeepKeys launchKeys { "LaunchLast", "LaunchDaily", "LaunchWeekly" };
constexpr KeepKeys manualKeys { "ManualLast", "ManualDaily", "ManualWeekly" };

// A kind has a rule when any of its keys is there; a count that does not parse or is out
// of range keeps every copy of that kind, the safe reading of a hand-edited file.
std::optional<backup::KeepRule> keepRule(const IniDocument &doc, const KeepKeys &keys)
{
    const auto last = doc.value(keepSection, keys.last);
    const auto daily = doc.value(keepSection, keys.daily);
    const auto weekly = doc.value(keepSection, keys.weekly);
    if (!last && !daily && !weekly)
        return std::nullopt;
    const auto count = [](const std::optional<std::string> &v) -> std::optional<int> {
        if (!v)
            return 0;
        const auto n = text::parseIntegerText(*v);
        if (!n || *n < 0 || *n > maxKeepCount)
            return std::nullopt;
        return int(*n);
    };
    const auto l = count(last), d = count(daily), w = count(weekly);
    if (!l || !d || !w)
        return std::nullopt;
    return backup::KeepRule { *l, *d, *w };
}

void setKeepRule(IniDocument &doc, const KeepKeys &keys, const backup::KeepRule &rule)
{
    const auto text = [](int n) { return std::to_string(std::clamp(n, 0, maxKeepCount)); };
    doc.setValue(keepSection, keys.last, text(rule.last));
    doc.setValue(keepSection, keys.daily, text(rule.daily));
    doc.setValue(keepSection, keys.weekly, text(rule.weekly));
}

// QString::fromUtf8 drops a leading U+FEFF; a value that starts with one must come back
// as it was saved.
QString wholeText(const std::string &utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}

std::optional<QString> optionalText(const std::optional<std::string> &v)
{
    return v ? std::optional<QString>(wholeText(*v)) : std::nullopt;
}

[[noreturn]] void tooLarge()
{
    throw std::runtime_error("file too large");
}

} // namespace

ConfigValues parse(QByteArrayView bytes)
{
    if (bytes.size() > maxSize)
        tooLarge();
    std::string_view content(bytes.data(), std::size_t(bytes.size()));
    if (!text::isValidUtf8(content))
        throw std::runtime_error("The file is not valid UTF-8");
    // Notepad writes a byte-order mark; it is no part of the first line.
    if (content.substr(0, 3) == "\xEF\xBB\xBF")
        content.remove_prefix(3);
    const IniDocument doc = IniDocument::parse(text::splitLines(content));

    ConfigValues values;
    values.gameExecutablePath = optionalText(doc.value(section, "GameExecutablePath"));
    values.saveDirectory = optionalText(doc.value(section, "SaveDirectory"));
    values.backupDirectory = optionalText(doc.value(section, "BackupDirectory"));
    if (const auto interval = doc.value(section, "BackupIntervalMinutes"))
        values.backupIntervalMinutes = text::parseIntegerText(*interval);
    const auto onLaunch = doc.value(section, "BackupOnLaunch");
    values.backupOnLaunch = !onLaunch || wholeText(*onLaunch).toLower() == QLatin1String("true");
    values.keep.launch = keepRule(doc, launchKeys);
    values.keep.manual = keepRule(doc, manualKeys);
    values.secondPlace = secondplace::read(doc);
    return values;
}

QByteArray serialize(const QString &gameExecutablePath, const QString &saveDirectory, const QString &backupDirectory,
    qint64 backupIntervalMinutes, bool backupOnLaunch, const backup::KeepPolicy &keep)
{
    IniDocument doc;
    doc.addSection(section);
    doc.setValue(section, "GameExecutablePath", gameExecutablePath.toStdString());
    doc.setValue(section, "SaveDirectory", saveDirectory.toStdString());
    doc.setValue(section, "BackupDirectory", backupDirectory.toStdString());
    doc.setValue(section, "BackupIntervalMinutes", std::to_string(backupIntervalMinutes));
    doc.setValue(section, "BackupOnLaunch", backupOnLaunch ? "true" : "false");
    // The default writes nothing more: the file stays as it always was.
    if (!keep.keepsEverything()) {
        doc.addSection(keepSection);
        if (keep.launch)
            setKeepRule(doc, launchKeys, *keep.launch);
        if (keep.manual)
            setKeepRule(doc, manualKeys, *keep.manual);
    }
    return QByteArray::fromStdString(doc.serialize());
}

ConfigValues read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    if (file.size() > maxSize)
        tooLarge();
    // The size can change between the check and the read; one byte more tells.
    const QByteArray content = file.read(maxSize + 1);
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    return parse(content);
}

void write(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    const auto fail = [&] {
        throw std::runtime_error(QStringLiteral("Could not write %1: %2")
                                     .arg(QDir::toNativeSeparators(path), file.errorString())
                                     .toStdString());
    };
    // Unbuffered, so that a full disk shows at the write that meets it: a buffered write
    // fails only at the flush inside commit(), which would still rename a short file over
    // the old one. A short write is tried again for the rest, which then fails with the
    // system's reason ("No space left on device"). Not committing leaves the old file as
    // it was and removes the temporary one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail();
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            fail();
        done += qsizetype(written);
    }
    if (!file.flush() || file.error() != QFileDevice::NoError || !file.commit())
        fail();
}

} // namespace kestrane::configfile
