// Arbitrary bytes into the settings reader. It must not crash or hang, and for bytes that
// read cleanly, the values written as a save writes them must read back unchanged.
#include "core/config_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using namespace kestrane;

namespace {

void print(const char *label, const ConfigValues &v)
{
    const auto text = [](const std::optional<QString> &s) {
        return s ? ("\"" + s->toUtf8().toHex(' ') + "\"") : QByteArray("none");
    };
    const auto rule = [](const std::optional<backup::KeepRule> &r) {
        return r ? std::to_string(r->last) + "/" + std::to_string(r->daily) + "/" + std::to_string(r->weekly)
                 : std::string("all");
    };
    std::fprintf(stderr, "%s: game %s, saves %s, backups %s, interval %s, on launch %d, keep launch %s manual %s\n",
        label, text(v.gameExecutablePath).constData(), text(v.saveDirectory).constData(),
        text(v.backupDirectory).constData(),
        v.backupIntervalMinutes ? std::to_string(*v.backupIntervalMinutes).c_str() : "none", int(v.backupOnLaunch),
        rule(v.keep.launch).c_str(), rule(v.keep.manual).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ConfigValues read;
    try {
        read = configfile::parse(QByteArrayView(data, qsizetype(size)));
    } catch (const std::runtime_error &) {
        return 0; // a refused file is a fine outcome; anything else thrown crashes the run
    }
    // A save writes all five values and the keep policy: what the file did not give is written as the setup
    // view could (an empty text, a number).
    ConfigValues expected = read;
    expected.gameExecutablePath = read.gameExecutablePath.value_or(QString());
    expected.saveDirectory = read.saveDirectory.value_or(QString());
    expected.backupDirectory = read.backupDirectory.value_or(QString());
    expected.backupIntervalMinutes = read.backupIntervalMinutes.value_or(0);
    const QByteArray written = configfile::serialize(*expected.gameExecutablePath, *expected.saveDirectory,
        *expected.backupDirectory, *expected.backupIntervalMinutes, expected.backupOnLaunch, expected.keep);
    try {
        const ConfigValues again = configfile::parse(written);
        if (again == expected)
            return 0;
        print("saved", expected);
        print("read back", again);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "a saved file does not read: %s\n%s\n", e.what(), written.constData());
    }
    std::abort();
}
