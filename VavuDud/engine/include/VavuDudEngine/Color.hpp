#pragma once
// The colour value the engine passes around: RGBA fractions 0-1, as the view draws them.

namespace vavudud
{

// Stands in for the shared colour type of the utility library until that one is available.
struct Color
{
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    friend bool operator==(const Color&, const Color&) = default;
};

} // namespace vavudud
