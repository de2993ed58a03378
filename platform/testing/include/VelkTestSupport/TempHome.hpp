#pragma once
// Test helpers: a temporary folder removed afterwards, and environment variables restored afterwards
// (every test program runs all its cases in one process).

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::test
{

class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets variables for the life of the object and puts the old values back.
class ScopedEnv
{
  public:
    ScopedEnv() = default;
    // Each pair sets a variable, or removes it when the value is null.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (auto [name, value] : values)
        {
            if (value)
                set(name, value);
            else
                unset(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    void set(const std::string& name, const std::string& value)
    {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        save(name);
        ::unsetenv(name.c_str());
    }

  private:
    void save(const std::string& name)
    {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary home: HOME and the XDG folders point inside it while the object lives.
class TempHome
{
  public:
    TempHome()
    {
        env_.set("HOME", dir_.path().string());
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
        env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        env_.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
        env_.set("XDG_DOWNLOAD_DIR", (dir_.path() / "Downloads").string());
    }
    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path data() const { return dir_.path() / "data"; }
    ScopedEnv& env() { return env_; }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline unsigned fileMode(const std::filesystem::path& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace velk::test
