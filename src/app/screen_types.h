#pragma once

namespace kestrane {

// Makes the screens' C++ states creatable from QML ("Kestrane.Models"); once per process.
void registerScreenTypes();

} // namespace kestrane
