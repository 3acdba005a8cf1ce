// Time to read settings files with many keys: it grows in step with the file's size.
//
// Usage: config_bench

#include "core/config_file.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

// `keys` distinct entries in [Paths], one of them the game path.
QByteArray settingsWith(int keys)
{
    QByteArray content = "\n[Paths]\nGameExecutablePath = D:\\Games\\game.exe\n";
    for (int i = 1; i < keys; ++i)
        content += "Key" + QByteArray::number(i) + " = value " + QByteArray::number(i) + '\n';
    return content;
}

double medianMs(const QByteArray &content)
{
    double times[5];
    for (double &t : times) {
        const auto start = std::chrono::steady_clock::now();
        try {
            kestrane::configfile::parse(content);
        } catch (const std::runtime_error &) {
        }
        t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(std::begin(times), std::end(times));
    return times[2];
}

} // namespace

int main()
{
    std::printf("%10s %12s %10s %14s\n", "keys", "bytes", "ms", "ns per byte");
    for (int keys : { 1000, 10000, 40000, 46000 }) {
        const QByteArray content = settingsWith(keys);
        const double ms = medianMs(content);
        std::printf("%10d %12lld %10.2f %14.1f\n", keys, static_cast<long long>(content.size()), ms,
            ms * 1e6 / double(content.size()));
    }
    const QByteArray tooLarge = settingsWith(60000);
    std::printf("%10d %12lld %10.3f   (over 1 MB: refused)\n", 60000, static_cast<long long>(tooLarge.size()),
        medianMs(tooLarge));
    return 0;
}
