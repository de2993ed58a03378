#pragma once
// One QApplication for a GUI test program, made before the first test (tests run on the offscreen
// platform: the test registers QT_QPA_PLATFORM=offscreen).

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace velk::testing
{

class QtApplicationEnvironment final : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "velk-gui-test";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
    }
    // Before the exit handlers: Qt's thread storage is gone by then.
    void TearDown() override { application_.reset(); }

  private:
    std::unique_ptr<QApplication> application_;
};

inline ::testing::Environment* const qtApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

} // namespace velk::testing
