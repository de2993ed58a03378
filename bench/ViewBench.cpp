// The terminal view's figures: a full paint of 200 x 60 mixed-colour cells, and 10 MB of coloured output
// streamed through a Terminal whose view is shown at 200 x 60 (paint rate, paint times, throughput
// against the same stream without a view). Rows whose rest is erased in a background colour come beside
// the same rows without the erase, in a full paint and in the stream: painting the erase colour to the
// edge should cost nothing measurable. And one typed key's echo at a prompt, committed. Runs on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise.
//
// Each figure comes in every way the application draws glyphs: "thin" with thin strokes on (a new
// installation's setting: every glyph's outline filled and thickened), "bold" with thin strokes off in a
// font without a bold face (bold text simulated by a thicker stroke; DejaVu Math TeX Gyre, from
// fonts-dejavu-extra, stands in for such a font) and "plain" (glyphs as the font draws them). The aim:
// a full paint of mixed cells within 3 ms, and streaming with the view shown at 0.8 of the view-less
// rate or better, in every way.

#include "Corpora.hpp"
#include "OwnHome.hpp"

#include <VavuDud/Cathode.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/Terminal.hpp>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace vavudud;
using Clock = std::chrono::steady_clock;

constexpr int kColumns = 200;
constexpr int kRows = 60;
constexpr std::size_t kStreamBytes = 10u << 20;
constexpr std::size_t kChunkSize = 16u << 10;

struct Counter final : TerminalDelegate
{
    std::atomic<std::size_t> updates{0};
    void terminalDidUpdate(Terminal&) override { ++updates; }
};

// How glyphs are drawn: the font, the thin-strokes setting, and whether painted screens are bold.
struct Drawing
{
    const char* name;
    const char* family;
    bool thinStrokes;
    bool bold;
    [[nodiscard]] Font font() const { return Font(family, 12); }
};
constexpr std::array<Drawing, 3> kDrawings{{
    {"thin", "DejaVu Sans Mono", true, false},
    {"bold", "DejaVu Math TeX Gyre", false, true},
    {"plain", "DejaVu Sans Mono", false, false},
}};

// A Terminal, with its view shown in a window sized for 200 x 60 cells when `withView`.
struct Session
{
    Session(bool withView, const Drawing& drawing)
    {
        counter = std::make_shared<Counter>();
        terminal = Terminal::create(Theme::defaultTheme(), CursorShape::block, drawing.font(),
                                    misc::gridSize(kColumns, kRows), drawing.thinStrokes, counter);
        if (!withView)
            return;
        auto made = terminal->makeCathode();
        cathode = dynamic_cast<view::Cathode*>(made.get());
        const CellSize cell = fontMetrics()->fixedAdvanceSize(drawing.font());
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(cathode->view());
        window->resize(static_cast<int>(kColumns * cell.width + 8),
                       static_cast<int>(kRows * cell.height + 4));
        window->show();
        QCoreApplication::processEvents();
        terminal->attach(std::move(made), cathode->currentGridSize());
    }
    ~Session()
    {
        terminal.reset();
        window.reset();
    }
    // Runs Qt's event loop until `count` chunks are committed.
    void waitForUpdates(std::size_t count) const
    {
        while (counter->updates < count)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }

    std::shared_ptr<Counter> counter;
    std::shared_ptr<Terminal> terminal;
    view::Cathode* cathode = nullptr;
    std::unique_ptr<QWidget> window;
};

// A screen whose colours change every `shortest` to `longest` cells: foreground and background from
// the 256-colour palette, or the foreground only (coloured words on the theme's background).
std::string colouredScreen(int shortest, int longest, bool backgrounds)
{
    std::mt19937 random(3);
    std::uniform_int_distribution<int> colour(0, 255), length(shortest, longest), letter('a', 'z');
    std::string out = "\x1b[H";
    for (int row = 0; row < kRows; ++row)
    {
        out += "\x1b[" + std::to_string(row + 1) + ";1H";
        for (int column = 0; column < kColumns;)
        {
            const int n = std::min(length(random), kColumns - column);
            out += "\x1b[38;5;" + std::to_string(colour(random));
            if (backgrounds)
                out += ";48;5;" + std::to_string(colour(random));
            out += "m";
            for (int i = 0; i < n; ++i)
                out += static_cast<char>(letter(random));
            column += n;
        }
    }
    return out + "\x1b[0m";
}

