#pragma once
// Storage: the text of one screen as the view shows it, in UTF-16 units as the text system counts.
//
// The engine never edits it directly: it records closures that the Terminal runs on the main queue
// inside one editing batch per chunk. Main thread only.

#include <VavuDudEngine/Types.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vavudud
{

class Storage
{
  public:
    explicit Storage(Font font);
    virtual ~Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Editing batches nest; layout is invalidated once, when the outermost one ends.
    void beginEditing();
    void endEditing();
    [[nodiscard]] bool isEditing() const { return editingDepth_ > 0; }
    // Completed outermost batches (each one invalidates layout once).
    [[nodiscard]] std::uint64_t editingBatches() const { return batches_; }

    [[nodiscard]] const std::u16string& string() const { return text_; }
    // The text as UTF-8.
    [[nodiscard]] std::string plainText() const;
    void replaceCharacters(std::size_t location, std::size_t length, std::u16string_view text);

    [[nodiscard]] const Font& textFont() const { return font_; }
    void setTextFont(Font font) { font_ = std::move(font); }

  protected:
    // Called when the outermost batch ends.
    virtual void didEndEditing() {}

  private:
    std::u16string text_ = u"\n"; // a new storage holds one newline
    Font font_;
    int editingDepth_ = 0;
    std::uint64_t batches_ = 0;
};

// UTF-8 and UTF-16 conversions; ill-formed input becomes U+FFFD.
[[nodiscard]] std::u16string toUtf16(std::string_view utf8);
[[nodiscard]] std::string toUtf8(std::u16string_view utf16);

} // namespace vavudud
