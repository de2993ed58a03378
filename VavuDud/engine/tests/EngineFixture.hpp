#pragma once
// Test support for the screen model: a delegate that collects and commits storage edits the way the
// terminal does, and the storage/model invariant that every engine test checks after each operation.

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
    void appendCommit(std::function<void()> action) override { actions_.push_back(std::move(action)); }
    void commit(Storage& storage);
    [[nodiscard]] std::size_t pending() const { return actions_.size(); }
    void discard() { actions_.clear(); }

  private:
    std::vector<std::function<void()>> actions_;
};

// The storage holds exactly what the lines say: each line's characters (wide characters marked with
// span 2, orphans as U+2592, blank cells as spaces of the padding, void or tabular kind), then a
// newline unless the line wraps into the next. Also: neighbours, contiguous element ranges covering
// every stored cell (no dead cells), locations, wide pairs, and a cursor on an existing line.
::testing::AssertionResult modelMatchesStorage(const Engine& engine);

// The text of screen row `row` (its line's characters in the storage), UTF-8; "" past the list.
std::string rowText(const Engine& engine, std::int64_t row);
// All screen rows joined with "|".
std::string screenText(const Engine& engine);
// Cell types of a line, one letter each: n normal, L wideLeft, R wideRight, O orphan, p padding,
// v void, t tabular.
std::string cellTypes(const Line& line);

winsize grid(int columns, int rows);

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
