/*
 * Plays out several program starts inside one process, as SingleInstance objects competing for a
 * key. The first claim on a key succeeds. A later claim returns false and reaches the holder as
 * activationRequested, carrying the folder passed to claim; the spies count these signals while
 * waitUntil allows for their delivery.
 */
#include "app/single_instance.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

using namespace kestrane;

TEST(SingleInstanceTest, ASecondStartHandsOverToTheFirstAndTheKeyIsFreedAtItsEnd)
{
    // Twelve random hex digits keep this run's key apart from those of other runs.
    const QString key = QStringLiteral("kestrane-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    auto first = std::make_unique<SingleInstance>(key);
    ASSERT_TRUE(first->claim());
    QSignalSpy activations(first.get(), &SingleInstance::activationRequested);

    SingleInstance second(key);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(test::waitUntil([&] { return activations.count() == 1; }));

    // The second object is still alive here, so its refused claim must not keep the key taken.
    first.reset();
    SingleInstance third(key);
    EXPECT_TRUE(third.claim());
}

TEST(SingleInstanceTest, TheFirstLearnsWhereTheSecondStartCameFrom)
{
    const QString key = QStringLiteral("kestrane-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    SingleInstance first(key);
    ASSERT_TRUE(first.claim(QStringLiteral("/games/kestrane")));
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    for (const QString &folder : { QStringLiteral("/downloads/kestrane-new"), QStringLiteral("/games/kestrane") }) {
        SingleInstance second(key);
        EXPECT_FALSE(second.claim(folder));
    }
    ASSERT_TRUE(test::waitUntil([&] { return activations.count() == 2; }));
    EXPECT_EQ(activations[0][0].toString(), "/downloads/kestrane-new");
    EXPECT_EQ(activations[1][0].toString(), "/games/kestrane");
}
