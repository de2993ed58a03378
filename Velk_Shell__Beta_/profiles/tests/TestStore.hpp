#pragma once
// A profile store on a real SQLite file in a test's temporary folder.

#include <VelkProfiles/ProfileStack.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace velk::test
{

inline std::unique_ptr<profiles::ProfileStack> openTestStore(const std::filesystem::path& folder)
{
    auto opened = profiles::ProfileStack::open(folder / "VelkSSH.sqlite");
    EXPECT_TRUE(opened) << opened.error().description();
    return opened ? std::move(*opened) : nullptr;
}

} // namespace velk::test
