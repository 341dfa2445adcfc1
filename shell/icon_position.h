// Where the minimised dialog draws its icon: centred, rounding as the division does.
#pragma once

struct IconPosition {
    int x;
    int y;
};

// (client size - icon size + 1) / 2 on each axis, the division rounding toward zero.
constexpr IconPosition CentreIcon(int clientWidth, int clientHeight, int iconWidth,
                                  int iconHeight) {
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}
