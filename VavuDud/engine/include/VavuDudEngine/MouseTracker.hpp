#pragma once
// Mouse reports for the host: which events the current tracking mode reports and how each report is
// encoded. Owned by the view controller; main thread only (the executor changes mode and format from
// commit closures, which run there).

#include <VavuDudEngine/Types.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vavudud
{

class MouseTracker
{
  public:
    // Button index of an event: left 0, other (middle) 1, right 2, anything else 3, wheel up 4, wheel down 5.
    enum Button : int
    {
        leftButton = 0,
        otherButton = 1,
        rightButton = 2,
        noButton = 3,
        wheelUp = 4,
        wheelDown = 5,
    };
    // Modifier bits ORed into a button code; Option is never reported.
    static constexpr int ShiftBit = 4;
    static constexpr int CommandBit = 8;
    static constexpr int ControlBit = 16;
    static constexpr int MotionBit = 32;
    // Report button code of each button index.
    static constexpr std::array<int, 6> ButtonCodes{0, 1, 2, 3, 64, 65};

    enum class EventKind
    {
        press,
        release,
        wheel,
        move,
        drag,
    };

    MouseTrackingMode mode = MouseTrackingMode::disabled;
    MouseTrackingFormat format = MouseTrackingFormat::normal;
    // A press has been reported and its release not yet.
    bool reportingMouseClick = false;
    // The cell of the last reported press, release, drag or motion (wheel reports leave it).
    Coord lastReportedCoord{-1, -1};

    // The report bits of key/mouse modifier flags (Shift 4, Command 8, Control 16).
    [[nodiscard]] static int modifiers(std::uint32_t modifierFlags);

    // One mouse event at cell (x, y): the report to send, or none when the event is not reported (the
    // caller then handles it itself). `deltaY` is the vertical wheel delta, read for wheel events only.
    [[nodiscard]] std::optional<std::string> reportEvent(EventKind kind, int button, int modifiers,
                                                         std::int64_t x, std::int64_t y, double deltaY = 0);
    [[nodiscard]] std::optional<std::string> mouseUp(int button, int modifiers, std::int64_t x,
                                                     std::int64_t y);
    [[nodiscard]] std::optional<std::string> mouseDragged(int button, int modifiers, std::int64_t x,
                                                          std::int64_t y);
    // The report of button code `code` (modifier and motion bits included) in the current format. In the
    // normal format a value that does not fit one byte cannot be sent, and the answer is none.
    [[nodiscard]] std::optional<std::string> report(int code, std::int64_t x, std::int64_t y,
                                                    bool released) const;

    // Back to the initial state (a full reset of the terminal).
    void reset();

  private:
    [[nodiscard]] bool reportsClicks() const;
};

} // namespace vavudud
