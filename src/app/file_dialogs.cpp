#include "app/file_dialogs.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QPalette>
#include <QPointer>
#include <QQmlEngine>

#include <memory>
#include <stdexcept>

namespace kestrane {
namespace {

constexpr const char *dialogsProperty = "_kestraneFileDialogs";

// Qt reads the patterns of a name filter from its last parentheses, separated by spaces (its
// Windows dialog hands them on as the native ";" list); with the details hidden, what comes
// before them is the label the dialog shows: the label as given, commas and all.
QString qtNameFilter(const files::FileTypeFilter &filter)
{
    QString patterns = QString::fromStdString(filter.pattern);
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(filter.label), patterns);
}

// Where the toolkit draws the dialog itself (no native one), it matches the dark window.
QPalette darkPalette()
{
    QPalette palette;
    const QColor window(0x25, 0x25, 0x25), base(0x1D, 0x1D, 0x1D), text(Qt::white), primary(0xFE, 0x02, 0x88);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x75, 0x75, 0x75));
    palette.setColor(QPalette::Highlight, primary);
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x75, 0x75, 0x75));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x75, 0x75, 0x75));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x75, 0x75, 0x75));
    return palette;
}

struct DialogDeleter {
    void operator()(QFileDialog *dialog) const { dialog->deleteLater(); }
};

// Opens the dialog without a nested event loop and waits for its answer. Modal to its
// owner and kept in front of it, so that it cannot fall behind the window.
QCoro::Task<std::optional<QString>> runDialog(std::unique_ptr<QFileDialog, DialogDeleter> dialog, DialogPlace place)
{
    if (!place.folder.isEmpty())
        dialog->setDirectory(place.folder);
    if (!place.file.isEmpty())
        dialog->selectFile(place.file);
    dialog->setPalette(darkPalette());
    dialog->setWindowModality(place.owner ? Qt::WindowModal : Qt::ApplicationModal);
    if (place.owner) {
        dialog->winId(); // creates the native window, so that it can have a transient parent
        if (QWindow *handle = dialog->windowHandle())
            handle->setTransientParent(place.owner);
    }
    dialog->open();
    const int result = co_await qCoro(dialog.get(), &QFileDialog::finished);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.size() != 1 || chosen.first().isEmpty())
        throw std::runtime_error("The dialog returned no path");
    co_return QDir::toNativeSeparators(chosen.first());
}

} // namespace

FileDialogs *FileDialogs::of(const QQmlEngine *engine)
{
    if (engine) {
        if (auto *installed = static_cast<FileDialogs *>(engine->property(dialogsProperty).value<void *>()))
            return installed;
    }
    static PlatformFileDialogs platform;
    return &platform;
}

void FileDialogs::install(QQmlEngine *engine, FileDialogs *dialogs)
{
    engine->setProperty(dialogsProperty, QVariant::fromValue(static_cast<void *>(dialogs)));
}

QStringList nameFiltersFor(const files::FileTypeFilter &filter)
{
    // Only what can start the game: anything else picked here could never be launched.
    return { qtNameFilter(filter) };
}

QCoro::Task<std::optional<QString>> PlatformFileDialogs::openFile(
    QString title, files::FileTypeFilter filter, DialogPlace place)
{
    std::unique_ptr<QFileDialog, DialogDeleter> dialog(new QFileDialog(nullptr, title));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setNameFilters(nameFiltersFor(filter));
    return runDialog(std::move(dialog), std::move(place));
}

QCoro::Task<std::optional<QString>> PlatformFileDialogs::chooseFolder(QString title, DialogPlace place)
{
    std::unique_ptr<QFileDialog, DialogDeleter> dialog(new QFileDialog(nullptr, title));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    place.file.clear();
    return runDialog(std::move(dialog), std::move(place));
}

} // namespace kestrane
