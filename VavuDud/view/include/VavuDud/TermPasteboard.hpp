#pragma once
// The selection pasteboard: the X11 primary selection where the platform has one, else a store shared
// by the views of this process (the offscreen platform). Main thread.
//
// On X11 other programs share the primary selection: what they select is pasted here, and ours there.

#include <QString>

#include <optional>

namespace vavudud::view
{

class TermPasteboard
{
  public:
    // The copied selection as a keyed archive: written only for a reader that asks for it by name
    // (never listed among the clipboard's formats).
    static constexpr const char* DebugType = "com.tovane.dudeve.debug";

    static TermPasteboard& shared();

    [[nodiscard]] bool hasString() const;
    [[nodiscard]] std::optional<QString> string() const;
    void setString(const QString& text);
    // Empties the selection, only when it holds what we wrote (at exit).
    void clear();

  private:
    [[nodiscard]] static bool usesPrimarySelection();
    std::optional<QString> store_;
};

} // namespace vavudud::view
