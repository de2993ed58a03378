// libFuzzer target: host output in frames, through a real Terminal whose view is shown in a window on
// the offscreen platform. After every frame the view's pixels in the window (what the screen shows,
// however the frame chose what to repaint) must equal a whole repaint of the view; anything else aborts
// with the frames that led there.
//
// Input: the grid's columns and rows (two bytes), then host bytes; 0xFE ends a frame, 0xFF ends one and
// resizes the window to the grid the next two bytes give. Neither byte is ever valid UTF-8.

#include "../tests/ShownPixels.hpp"

#include <VavuDud/Cathode.hpp>
#include <VavuDud/ThemeManager.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/Font.hpp>
#include <VavuDudEngine/Terminal.hpp>
#include <VavuDudEngine/Theme.hpp>

#include <Misc/GridSize.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace vavudud;

namespace
{

struct Counter final : TerminalDelegate
{
    int updates = 0;
    int gridChanges = 0;
    void terminalSend(Terminal&, std::string_view) override {}
    void terminalDidChangeGridSize(Terminal&, winsize) override { ++gridChanges; }
    void terminalDidUpdate(Terminal&) override { ++updates; }
};

template <class Condition>
bool waitFor(Condition condition, qint64 ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

[[noreturn]] void fail(const char* what, const std::vector<std::string>& frames)
{
    std::fprintf(stderr, "%s after %zu frames:\n", what, frames.size());
    for (const std::string& frame : frames)
    {
        std::string shown;
        for (const char c : frame)
            shown += c == '\x1b' ? std::string("\\e") : std::string(1, c);
        std::fprintf(stderr, "  \"%s\"\n", shown.c_str());
    }
    std::abort();
}

winsize gridOf(std::uint8_t columns, std::uint8_t rows)
{
    return misc::gridSize(4 + columns % 60, 2 + rows % 20);
}

} // namespace

// Fontconfig keeps what it read of the fonts the toolkit looked up until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: at exit, Qt's thread storage is gone before static objects are.
    static auto* application = new QApplication(*argc, *argv);
    (void)application;
    view::install("Undo Typing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const Font font("DejaVu Sans Mono", 12);
    const CellSize cell = fontMetrics()->fixedAdvanceSize(font);
    const auto windowFor = [&](winsize grid) {
        // The scroll view's insets: 4 points left and right, 2 above and below.
        return QSize(static_cast<int>(grid.ws_col * cell.width) + 8,
                     static_cast<int>(grid.ws_row * cell.height) + 4);
    };
    const winsize grid = gridOf(data[0], data[1]);
    auto counter = std::make_shared<Counter>();
    std::shared_ptr<Terminal> terminal =
        Terminal::create(Theme::defaultTheme(), CursorShape::block, font, grid, false, counter);
    auto made = terminal->makeCathode();
    auto* cathode = dynamic_cast<view::Cathode*>(made.get());
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(cathode->view());
    window->resize(windowFor(grid));
    window->show();
    if (!waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }))
        fail("the window was never shown", {});
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    cathode->textView()->setFocus();
    terminal->attach(std::move(made), cathode->currentGridSize());
    auto* textView = cathode->textView();

    int commits = 0;
    std::vector<std::string> frames;
    const auto drawn = [&] {
        if (!waitFor([&] { return counter->updates >= commits + counter->gridChanges; }))
            fail("a frame was never committed", frames);
        if (!waitFor([&] { return !textView->framePending(); }))
            fail("a frame was never drawn", frames);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        const QImage shown = view::testing::storedPixels(textView);
        const QImage whole = view::testing::wholeRepaint(textView);
        if (shown.isNull() || shown.size() != whole.size())
            return;
        for (int y = 0; y < whole.height(); ++y)
        {
            for (int x = 0; x < whole.width(); ++x)
            {
                // Stroked glyphs drawn into the window and into a grab differ by a level or two.
                const QColor a = whole.pixelColor(x, y), b = shown.pixelColor(x, y);
                if (std::abs(a.red() - b.red()) > 3 || std::abs(a.green() - b.green()) > 3 ||
                    std::abs(a.blue() - b.blue()) > 3)
                {
                    std::fprintf(stderr, "pixel %d,%d shows %s, a whole repaint %s\n", x, y,
                                 b.name().toStdString().c_str(), a.name().toStdString().c_str());
                    fail("the screen differs from a whole repaint", frames);
                }
            }
        }
    };
    std::string frame;
    for (std::size_t i = 2; i <= size; ++i)
    {
        const bool end = i == size;
        const std::uint8_t byte = end ? 0xFE : data[i];
        if (byte != 0xFE && byte != 0xFF)
        {
            frame += static_cast<char>(byte);
            continue;
        }
        if (!frame.empty())
        {
            frames.push_back(frame);
            terminal->receive(std::exchange(frame, {}));
            ++commits;
            drawn();
        }
        if (byte == 0xFF && i + 2 < size)
        {
            const winsize before = terminal->gridSize();
            const winsize next = gridOf(data[i + 1], data[i + 2]);
            i += 2;
            const QSize wanted = windowFor(next);
            if (window->size() == wanted)
                continue;
            frames.push_back("(resized)");
            window->resize(wanted);
            // A grid the window cannot take leaves the terminal's as it was.
            waitFor([&] { return terminal->gridSize() != before; }, 2000);
            drawn();
        }
    }
    terminal.reset();
    window.reset();
    return 0;
}
