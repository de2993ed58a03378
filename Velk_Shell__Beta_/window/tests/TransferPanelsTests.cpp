#include <VelkWindow/ShellViewController.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>

#include <filesystem>

namespace
{

using namespace velk;

struct PanelCase
{
    const char* name;
    std::unique_ptr<QFileDialog> (*make)(QWidget*);
};

class TransferPanels : public ::testing::TestWithParam<PanelCase>
{
};

// The program may be started from any folder (a checkout, /): the transfer panels open in the home folder
// regardless, so Return does not save a download into wherever the program happened to start.
TEST_P(TransferPanels, OpenInTheHomeFolderNotTheWorkingDirectory)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_NE(QDir(elsewhere.path()).canonicalPath(), QDir::home().canonicalPath());
    const auto started = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.path().toStdString());

    auto panel = GetParam().make(nullptr);
    const auto opened = panel->directory().canonicalPath();
    std::filesystem::current_path(started);

    EXPECT_EQ(opened.toStdString(), QDir::home().canonicalPath().toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Panels, TransferPanels,
    ::testing::Values(PanelCase{"download", &window::ShellViewController::makeDownloadFolderPanel},
                      PanelCase{"upload", &window::ShellViewController::makeUploadFilesPanel}),
    [](const ::testing::TestParamInfo<PanelCase>& param) { return std::string(param.param.name); });

} // namespace
