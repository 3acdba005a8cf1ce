#include "app/window_placement.h"

#include <gtest/gtest.h>

using namespace kestrane;

// Screens as Qt reports them: in logical pixels, that is the physical size divided by the
// scale (QT_SCALE_FACTOR, or the desktop's scaling).
TEST(WindowFit, TheWindowFitsTheScreenUnderThePointerAtEveryScale)
{
    const QMargins frame(1, 30, 1, 1); // a title bar and thin borders
    struct Case {
        const char *screen;
        QRect geometry, workArea;
        QMargins frame;
        QSize size;
        QPoint position;
        QSize minimum;
    };
    const Case cases[] = {
        // The specified 800 x 600, centred, wherever it fits.
        { "1920x1080 at 1", { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, frame, { 800, 600 }, { 560, 220 },
            { 640, 480 } },
        { "1920x1080 at 1.5", { 0, 0, 1280, 720 }, { 0, 0, 1280, 693 }, frame, { 800, 600 }, { 240, 47 },
            { 640, 480 } },
        { "1366x768 at 1", { 0, 0, 1366, 768 }, { 0, 0, 1366, 728 }, frame, { 800, 600 }, { 283, 64 }, { 640, 480 } },
        // Too short: as tall as the work area allows, the title bar inside it.
        { "1920x1080 at 2", { 0, 0, 960, 540 }, { 0, 0, 960, 520 }, frame, { 800, 489 }, { 80, 30 }, { 640, 480 } },
        { "1920x1080 at 2, frame not known yet", { 0, 0, 960, 540 }, { 0, 0, 960, 520 }, {}, { 800, 520 }, { 80, 0 },
            { 640, 480 } },
        { "800x600 without a work area", { 0, 0, 800, 600 }, {}, frame, { 798, 569 }, { 1, 30 }, { 640, 480 } },
        // Smaller than the minimum: the minimum gives way too.
        { "640x480 at 2", { 0, 0, 320, 240 }, { 0, 0, 320, 240 }, frame, { 318, 209 }, { 1, 30 }, { 318, 209 } },
        // 1280 x 800 at 2 with a 32 px panel at the top, once the frame (a 20 px title bar,
        // a 5 px bottom edge) is known: the window and its frame fit below the panel.
        { "1280x800 at 2, panel at the top", { 0, 0, 640, 400 }, { 0, 16, 640, 384 }, { 0, 10, 0, 3 }, { 640, 371 },
            { 0, 26 }, { 640, 371 } },
        // A second display right of the first, with its taskbar at the top.
        { "2560x1440 at 2, right", { 1920, 0, 1280, 720 }, { 1920, 20, 1280, 700 }, frame, { 800, 600 }, { 2160, 70 },
            { 640, 480 } },
    };
    for (const Case &c : cases) {
        const std::vector<DisplayArea> displays = { { c.geometry, c.workArea } };
        const QPoint pointer = c.geometry.center();
        const WindowFit fit = fitWindow(displays, 0, pointer, QSize(800, 600), QSize(640, 480), c.frame);
        EXPECT_EQ(fit.size, c.size) << c.screen;
        EXPECT_EQ(fit.position, c.position) << c.screen;
        EXPECT_EQ(fit.minimumSize, c.minimum) << c.screen;
        // Title bar and borders always inside the work area.
        const QRect area = c.workArea.isEmpty() ? QRect(QPoint(0, 0), c.geometry.size()) : c.workArea;
        EXPECT_TRUE(area.contains(QRect(fit.position, fit.size).marginsAdded(c.frame))) << c.screen;
    }
}

TEST(WindowFit, TheDisplayIsChosenAsTheCentringRuleChoosesIt)
{
    const std::vector<DisplayArea> displays = {
        { QRect(0, 0, 960, 540), QRect(0, 0, 960, 520) }, // primary, at scale 2
        { QRect(960, 0, 1920, 1080), QRect(960, 0, 1920, 1040) },
    };
    EXPECT_EQ(fitWindow(displays, 0, { 1500, 500 }, { 800, 600 }, { 640, 480 }).position, QPoint(960 + 560, 220));
    EXPECT_EQ(fitWindow(displays, 0, { 100, 100 }, { 800, 600 }, { 640, 480 }).size, QSize(800, 520));
    EXPECT_EQ(fitWindow(displays, 0, { -5, -5 }, { 800, 600 }, { 640, 480 }).size, QSize(800, 520)); // the primary
}
