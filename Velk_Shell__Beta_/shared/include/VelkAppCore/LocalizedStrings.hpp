#pragma once
// The catalogue of every user-interface text composed in code. Each entry is looked up once, on first
// use, in the application's string table for the user's language and kept; a key the table lacks
// shows as the key itself. Entries may be read from any thread.

#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::app
{

// One string table: a JSON object of key to text.
class StringTable
{
  public:
    StringTable() = default;
    // An unreadable or malformed file gives an empty table.
    static StringTable fromFile(const std::filesystem::path& file);
    // The table of the user's language (LC_ALL, LC_MESSAGES, LANG) among the resources
    // "strings/<language>.json", English when that language has none.
    static StringTable forUserLanguage(const std::filesystem::path& resourceDirectory);

    // The text of the key; the key itself when the table lacks it.
    [[nodiscard]] std::string lookup(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return texts_.find(key) != texts_.end(); }
    [[nodiscard]] std::size_t size() const { return texts_.size(); }

  private:
    std::map<std::string, std::string, std::less<>> texts_;
};

class LocalizedStrings
{
  public:
    struct Entry
    {
        std::string_view key;
        std::string_view english;
        const std::string& (*text)();
    };

#define VELK_STRING(name, key, english) static const std::string& name();
#include <VelkAppCore/LocalizedStrings.def>
#undef VELK_STRING

    // Every entry of the catalogue, in catalogue order.
    static std::span<const Entry> entries();
    // The table the entries are looked up in (the main bundle's, for the user's language).
    static const StringTable& table();
};

// An argument of a catalogue format: "%@" takes a text, "%d" a signed integer and "%u" a 32-bit integer
// shown without sign.
struct FormatArgument
{
    FormatArgument(std::string_view value) : text(value), isText(true) {}
    FormatArgument(const std::string& value) : text(value), isText(true) {}
    FormatArgument(const char* value) : text(value), isText(true) {}
    template <std::integral T>
    FormatArgument(T value) : number(static_cast<long long>(value))
    {
    }

    std::string_view text;
    long long number = 0;
    bool isText = false;
};

// Fills the placeholders of a catalogue text in order ("%@", "%d", "%u", "%%"; "%n$@" picks the n-th
// argument). A placeholder without an argument stays as written.
std::string formatString(std::string_view format, std::initializer_list<FormatArgument> arguments);

} // namespace velk::app