void paint(benchmark::State& state, const Drawing& drawing, const std::string& screen)
{
    Session session(true, drawing);
    session.terminal->receive(drawing.bold ? "\x1b[1m" + screen : screen);
    session.waitForUpdates(1);
    auto* view = session.cathode->textView();
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
    {
        view->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["cells"] = kColumns * kRows;
}

// Every one to four cells a new foreground and background: the worst case.
void FullPaintMixed(benchmark::State& state, const Drawing& drawing)
{
    paint(state, drawing, colouredScreen(1, 4, true));
}

// Coloured words of three to ten cells on the default background, as coloured listings and
// highlighted source show.
void FullPaintWords(benchmark::State& state, const Drawing& drawing)
{
    paint(state, drawing, colouredScreen(3, 10, false));
}

// Letters in the theme's text colour only: what drawing the glyphs alone costs.
void FullPaintPlain(benchmark::State& state, const Drawing& drawing)
{
    std::mt19937 random(5);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string screen = "\x1b[H";
    for (int row = 0; row < kRows; ++row)
    {
        screen += "\x1b[" + std::to_string(row + 1) + ";1H";
        for (int column = 0; column < kColumns; ++column)
            screen += static_cast<char>(letter(random));
    }
    paint(state, drawing, screen);
}

// Words on the first half of each row; with `erased`, the rest of the row is erased in a background
// colour (as curses programs clear lines), which the view paints to the edge.
std::string halfRows(bool erased)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> colour(0, 255), letter('a', 'z');
    std::string out = "\x1b[H";
    for (int row = 0; row < kRows; ++row)
    {
        out += "\x1b[" + std::to_string(row + 1) + ";1H\x1b[38;5;" + std::to_string(colour(random)) + "m";
        for (int column = 0; column < kColumns / 2; ++column)
            out += static_cast<char>(letter(random));
        if (erased)
            out += "\x1b[48;5;" + std::to_string(colour(random)) + "m\x1b[K";
        out += "\x1b[0m";
    }
    return out;
}

void FullPaintHalfRows(benchmark::State& state, const Drawing& drawing)
{
    paint(state, drawing, halfRows(false));
}

// The same rows with the rest of each erased in a colour: what painting the erase colour costs.
void FullPaintErasedRows(benchmark::State& state, const Drawing& drawing)
{
    paint(state, drawing, halfRows(true));
}

// A key typed at a coloured prompt and its echo committed, one per iteration: what the main thread does
// for each echo. The row starts again at the prompt before it reaches 80 columns, untimed.
void TypingAtAPrompt(benchmark::State& state, const Drawing& drawing)
{
    Session session(true, drawing);
    const std::string prompt = "\x1b[1;32mvelk@host\x1b[0m:\x1b[1;34m~/src/velk-shell\x1b[0m$ ";
    constexpr int PromptColumns = 30, LastColumn = 78;
    std::size_t commits = 0;
    const auto send = [&](std::string bytes) {
        session.terminal->receive(std::move(bytes));
        session.waitForUpdates(++commits);
    };
    send("\x1b[H\x1b[2J" + prompt);
    int column = PromptColumns;
    std::int64_t keys = 0;
    for (auto _ : state)
    {
        if (column == LastColumn)
        {
            state.PauseTiming();
            send("\r\n" + prompt);
            column = PromptColumns;
            state.ResumeTiming();
        }
        send(std::string(1, static_cast<char>('a' + column % 26)));
        ++column;
        ++keys;
    }
    state.counters["keys"] = static_cast<double>(keys);
}

struct StreamFigures
{
    double seconds = 0;
    std::uint64_t paints = 0;
    std::uint64_t frames = 0;
    std::vector<double> paintMilliseconds;
};
// Each way of drawing's streaming run with the view shown, and the view-less run just before it.
std::map<std::string, std::pair<StreamFigures, StreamFigures>> streams;

