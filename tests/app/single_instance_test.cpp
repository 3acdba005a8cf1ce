/*
 * Claims one key from three instances in turn: a refused claim signals the holder, whose
 * destruction frees the key.
 */
#include "app/single_instance.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

using namespace kestrane;

TEST(SingleInstanceTest, ASecondStartHandsOverToTheFirstAndTheKeyIsFreedAtItsEnd)
{
    // Random per run, so no other process already holds the key.
    const QString key = QStringLiteral("kestrane-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    auto first = std::make_unique<SingleInstance>(key);
    ASSERT_TRUE(first->claim());
    QSignalSpy activations(first.get(), &SingleInstance::activationRequested);

    SingleInstance second(key);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(test::waitUntil([&] { return activations.count() == 1; }));

    // The second instance is still alive here, so its refused claim must not keep the key taken.
    first.reset();
    SingleInstance third(key);
    EXPECT_TRUE(third.claim());
}
