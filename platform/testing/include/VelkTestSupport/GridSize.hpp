#pragma once
// A terminal size for tests, columns first as everywhere in the system; the pixel fields only when a
// test is about them. No range check: tests also build the sizes that production code must refuse.

#include <sys/ioctl.h>

namespace velk::test
{

constexpr winsize gridSize(unsigned short columns, unsigned short rows, unsigned short xPixels = 0,
                           unsigned short yPixels = 0)
{
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    size.ws_xpixel = xPixels;
    size.ws_ypixel = yPixels;
    return size;
}

} // namespace velk::test