StreamFigures stream(bool shown, const Drawing& drawing, bool erases)
{
    Session session(shown, drawing);
    StreamFigures figures;
    if (session.cathode)
    {
        session.cathode->textView()->setPaintObserver([&](std::chrono::nanoseconds took) {
            figures.paintMilliseconds.push_back(std::chrono::duration<double, std::milli>(took).count());
        });
    }
    // About 10 MB: the lines are some 270 bytes each.
    std::vector<std::string> chunks;
    std::size_t total = 0;
    bench::colouredLines(static_cast<int>(kStreamBytes / 200), kChunkSize, [&](std::string_view piece) {
        if (total < kStreamBytes)
        {
            chunks.emplace_back(piece);
            total += piece.size();
        }
    });
    if (erases)
    {
        // Every line ends erased in a background colour: the rest of its row takes it.
        int colour = 0;
        for (std::string& chunk : chunks)
        {
            std::string out;
            out.reserve(chunk.size() + chunk.size() / 8);
            for (std::size_t at = 0, next; at < chunk.size(); at = next + 2)
            {
                next = chunk.find("\r\n", at);
                if (next == std::string::npos)
                {
                    out.append(chunk, at);
                    break;
                }
                out.append(chunk, at, next - at);
                out += "\x1b[4" + std::to_string(1 + colour++ % 7) + "m\x1b[K\x1b[0m\r\n";
            }
            chunk = std::move(out);
        }
    }
    const auto start = Clock::now();
    const std::uint64_t paintsBefore = session.cathode ? session.cathode->textView()->paintCount() : 0;
    const std::uint64_t framesBefore = session.cathode ? session.cathode->textView()->frameCount() : 0;
    std::thread producer([&] {
        for (auto& chunk : chunks)
            session.terminal->receive(std::move(chunk));
    });
    session.waitForUpdates(chunks.size());
    producer.join();
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (session.cathode)
    {
        session.cathode->textView()->setPaintObserver({});
        figures.paints = session.cathode->textView()->paintCount() - paintsBefore;
        figures.frames = session.cathode->textView()->frameCount() - framesBefore;
    }
    return figures;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void StreamWithView(benchmark::State& state, const Drawing& drawing, bool erases)
{
    auto& [figures, withoutView] =
        streams[std::string(drawing.name) + (erases ? ", lines erased in colour" : "")];
    for (auto _ : state)
    {
        state.PauseTiming();
        withoutView = stream(false, drawing, erases);
        state.ResumeTiming();
        figures = stream(true, drawing, erases);
    }
    state.counters["view-less MB/s"] = static_cast<double>(kStreamBytes) / (1 << 20) / withoutView.seconds;
    state.counters["MB/s"] = static_cast<double>(kStreamBytes) / (1 << 20) / figures.seconds;
    state.counters["paints"] = static_cast<double>(figures.paints);
    state.counters["paints/s"] = static_cast<double>(figures.paints) / figures.seconds;
    state.counters["frames/s"] = static_cast<double>(figures.frames) / figures.seconds;
    state.counters["p99 paint ms"] = percentile(figures.paintMilliseconds, 0.99);
    state.counters["max paint ms"] = percentile(figures.paintMilliseconds, 1.0);
}

void registerDrawings()
{
    for (const Drawing& drawing : kDrawings)
    {
        const std::string suffix = std::string("/") + drawing.name;
        benchmark::RegisterBenchmark(("FullPaintMixed" + suffix).c_str(), FullPaintMixed, drawing)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("FullPaintWords" + suffix).c_str(), FullPaintWords, drawing)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("FullPaintPlain" + suffix).c_str(), FullPaintPlain, drawing)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("FullPaintHalfRows" + suffix).c_str(), FullPaintHalfRows, drawing)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("FullPaintErasedRows" + suffix).c_str(), FullPaintErasedRows, drawing)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("TypingAtAPrompt" + suffix).c_str(), TypingAtAPrompt, drawing)
            ->Unit(benchmark::kMicrosecond);
        for (const bool erases : {false, true})
            benchmark::RegisterBenchmark(
                ((erases ? "StreamErasedLinesWithView" : "StreamWithView") + suffix).c_str(), StreamWithView,
                drawing, erases)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    vavudud::view::install("Undo Typing");
    registerDrawings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, pair] : streams)
    {
        const auto& [figures, withoutView] = pair;
        if (figures.seconds <= 0 || withoutView.seconds <= 0)
            continue;
        std::printf("%s: throughput with the view shown: %.2f of the view-less run\n", name.c_str(),
                    withoutView.seconds / figures.seconds);
        std::printf("%s: paints: %llu in %.2f s (%.1f per second), p99 %.2f ms, max %.2f ms\n", name.c_str(),
                    static_cast<unsigned long long>(figures.paints), figures.seconds,
                    static_cast<double>(figures.paints) / figures.seconds,
                    percentile(figures.paintMilliseconds, 0.99), percentile(figures.paintMilliseconds, 1.0));
    }
    return 0;
}
