#pragma once
// Test support for the screen model: a delegate that collects and commits storage edits the way the
// terminal does, and the storage/model invariant that every engine test checks after each operation.

#include <VavuDudEngineTestSupport/ScreenDump.hpp>

#include <VelkTestSupport/GridSize.hpp>

#include <VavuDudEngine/Engine.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vavudud::testing
{

// Collects the commit closures of one or more engines and replays them inside an editing batch.
class CommitCollector final : public EngineDelegate
{
  public:
    void appendCommit(std::function<void()> action) override
    {
        actions_.push_back(std::move(action));
        ++sequence_;
    }
    // With `coalesce`, engines keep adding edits to their last entry until the next commit, as they do
    // under a Terminal.
    [[nodiscard]] std::optional<std::uint64_t> commitSequence() const override
    {
        return coalesce ? std::optional<std::uint64_t>(sequence_) : std::nullopt;
    }
    void commit(Storage& storage);
    bool coalesce = false;
    [[nodiscard]] std::size_t pending() const { return actions_.size(); }
    void discard() { actions_.clear(); }

  private:
    std::vector<std::function<void()>> actions_;
    std::uint64_t sequence_ = 0;
};

// modelMismatch (support/ScreenDump.hpp) as a test assertion.
::testing::AssertionResult modelMatchesStorage(const Engine& engine);

// committedMismatch (support/ScreenDump.hpp) as a test assertion: after a whole chunk.
::testing::AssertionResult committedMatchesStorage(const Engine& engine);

// The text of screen row `row` (its line's characters in the storage), UTF-8; "" past the list.
std::string rowText(const Engine& engine, std::int64_t row);
// All screen rows joined with "|".
std::string screenText(const Engine& engine);
// Cell types of a line, one letter each: n normal, L wideLeft, R wideRight, O orphan, p padding,
// v void, t tabular.
std::string cellTypes(const Line& line);

// An engine with its own commit delegate; `apply` runs an operation, commits it and checks the invariant.
struct EngineHarness
{
    explicit EngineHarness(int columns = 80, int rows = 24, int maxScrollback = 10000);

    // Runs `operation`, commits its edits and checks the invariant.
    ::testing::AssertionResult apply(const std::function<void(Engine&)>& operation);

    CommitCollector collector;
    Engine engine;
};

} // namespace vavudud::testing
