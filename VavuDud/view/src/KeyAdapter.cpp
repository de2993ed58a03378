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
        return Code::f1 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    switch (key)
    {
        case Qt::Key_Up: return Code::upArrow;
        case Qt::Key_Down: return Code::downArrow;
        case Qt::Key_Left: return Code::leftArrow;
        case Qt::Key_Right: return Code::rightArrow;
        case Qt::Key_Insert: return Code::insert;
        case Qt::Key_Delete: return Code::deleteForward;
        case Qt::Key_Home: return Code::home;
        case Qt::Key_End: return Code::end;
        case Qt::Key_PageUp: return Code::pageUp;
        case Qt::Key_PageDown: return Code::pageDown;
        case Qt::Key_Return: return '\r';
        case Qt::Key_Enter: return Code::keypadEnter;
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
        key.modifierFlags |= F::shift;
    if (modifiers & Qt::ControlModifier)
        key.modifierFlags |= F::control;
    if (modifiers & Qt::AltModifier)
        key.modifierFlags |= options.modifierFlags(true);
    if (modifiers & Qt::MetaModifier)
        key.modifierFlags |= F::command;
    if (modifiers & Qt::KeypadModifier)
        key.modifierFlags |= F::numericPad;

    const QString text = event.text();
    key.characters = text.toStdString();
    const int code = event.key();
    if (std::uint32_t special = specialCharacter(code))
    {
        key.keyCharacter = special;
        // Keypad Enter is a keypad key whatever the toolkit says.
        if (code == Qt::Key_Enter)
            key.modifierFlags |= F::numericPad;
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
    const std::uint32_t m = key.modifierFlags & (F::control | F::option | F::command);
    if (m & F::command)
        return C::none;
    const bool alt = m == F::option;
    const bool ctrl = m == F::control;
    const bool plain = m == 0;
    switch (key.keyCharacter)
    {
        case '\r':
        case Code::keypadEnter:
            return ctrl ? C::insertLineBreak : alt ? C::insertNewlineIgnoringFieldEditor : C::insertNewline;
        case '\t': return alt ? C::insertTabIgnoringFieldEditor : plain ? C::insertTab : C::none;
        case 0x19: return C::insertBacktab;
        case 0x7F:
            return alt    ? C::deleteWordBackward
                   : ctrl ? C::deleteBackwardByDecomposingPreviousCharacter
                          : C::deleteBackward;
        case 0x1B: return C::cancelOperation;
        case Code::deleteForward: return alt ? C::deleteWordForward : C::deleteForward;
        // The encoder sends the arrows with every modifier (no text-field motions in a terminal); Shift with
        // Home, End, Page Up and Page Down is all that reaches this table, to scroll the view.
        case Code::leftArrow: return C::moveLeft;
        case Code::rightArrow: return C::moveRight;
        case Code::upArrow: return C::moveUp;
        case Code::downArrow: return C::moveDown;
        case Code::home: return C::scrollToBeginningOfDocument;
        case Code::end: return C::scrollToEndOfDocument;
        case Code::pageUp: return C::scrollPageUp;
        case Code::pageDown: return C::scrollPageDown;
        default: return C::none;
    }
}

} // namespace vavudud::view
