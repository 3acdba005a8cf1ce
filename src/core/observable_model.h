#pragma once

#include <QObject>

namespace kestrane {

// Base of the long-lived models. Listeners connect to changed(); Qt calls them in the
// order in which they connected.
class ObservableModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void changed();

protected:
    void notify() { Q_EMIT changed(); }
};

} // namespace kestrane
