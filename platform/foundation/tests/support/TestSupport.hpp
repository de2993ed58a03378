#pragma once
// Helpers of the foundation tests; folders and environments come from the shared test support.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <VelkTestSupport/TempHome.hpp>

namespace foundation::test
{

using velk::test::ScopedEnv;
using velk::test::TempDir;

// Names parameterised cases after their `name` field.
struct CaseName
{
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& param) const
    {
        return param.param.name;
    }
};

inline std::string readText(const std::filesystem::path& file)
{
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr)
        return {};
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

inline void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr) << file;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

} // namespace foundation::test
