#pragma once
// Turns a Qt key event into the platform-neutral key of the encoder: modifier bits (Super is Command,
// Alt is Option with its left/right bits from the keysyms seen, the keypad flag), the key's unmodified
// character (Shift applied, nothing else; special keys carry their function-key codes) and the typed text.

#include <VavuDudEngine/KeyEncoding.hpp>

#include <cstdint>
#include <string>

class QKeyEvent;

namespace vavudud::view
{

struct KeyStroke
{
    std::uint32_t modifierFlags = 0;
    char32_t keyCharacter = 0; // 0: the key has no character
    std::string characters;    // the text the key types, UTF-8
};

[[nodiscard]] KeyStroke translateKeyEvent(const QKeyEvent& event, const OptionKeyState& options);

// The editing commands of the text view, reached through its key-binding table.
enum class EditingCommand
{
    none,
    cancelOperation,
    transposeWords,
    insertBacktab,
    insertContainerBreak,
    insertNewline,
    insertLineBreak,
    insertNewlineIgnoringFieldEditor,
    insertParagraphSeparator,
    insertTab,
    insertTabIgnoringFieldEditor,
    deleteBackward,
    deleteWordBackward,
    deleteBackwardByDecomposingPreviousCharacter,
    deleteForward,
    deleteWordForward,
    deleteToBeginningOfLine,
    deleteToBeginningOfParagraph,
    deleteToEndOfLine,
    deleteToEndOfParagraph,
    moveForward,
    moveBackward,
    moveRight,
    moveLeft,
    moveUp,
    moveDown,
    moveWordRight,
    moveWordForward,
    moveWordLeft,
    moveWordBackward,
    moveToBeginningOfLine,
    moveToEndOfLine,
    moveToBeginningOfParagraph,
    moveToEndOfParagraph,
    moveToBeginningOfDocument,
    moveToEndOfDocument,
    scrollToBeginningOfDocument,
    scrollToEndOfDocument,
    scrollPageUp,
    scrollPageDown,
};

// The key-binding table: the command a key chord performs when the encoder sent nothing for it.
[[nodiscard]] EditingCommand editingCommandFor(const KeyStroke& key);

} // namespace vavudud::view
