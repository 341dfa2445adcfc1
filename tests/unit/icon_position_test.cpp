/*
 * Checks that CentreIcon places an icon at (client - icon + 1) / 2 on each axis, also where the
 * client is smaller than the icon.
 */
#include "shell/icon_position.h"

#include <gtest/gtest.h>

namespace {

TEST(CentreIcon, CentresWithTheDivisionRoundingTowardZero) {
    struct Case {
        int clientWidth, clientHeight, iconWidth, iconHeight, x, y;
    };
    for (const Case& c : {
             Case{160, 160, 32, 32, 64, 64},  // even: (128 + 1) / 2
             Case{161, 33, 32, 32, 65, 1},    // odd: rounds up by the + 1
             Case{32, 32, 32, 32, 0, 0},
             Case{0, 0, 32, 32, -15, -15},  // negative: toward zero, not down
             Case{1, 2, 32, 32, -15, -14},
         }) {
        // A client height of 2 gives -29 / 2 = -14; rounding down would give -15.
        const IconPosition at =
            CentreIcon(c.clientWidth, c.clientHeight, c.iconWidth, c.iconHeight);
        EXPECT_EQ(at.x, c.x) << c.clientWidth;
        EXPECT_EQ(at.y, c.y) << c.clientHeight;
    }
}

}  // namespace
