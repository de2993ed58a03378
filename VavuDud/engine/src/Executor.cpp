// The executor: the one place where Tokens take effect. Screen Tokens call the current Engine; view and
// owner work is recorded as closures in the pre, commit and post lists (the view is only touched on the
// main queue); reports for the host are commit closures, so they leave after the screen changes that
// came before them. A few Tokens wait for an answer from the main thread; the main thread never waits
// for the running queue, so that cannot deadlock.

#include <VavuDudEngine/MouseTracker.hpp>
#include <VavuDudEngine/ScreenDispatch.hpp>
#include <VavuDudEngine/Terminal.hpp>

#include "PrintedText.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vavudud
{

namespace
{

using K = Token::Kind;

std::mutex pasteboardMutex;
Terminal::PasteboardWriter& pasteboardWriter()
{
    static Terminal::PasteboardWriter writer;
    return writer;
}

// Host text that reaches a window title: without C0 and C1 controls (and DEL), which a window title
// cannot show and which must not travel on, and at most MaxTitleLength characters, so that a host cannot
// hand the window system a title of megabytes.
constexpr std::size_t MaxTitleLength = 4096;

std::string windowTitle(std::string_view title)
{
    std::string out;
    out.reserve(std::min(title.size(), MaxTitleLength * 4));
    std::size_t characters = 0;
    for (std::size_t i = 0; i < title.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(title[i]);
        if (c < 0x20 || c == 0x7F)
            continue;
        // C1 controls U+0080-U+009F are C2 80 - C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < title.size())
        {
            const auto next = static_cast<unsigned char>(title[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
            {
                ++i;
                continue;
            }
        }
        const bool startsCharacter = (c & 0xC0) != 0x80;
        if (startsCharacter && ++characters > MaxTitleLength)
            break;
        out += title[i];
    }
    return out;
}

// Clipboard text a host may write at once; a larger write is dropped whole rather than cut.
constexpr std::size_t MaxClipboardWrite = std::size_t{512} << 10;

// The colour behind the text: the text colour under reverse video, else the background.
Color sceneColor(const Engine& engine)
{
    return engine.has(TerminalFlags::reverseVideo) ? engine.theme().textColor
                                                   : engine.theme().backgroundColor;
}

std::uint16_t component(double value)
{
    return static_cast<std::uint16_t>(std::clamp(value, 0.0, 1.0) * 65535.0);
}

} // namespace

void Terminal::setPasteboardWriter(PasteboardWriter writer)
{
    std::lock_guard lock(pasteboardMutex);
    pasteboardWriter() = std::move(writer);
}

void Terminal::appendForCathode(List list, std::function<void(Cathode&)> call)
{
    if (!hasCathode_)
        return;
    Action action = [weak = weak_from_this(), call = std::move(call)] {
        auto self = weak.lock();
        if (self && self->cathode_)
            call(*self->cathode_);
    };
    switch (list)
    {
        case List::pre: appendPre(std::move(action)); break;
        case List::commit: appendCommit(std::move(action)); break;
        case List::post: appendPost(std::move(action)); break;
    }
}

template <class R, class F>
R Terminal::askCathode(R fallback, F&& ask)
{
    if (!hasCathode_)
        return fallback;
    R answer = fallback;
    dispatch::runOnMainThreadSync([&] {
        // The view answers as it stands after the chunks before this one.
        commitWaiting();
        if (cathode_)
            answer = ask(static_cast<const Cathode&>(*cathode_));
    });
    return answer;
}

void Terminal::resizeGrid(Engine& current, winsize size)
{
    // A size the host leaves out (or gives as 0) stays as it is; the rest is bounded to what the screen
    // can show and to the smallest usable grid.
    if (size.ws_col == 0)
        size.ws_col = current.gridSize().ws_col;
    if (size.ws_row == 0)
        size.ws_row = current.gridSize().ws_row;
    const winsize screen =
        askCathode(misc::ZeroGridSize, [](const Cathode& c) { return c.screenGridSize(); });
    if (screen.ws_col > 0 && screen.ws_row > 0)
    {
        size.ws_col = std::min(size.ws_col, screen.ws_col);
        size.ws_row = std::min(size.ws_row, screen.ws_row);
    }
    size.ws_col = std::max(size.ws_col, misc::MinimumGridSize.ws_col);
    size.ws_row = std::max(size.ws_row, misc::MinimumGridSize.ws_row);
    size.ws_xpixel = size.ws_ypixel = 0;

    current.resize(size);
    if (hasCathode_)
    {
        dispatch::runOnMainThreadSync([&] {
            commitWaiting();
            if (cathode_)
                cathode_->resizeWindowToGridSize(size);
        });
    }
    appendCommit([weak = weak_from_this(), size] {
        if (auto self = weak.lock())
            self->gridSize_ = size;
    });
}

void Terminal::printedText(const TokenList& tokens, std::string& out)
{
    detail::PrintedWriter printed(out, tokens.size());
    for (const auto& token : tokens)
        printed.put(token);
}

Engine& Terminal::execute(const TokenList& tokens, std::string printed)
{
    runningQueue_->assertCurrent();
    Engine* current = alternateScreenMode_ ? alternateEngine_.get() : primaryEngine_.get();
    Engine* other = alternateScreenMode_ ? primaryEngine_.get() : alternateEngine_.get();
    // The title of the engine that is current at the end of the chunk, for the title closures recorded
    // before it (filled in after the last Token, so the main thread never reads a live engine).
    auto finalTitle = std::make_shared<std::string>();

    for (const auto& token : tokens)
    {
        if (applyScreenToken(*current, token))
            continue;
        switch (token.kind())
        {
            // --- Terminal-level Tokens ----------------------------------------------------------------
            case K::copyToClipboard: {
                if (token.text().size() > MaxClipboardWrite)
                    break;
                // Toolkit clipboards belong to the main thread.
                PasteboardWriter writer;
                {
                    std::lock_guard lock(pasteboardMutex);
                    writer = pasteboardWriter();
                }
                if (writer)
                    dispatch::Queue::main().async(
                        [writer, text = std::string(token.text())] { writer(text); });
                break;
            }
            case K::title:
                current->title = windowTitle(token.text());
                postToDelegate([finalTitle](Terminal& t, TerminalDelegate& d) {
                    d.terminalDidChangeTitle(t, *finalTitle);
                });
                break;
            case K::popTitle:
                current->popTitle();
                postToDelegate([title = current->title](Terminal& t, TerminalDelegate& d) {
                    d.terminalDidChangeTitle(t, title);
                });
                break;
            case K::workingDirectory:
                postToDelegate([url = std::string(token.text())](Terminal& t, TerminalDelegate& d) {
                    d.terminalDidChangeWorkingDirectory(t, url);
                });
                break;
            case K::currentDocument:
                postToDelegate([url = std::string(token.text())](Terminal& t, TerminalDelegate& d) {
                    d.terminalDidChangeCurrentDocument(t, url);
                });
                break;
            case K::bell: {
                const auto now = dispatch::now();
                if (!lastRingTimestamp_ || now - *lastRingTimestamp_ > BellInterval)
                {
                    lastRingTimestamp_ = now;
                    postToDelegate([](Terminal& t, TerminalDelegate& d) { d.terminalDidRingBell(t); });
                }
                break;
            }
            case K::alternateScreenMode: {
                if (token.flag() == alternateScreenMode_)
                    break;
                const winsize leaving = current->gridSize();
                alternateScreenMode_ = token.flag();
                std::swap(current, other);
                if (current->gridSize() != leaving)
                    current->resize(leaving);
                // Straight to the main queue, so the flags change before this chunk's commit.
                handOver(Batch{{}, {}, [weak = weak_from_this(), on = alternateScreenMode_] {
                                   auto self = weak.lock();
                                   if (!self)
                                       return;
                                   self->usingAlternateScreenBuffer_ = on;
                                   if (self->cathode_)
                                       self->cathode_->setUsingAlternateScreenBuffer(on);
                               }});
                appendForCathode(List::post,
                                 [storage = current->storage()](Cathode& c) { c.showStorage(storage); });
                postToDelegate([title = current->title](Terminal& t, TerminalDelegate& d) {
                    d.terminalDidChangeTitle(t, title);
                });
                break;
            }
            case K::resizeGridTo: resizeGrid(*current, token.gridSize()); break;
            case K::column132Mode:
                if (auto size = current->setColumn132Mode(token.flag()))
                {
                    if (hasCathode_)
                    {
                        dispatch::runOnMainThreadSync([&] {
                            commitWaiting();
                            if (cathode_)
                                cathode_->resizeWindowToGridSize(*size);
                        });
                    }
                    appendCommit([weak = weak_from_this(), size = *size] {
                        if (auto self = weak.lock())
                            self->gridSize_ = size;
                    });
                }
                break;
            case K::reverseVideo:
                current->setReverseVideo(token.flag());
                appendForCathode(List::post,
                                 [color = sceneColor(*current)](Cathode& c) { c.setSceneColor(color); });
                break;
            case K::changeTheme: {
                const Theme& theme = token.theme();
                current->changeTheme(theme);
                other->changeTheme(theme);
                appendForCathode(List::post, [cursor = theme.cursorColor, selection = theme.selectionColor,
                                              scene = sceneColor(*current)](Cathode& c) {
                    c.setCursorColor(cursor, selection);
                    c.setSceneColor(scene);
                });
                break;
            }
            case K::changeFont: {
                const bool scrolledToEnd =
                    askCathode(false, [](const Cathode& c) { return c.isScrolledToEnd(); });
                appendForCathode(List::pre, [font = token.font(), scrolledToEnd](Cathode& c) {
                    c.changeFont(font, scrolledToEnd);
                });
                current->changeFont(token.font());
                other->changeFont(token.font());
                appendForCathode(List::commit, [](Cathode& c) { c.scheduleGridSizeChange(); });
                break;
            }
            case K::useThinStrokes:
                current->setUseThinStrokes(token.flag());
                other->setUseThinStrokes(token.flag());
                break;
            case K::mouseTrackingMode:
                appendForCathode(List::commit, [mode = token.trackingMode()](Cathode& c) {
                    if (auto* tracker = c.mouseTracker())
                        tracker->mode = mode;
                });
                break;
            case K::mouseTrackingFormat:
                appendForCathode(List::commit, [format = token.trackingFormat()](Cathode& c) {
                    if (auto* tracker = c.mouseTracker())
                        tracker->format = format;
                });
                break;
            case K::fullReset:
                appendForCathode(List::commit, [](Cathode& c) {
                    if (auto* tracker = c.mouseTracker())
                        tracker->reset();
                });
                current->reset(true, token.second() != 0);
                other->reset(true, token.second() != 0);
                // A reset the user asked for has already emptied the scanner, in stream order (schedule()).
                break;

            case K::iconifyWindow:
            case K::moveWindowTo:
            case K::resizeWindowTo:
            case K::orderFront: executeWindowOperation(token); break;

            case K::report:
            case K::reportColorPalette:
            case K::reportCursorPosition:
            case K::reportWindowState:
            case K::reportWindowPosition:
            case K::reportWindowSize:
            case K::reportTextAreaGridSize:
            case K::reportDisplayGridSize:
            case K::reportTitle:
            case K::repositionCursor: executeReport(token, *current); break;

            default: break; // skip, unsupported, invalid: the bytes are dropped
        }
    }

    current->finishChunk();
    other->finishChunk();
    *finalTitle = current->title;
    if (!printed.empty())
    {
        postToDelegate([output = std::move(printed)](Terminal& t, TerminalDelegate& d) {
            d.terminalDidOutputText(t, output);
        });
    }
    return *current;
}

void Terminal::executeReport(const Token& token, Engine& current)
{
    using Placement = std::optional<WindowPlacement>;
    switch (token.kind())
    {
        case K::report: report(std::string(token.text())); break;
        case K::reportColorPalette: {
            const auto n = token.number();
            const auto& palette = current.colorPalette();
            if (n < 0 || n >= static_cast<std::int64_t>(palette.size()))
                break;
            const auto rgba = palette[static_cast<std::size_t>(n)].rgba();
            report(fmt::format("\x1b]4;{};rgb:{:04x}/{:04x}/{:04x}\x07", n, component(rgba.red),
                               component(rgba.green), component(rgba.blue)));
            break;
        }
        case K::reportCursorPosition: { // CPR / DECXCPR
            std::int64_t row = current.cursorCoord().y;
            std::int64_t column = current.cursorCoord().x;
            if (current.has(TerminalFlags::originMode))
            {
                row = std::max<std::int64_t>(0, row - current.verticalMargin().lower);
                column = std::max<std::int64_t>(0, column - current.horizontalMargin().lower);
            }
            report(fmt::format("\x1b[{}{};{}R", token.flag() ? "?" : "", row + 1, column + 1));
            break;
        }
        case K::reportWindowState: {
            const bool miniaturized =
                askCathode(false, [](const Cathode& c) { return c.isWindowMiniaturized(); });
            report(fmt::format("\x1b[{}t", miniaturized ? 2 : 1));
            break;
        }
        case K::reportWindowPosition: {
            const auto placement =
                askCathode(Placement{}, [](const Cathode& c) { return c.windowPlacement(); });
            const bool known = placement && placement->hasScreen();
            report(fmt::format("\x1b[3;{};{}t", known ? static_cast<int>(placement->left) : 0,
                               known ? static_cast<int>(placement->top) : 0));
            break;
        }
        case K::reportWindowSize: {
            const auto placement =
                askCathode(Placement{}, [](const Cathode& c) { return c.windowPlacement(); });
            report(fmt::format("\x1b[4;{};{}t", placement ? static_cast<int>(placement->height) : 0,
                               placement ? static_cast<int>(placement->width) : 0));
            break;
        }
        case K::reportTextAreaGridSize:
            report(fmt::format("\x1b[8;{};{}t", misc::rows(current.gridSize()),
                               misc::columns(current.gridSize())));
            break;
        case K::reportDisplayGridSize: {
            const winsize size =
                askCathode(misc::ZeroGridSize, [](const Cathode& c) { return c.screenGridSize(); });
            report(fmt::format("\x1b[9;{};{}t", misc::rows(size), misc::columns(size)));
            break;
        }
        // The title is host text: echoed back it would land on the shell's edit line as typed input, so
        // the report always answers an empty title.
        case K::reportTitle: report("\x1b]l\x1b\\"); break;
        case K::repositionCursor:
            if (auto keys = current.repositionCursor(token.coord(), alternateScreenMode_))
                report(std::move(*keys));
            break;
        default: break;
    }
}

void Terminal::executeWindowOperation(const Token& token)
{
    switch (token.kind())
    {
        case K::iconifyWindow:
            appendForCathode(List::post, [on = token.flag()](Cathode& c) { c.miniaturizeWindow(on); });
            break;
        case K::orderFront:
            appendForCathode(List::post, [front = token.flag()](Cathode& c) { c.orderWindow(front); });
            break;
        case K::moveWindowTo:
            // The host's position is kept inside the screen's visible frame, so a window cannot be sent
            // out of reach.
            appendForCathode(List::post, [x = double(token.first()), y = double(token.second())](Cathode& c) {
                const auto p = c.windowPlacement();
                if (!p || !p->hasScreen())
                    return;
                c.moveWindow(std::clamp(x, 0.0, std::max(0.0, p->screenWidth - p->width)),
                             std::clamp(y, 0.0, std::max(0.0, p->screenHeight - p->height)));
            });
            break;
        case K::resizeWindowTo:
            // No larger than the screen's visible frame.
            appendForCathode(List::post, [h = double(token.first()), w = double(token.second())](Cathode& c) {
                const auto p = c.windowPlacement();
                if (!p || !p->hasScreen())
                    return;
                c.setWindowSize(std::clamp(w, 0.0, p->screenWidth), std::clamp(h, 0.0, p->screenHeight));
            });
            break;
        default: break;
    }
}

} // namespace vavudud
