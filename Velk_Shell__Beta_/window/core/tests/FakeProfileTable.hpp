#pragma once
// A table that records what the profile list does to it, and checks every row removal and insertion
// against its own row count, as a Qt view would.

#include <VelkWindowCore/ProfileListModel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velk::test
{

class FakeProfileTable : public window::ProfileTableView
{
  public:
    int clicked = -1;
    std::vector<int> selection;
    std::vector<int> scrolledTo;
    int rowCount = 0;
    int resets = 0;
    std::vector<std::string> operations; // "-3", "+4", in order

    int clickedRow() const override { return clicked; }
    std::vector<int> selectedRows() const override { return selection; }
    void selectRows(const std::vector<int>& rows) override
    {
        selection = rows;
        std::sort(selection.begin(), selection.end());
    }
    void scrollRowToVisible(int row) override { scrolledTo.push_back(row); }

    void attach(window::ProfileListModel& model)
    {
        model.setTableView(this);
        rowCount = static_cast<int>(model.numberOfRows());
    }
    void beginReset() override { ++resets; }
    void endReset() override { rowCount = model_ ? static_cast<int>(model_->numberOfRows()) : rowCount; }
    void beginRemoveRow(int row) override
    {
        EXPECT_GE(row, 0);
        EXPECT_LT(row, rowCount);
        operations.push_back("-" + std::to_string(row));
    }
    void endRemoveRow() override { --rowCount; }
    void beginInsertRow(int row) override
    {
        EXPECT_GE(row, 0);
        EXPECT_LE(row, rowCount);
        operations.push_back("+" + std::to_string(row));
    }
    void endInsertRow() override { ++rowCount; }

    window::ProfileListModel* model_ = nullptr;
};

} // namespace velk::test
