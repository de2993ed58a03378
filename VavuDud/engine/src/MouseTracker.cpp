/*
 * Turns mouse events into the escape sequences reported to the program, as the current tracking
 * mode and format allow. reportEvent sorts each event by kind: a press sets reportingMouseClick
 * and lastReportedCoord, and only while that flag is set are a release (mouseUp) and drags
 * (mouseDragged) reported. Motion and drags are dropped while the pointer stays in the last
 * reported cell, so each cell is reported once. report then writes the code and the zero-based
 * cell in the chosen format, or gives nothing when the format cannot carry the values.
 */
#include <VavuDudEngine/MouseTracker.hpp>

#include <VavuDudEngine/KeyEncoding.hpp>

#include <Misc/Utf8.hpp>

namespace vavudud
{

namespace
{

// A button number outside ButtonCodes falls back to the noButton code, so a button of -1 or past
// the table still yields a code.
int codeOf(int button)
{
    return button >= 0 && button < static_cast<int>(MouseTracker::ButtonCodes.size())
               ? MouseTracker::ButtonCodes[static_cast<std::size_t>(button)]
               : MouseTracker::ButtonCodes[MouseTracker::noButton];
}

} // namespace

int MouseTracker::modifiers(std::uint32_t modifierFlags)
{
    int bits = 0;
    // Only Shift, Command and Control are carried over; any other flag adds no bit.
    if (modifierFlags & ModifierFlag::Shift)
        bits |= ShiftBit;
    if (modifierFlags & ModifierFlag::Command)
        bits |= CommandBit;
    if (modifierFlags & ModifierFlag::Control)
        bits |= ControlBit;
    return bits;
}

bool MouseTracker::reportsClicks() const
{
    // Every mode that reports presses also reports releases and wheel turns; motion and drags
    // further narrow this.
    return mode == MouseTrackingMode::click || mode == MouseTrackingMode::drag ||
           mode == MouseTrackingMode::allMotion;
}

std::optional<std::string> MouseTracker::reportEvent(EventKind kind, int button, int mods, std::int64_t x,
                                                     std::int64_t y, double deltaY)
{
    const Coord cell{x, y};
    // Most kinds return early with nothing when the mode does not cover them; the caller gets a
    // string only when something is to be sent.
    switch (kind)
    {
        case EventKind::press:
            if (!reportsClicks())
                return std::nullopt;
            // Recorded so that the matching release and any drag are reported, and so that a drag
            // that stays in the pressed cell is not.
            reportingMouseClick = true;
            lastReportedCoord = cell;
            return report(codeOf(button) | mods, x, y, false);
        case EventKind::release: return mouseUp(button, mods, x, y);
        case EventKind::wheel:
            // A wheel event with no vertical movement reports nothing; any positive deltaY counts
            // as up.
            if (!reportsClicks() || deltaY == 0)
                return std::nullopt;
            return report((deltaY > 0 ? ButtonCodes[wheelUp] : ButtonCodes[wheelDown]) | mods, x, y, false);
        case EventKind::move:
            // Plain motion is reported only in allMotion mode, with no button pressed, and never
            // twice in a row for one cell.
            if (mode != MouseTrackingMode::allMotion || cell == lastReportedCoord)
                return std::nullopt;
            lastReportedCoord = cell;
            return report((ButtonCodes[noButton] + MotionBit) | mods, x, y, false);
        case EventKind::drag: return mouseDragged(button, mods, x, y);
    }
    return std::nullopt;
}

std::optional<std::string> MouseTracker::mouseUp(int button, int mods, std::int64_t x, std::int64_t y)
{
    // A release with no reported press before it, or after the mode stopped covering clicks, sends
    // nothing; the flag is cleared so later drags are dropped.
    if (!reportingMouseClick || !reportsClicks())
        return std::nullopt;
    reportingMouseClick = false;
    lastReportedCoord = Coord{x, y};
    // Only the SGR format names the released button; the others announce a release as button 3.
    if (format == MouseTrackingFormat::sgr)
        return report(codeOf(button) | mods, x, y, true);
    return report(ButtonCodes[noButton] | mods, x, y, false);
}

std::optional<std::string> MouseTracker::mouseDragged(int button, int mods, std::int64_t x, std::int64_t y)
{
    const Coord cell{x, y};
    // Reported in drag and allMotion modes, and only between a reported press and its release.
    if ((mode != MouseTrackingMode::drag && mode != MouseTrackingMode::allMotion) || !reportingMouseClick ||
        cell == lastReportedCoord)
    {
        return std::nullopt;
    }
    lastReportedCoord = cell;
    return report((codeOf(button) | mods) + MotionBit, x, y, false);
}

std::optional<std::string> MouseTracker::report(int code, std::int64_t x, std::int64_t y, bool released) const
{
    std::string out(ControlCharacter::EscString);
    switch (format)
    {
        case MouseTrackingFormat::normal: {
            // One byte a value; a cell beyond what a byte can carry is not reported at all.
            const std::int64_t values[] = {std::int64_t{code} + 32, x + 33, y + 33};
            // Coordinates are zero-based here, so 33 is the 32 offset plus one; column 222 gives
            // 255, the last that fits, and column 223 gives 256 and no report.
            out += "[M";
            for (auto v : values)
            {
                if (v < 0 || v > 0xFF)
                    return std::nullopt;
                out += static_cast<char>(static_cast<unsigned char>(v));
            }
            return out;
        }
        case MouseTrackingFormat::utf8: {
            const std::int64_t values[] = {std::int64_t{code} + 32, x + 33, y + 33};
            out += "[M";
            for (auto v : values)
            {
                if (v < 0 || v > 0x10FFFF)
                    return std::nullopt;
                misc::utf8::append(out, static_cast<char32_t>(v));
            }
            return out;
        }
        case MouseTrackingFormat::sgr:
            // Values in decimal and one-based, with a lowercase final letter marking a release.
            out += "[<" + std::to_string(code) + ";" + std::to_string(x + 1) + ";" + std::to_string(y + 1) +
                   (released ? "m" : "M");
            return out;
        case MouseTrackingFormat::urxvt:
            // Decimal like SGR but with the 32 offset kept on the code, and every report ends in
            // M.
            out += "[" + std::to_string(code + 32) + ";" + std::to_string(x + 1) + ";" +
                   std::to_string(y + 1) + "M";
            return out;
    }
    return std::nullopt;
}

// Each field goes back to its default-constructed value, including the press flag and the last
// reported cell.
void MouseTracker::reset() { *this = MouseTracker(); }

} // namespace vavudud
