#include <VavuDud/KeyAdapter.hpp>

#include <QKeyEvent>

namespace vavudud::view
{

namespace
{

namespace F = ModifierFlag;
namespace Code = FunctionKeyCode;

std::uint32_t specialCharacter(int key)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20)
        return Code::F1 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    switch (key)
    {
        case Qt::Key_Up: return Code::UpArrow;
        case Qt::Key_Down: return Code::DownArrow;
        case Qt::Key_Left: return Code::LeftArrow;
        case Qt::Key_Right: return Code::RightArrow;
        case Qt::Key_Insert: return Code::Insert;
        case Qt::Key_Delete: return Code::DeleteForward;
        case Qt::Key_Home: return Code::Home;
        case Qt::Key_End: return Code::End;
        case Qt::Key_PageUp: return Code::PageUp;
        case Qt::Key_PageDown: return Code::PageDown;
        case Qt::Key_Return: return '\r';
        case Qt::Key_Enter: return Code::KeypadEnter;
        case Qt::Key_Tab: return '\t';
        case Qt::Key_Backtab: return 0x19;
        case Qt::Key_Backspace: return 0x7F;
        case Qt::Key_Escape: return 0x1B;
        default: return 0;
    }
}

} // namespace

KeyStroke translateKeyEvent(const QKeyEvent& event, const OptionKeyState& options)
{
    KeyStroke key;
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    if (modifiers & Qt::ShiftModifier)
        key.modifierFlags |= F::Shift;
    if (modifiers & Qt::ControlModifier)
        key.modifierFlags |= F::Control;
    if (modifiers & Qt::AltModifier)
        key.modifierFlags |= options.modifierFlags(true);
    if (modifiers & Qt::MetaModifier)
        key.modifierFlags |= F::Command;
    if (modifiers & Qt::KeypadModifier)
        key.modifierFlags |= F::NumericPad;

    const QString text = event.text();
    key.characters = text.toStdString();
    const int code = event.key();
    if (std::uint32_t special = specialCharacter(code))
    {
        key.keyCharacter = special;
        // Keypad Enter is a keypad key whatever the toolkit says.
        if (code == Qt::Key_Enter)
            key.modifierFlags |= F::NumericPad;
        return key;
    }
    if (code > 0 && code < 0x110000 && code != Qt::Key_unknown)
    {
        // Qt names letter keys by their upper-case letter: the unmodified character follows Shift only.
        char32_t c = static_cast<char32_t>(code);
        if (c <= 0xFFFF)
        {
            const QChar q(static_cast<char16_t>(c));
            if (q.isLetter())
                c = (modifiers & Qt::ShiftModifier) ? q.toUpper().unicode() : q.toLower().unicode();
        }
        key.keyCharacter = c;
        return key;
    }
    if (!text.isEmpty())
        key.keyCharacter = text.toUcs4().value(0);
    return key;
}

EditingCommand editingCommandFor(const KeyStroke& key)
{
    using C = EditingCommand;
    const std::uint32_t m = key.modifierFlags & (F::Control | F::Option | F::Command);
    if (m & F::Command)
        return C::none;
    const bool alt = m == F::Option;
    const bool ctrl = m == F::Control;
    const bool plain = m == 0;
    switch (key.keyCharacter)
    {
        case '\r':
        case Code::KeypadEnter:
            return ctrl ? C::insertLineBreak : alt ? C::insertNewlineIgnoringFieldEditor : C::insertNewline;
        case '\t': return alt ? C::insertTabIgnoringFieldEditor : plain ? C::insertTab : C::none;
        case 0x19: return C::insertBacktab;
        case 0x7F:
            return alt    ? C::deleteWordBackward
                   : ctrl ? C::deleteBackwardByDecomposingPreviousCharacter
                          : C::deleteBackward;
        case 0x1B: return C::cancelOperation;
        case Code::DeleteForward: return alt ? C::deleteWordForward : C::deleteForward;
        // The encoder sends the arrows with every modifier (no text-field motions in a terminal); Shift with
        // Home, End, Page Up and Page Down is all that reaches this table, to scroll the view.
        case Code::LeftArrow: return C::moveLeft;
        case Code::RightArrow: return C::moveRight;
        case Code::UpArrow: return C::moveUp;
        case Code::DownArrow: return C::moveDown;
        case Code::Home: return C::scrollToBeginningOfDocument;
        case Code::End: return C::scrollToEndOfDocument;
        case Code::PageUp: return C::scrollPageUp;
        case Code::PageDown: return C::scrollPageDown;
        default: return C::none;
    }
}

} // namespace vavudud::view
