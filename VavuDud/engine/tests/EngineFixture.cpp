/*
 * Test helpers around an Engine and its Storage. CommitCollector acts as the engine's delegate: it
 * queues the closures the engine hands over, and on commit it replays them inside one
 * beginEditing/endEditing batch. The assertion wrappers turn the text from modelMismatch or
 * committedMismatch into a gtest result, where empty text means success. rowText and screenText
 * read rows back from the storage text through each Line's characterRange. EngineHarness ties one
 * engine to its own collector, so that apply runs, commits and checks, in that order.
 */
#include "EngineFixture.hpp"

#include <Misc/Utf8.hpp>

namespace vavudud::testing
{

void CommitCollector::commit(Storage& storage)
{
    // The queue is moved out and cleared before replay, so any closure appended during replay goes
    // to the next commit and not into the vector being iterated.
    auto actions = std::move(actions_);
    actions_.clear();
    ++sequence_;
    storage.beginEditing();
    for (auto& action : actions)
        action();
    storage.endEditing();
}

::testing::AssertionResult modelMatchesStorage(const Engine& engine)
{
    const std::string mismatch = modelMismatch(engine);
    if (mismatch.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << mismatch;
}

::testing::AssertionResult committedMatchesStorage(const Engine& engine)
{
    const std::string mismatch = committedMismatch(engine);
    if (mismatch.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << mismatch;
}

std::string rowText(const Engine& engine, std::int64_t row)
{
    // Row 0 is the line at topIndex, so scrollback lines above it are never read here; an index
    // past the line list yields "".
    const std::size_t index = engine.topIndex() + static_cast<std::size_t>(row);
    if (index >= engine.lines().size())
        return "";
    const Line& line = engine.lines()[index];
    return misc::utf8::fromUtf16(std::u16string_view(engine.storage()->string())
                                     .substr(static_cast<std::size_t>(line.characterRange.location),
                                             static_cast<std::size_t>(line.characterRange.length)));
}

std::string screenText(const Engine& engine)
{
    std::string out;
    for (std::int64_t row = 0; row < engine.rows(); ++row)
    {
        if (row > 0)
            out += '|';
        out += rowText(engine, row);
    }
    return out;
}

std::string cellTypes(const Line& line)
{
    static constexpr char Letters[] = "nLROpvt";
    std::string out;
    for (std::int64_t c = 0; c < line.cellCount(); ++c)
        out += Letters[static_cast<int>(line.cell(c).type)];
    return out;
}

EngineHarness::EngineHarness(int columns, int rows, int maxScrollback)
    : engine(Font("Mono", 12), Theme::defaultTheme(), velk::test::gridSize(columns, rows), false,
             maxScrollback)
{
    engine.setDelegate(&collector);
}

::testing::AssertionResult EngineHarness::apply(const std::function<void(Engine&)>& operation)
{
    operation(engine);
    collector.commit(*engine.storage());
    return modelMatchesStorage(engine);
}

} // namespace vavudud::testing
