/*
 * TempDir makes a unique folder with mkdtemp and removes the whole tree when destroyed. ScopedEnv
 * saves each variable's value the first time it is touched and restores it in its destructor.
 * Neither can be copied, so each cleanup runs once. CaseName names parameterised cases, and
 * readText and writeText do whole-file text I/O, reporting failures through gtest.
 */
#pragma once
// Temporary folders and environment variables for tests, restored when the test ends.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace foundation::test
{

class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp replaces XXXXXX inside the string's buffer, so pattern becomes the created
        // folder's path.
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-foundation-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Lets tests write dir / "name" as if dir were a path.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets or unsets variables for the life of the object, then puts the old values back.
class ScopedEnv
{
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_)
        {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void set(const std::string& name, const std::string& value)
    {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name)
    {
        // Only the first value is kept, so set, unset, set still restores the value from before
        // the test.
        if (saved_.contains(name))
            return;
        const char* value = std::getenv(name.c_str());
        // nullopt marks an unset variable, so the destructor unsets it instead of setting it to
        // "".
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Names parameterised cases after their `name` field.
struct CaseName
{
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& param) const
    {
        // Requires the parameter type to have a name field convertible to std::string.
        return param.param.name;
    }
};

inline std::string readText(const std::filesystem::path& file)
{
    std::FILE* f = std::fopen(file.c_str(), "rb");
    // A missing or unreadable file gives "", the same result as an empty file.
    if (f == nullptr)
        return {};
    std::string text;
    char buffer[4096];
    std::size_t n;
    // Appends 4096-byte chunks until fread returns 0.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

inline void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::FILE* f = std::fopen(file.c_str(), "wb");
    // ASSERT_NE in a void helper returns only from the helper; the calling test keeps running
    // after the failure is recorded.
    ASSERT_NE(f, nullptr) << file;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

} // namespace foundation::test
