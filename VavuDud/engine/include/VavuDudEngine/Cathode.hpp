#pragma once
// The seams between a Terminal and its view: the view controller the Terminal drives (Cathode), the
// narrow interface through which the view reaches its Terminal (Transceiver), and the owner's calls
// (TerminalDelegate). The view library implements Cathode; the engine never includes a toolkit.

#include <VavuDudEngine/Token.hpp>
#include <VavuDudEngine/TokenList.hpp>
#include <VavuDudEngine/Types.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

class MouseTracker;
class Storage;
class Terminal;

// Where a window stands, in points: its frame relative to the top-left corner of its screen's visible
// frame, and the size of that visible frame (zero when the window is on no screen).
struct WindowPlacement
{
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    double screenWidth = 0;
    double screenHeight = 0;
    [[nodiscard]] bool hasScreen() const { return screenWidth > 0 && screenHeight > 0; }
};

// What the view may ask of its Terminal; the Cathode holds it weakly. Main thread.
class Transceiver
{
  public:
    virtual ~Transceiver() = default;
    [[nodiscard]] virtual bool deleteSendsControlH() const = 0;
    [[nodiscard]] virtual bool allowsApplicationKeypad() const = 0;
    [[nodiscard]] virtual winsize gridSize() const = 0;
    [[nodiscard]] virtual Font textFont() const = 0;
    [[nodiscard]] virtual Font currentFont() const = 0;
    virtual void feed(TokenList tokens) = 0;
    // Bytes (or UTF-8 text) for the host.
    virtual void send(std::string_view bytes) = 0;
    virtual void send(char32_t character) = 0;
    virtual void resetLastRingTimestamp() = 0;
    virtual void cathodeDidChangeGridSize(winsize size) = 0;
    // The view was hidden and is shown again: what it is to show comes first.
    virtual void cathodeDidShow() {}
};

// The view controller of one terminal, as the Terminal drives it. Main thread.
class Cathode
{
  public:
    virtual ~Cathode() = default;
    virtual void setTransceiver(std::weak_ptr<Transceiver> transceiver) = 0;
    virtual void setDefaultCursorShape(CursorShape shape) = 0;
    // Whether the text view's visible area reaches the end of its text.
    [[nodiscard]] virtual bool isScrolledToEnd() const = 0;
    // The text view keeps its marked (input-method) text aside while the storage changes.
    virtual void stashMarkedText() = 0;
    virtual void update(const Cursor& cursor, TerminalFlags flags, bool scrollToCursor) = 0;
    // Whether the view is on screen (not in a hidden tab): the output of a view nobody sees gives way
    // to the others'.
    [[nodiscard]] virtual bool isShown() const { return true; }

    // What the executor asks of the view and tells it; the defaults are those of a view without a window.
    // The tracker whose mode and format the host sets; none when the view reports no mouse events.
    [[nodiscard]] virtual MouseTracker* mouseTracker() { return nullptr; }
    virtual void setUsingAlternateScreenBuffer(bool) {}
    // After a screen switch: shows `storage` (replaced only when it differs) and tells the owner.
    virtual void showStorage(const std::shared_ptr<Storage>&) {}
    // The colour behind the text (the theme's background, or its text colour under reverse video).
    virtual void setSceneColor(const Color&) {}
    virtual void setCursorColor(const Color& /*cursor*/, const std::optional<Color>& /*selection*/) {}
    virtual void changeFont(const Font& /*font*/, bool /*scrolledToEnd*/) {}
    // The cell size changed: measure again how many rows and columns fit.
    virtual void scheduleGridSizeChange() {}
    // The window takes the size that shows `gridSize`.
    virtual void resizeWindowToGridSize(winsize /*gridSize*/) {}
    virtual void orderWindow(bool /*front*/) {}
    [[nodiscard]] virtual bool isWindowMiniaturized() const { return false; }
    virtual void miniaturizeWindow(bool /*miniaturize*/) {}
    // How many rows and columns of the current cell size fit the screen; zero without a window.
    [[nodiscard]] virtual winsize screenGridSize() const { return misc::ZeroGridSize; }
    // None without a window.
    [[nodiscard]] virtual std::optional<WindowPlacement> windowPlacement() const { return std::nullopt; }
    // Moves the window's top-left corner to (left, top) of its screen's visible frame.
    virtual void moveWindow(double /*left*/, double /*top*/) {}
    // Resizes the window frame, its top-left corner kept.
    virtual void setWindowSize(double /*width*/, double /*height*/) {}
};

// What a new Cathode is made from.
struct CathodeConfiguration
{
    Color background = Color::black();
    std::optional<Color> selection;
    Color cursor = Color::white();
    std::shared_ptr<Storage> storage;
    Font font;
    CursorShape cursorShape = CursorShape::block;
};

// The owner's side. Every call is made on the main queue; the Terminal holds its delegate weakly.
class TerminalDelegate
{
  public:
    virtual ~TerminalDelegate() = default;
    virtual void terminalWillUpdate(Terminal&) {}
    virtual void terminalDidUpdate(Terminal&) {}
    // Bytes for the host: sends of the view and every report.
    virtual void terminalSend(Terminal&, std::string_view) {}
    virtual void terminalDidChangeTitle(Terminal&, const std::string&) {}
    virtual void terminalDidChangeWorkingDirectory(Terminal&, const std::string& /*url*/) {}
    virtual void terminalDidChangeCurrentDocument(Terminal&, const std::string& /*url*/) {}
    virtual void terminalDidRingBell(Terminal&) {}
    virtual void terminalDidChangeGridSize(Terminal&, winsize) {}
    // Once per chunk whose printable text is not empty.
    virtual void terminalDidOutputText(Terminal&, const std::string&) {}
};

} // namespace vavudud
