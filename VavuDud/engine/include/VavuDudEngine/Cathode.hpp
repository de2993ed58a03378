#pragma once
// The seams between a Terminal and its view: the view controller the Terminal drives (Cathode), the
// narrow interface through which the view reaches its Terminal (Transceiver), and the owner's calls
// (TerminalDelegate). The view library implements Cathode; the engine never includes a toolkit.

#include <VavuDudEngine/Token.hpp>
#include <VavuDudEngine/Types.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

class Storage;
class Terminal;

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
    virtual void feed(std::vector<Token> tokens) = 0;
    // Bytes (or UTF-8 text) for the host.
    virtual void send(std::string_view bytes) = 0;
    virtual void send(char32_t character) = 0;
    virtual void resetLastRingTimestamp() = 0;
    virtual void cathodeDidChangeGridSize(winsize size) = 0;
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
