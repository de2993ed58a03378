#include <VavuDudEngine/ScreenDispatch.hpp>

namespace vavudud
{

namespace
{

using K = Token::Kind;

void setFlag(Engine& engine, TerminalFlags flag, bool on)
{
    if (on)
        engine.flags |= flag;
    else
        engine.flags &= ~flag;
}

// A 1-based coordinate from the host, 0-based; one the host left out (-1) becomes -2, which the engine
// reads as "keep your own".
std::int64_t zeroBased(std::int64_t coordinate) { return Engine::boundHostNumber(coordinate) - 1; }

// Every Token but the commonest, which applyScreenToken takes itself (text, cursor moves, and the colour
// and style changes a styled screen sends before nearly every character): kept apart so that those do not
// pay for the set-up the rest need.
[[gnu::noinline]] bool applyOtherScreenToken(Engine& engine, const Token& token);

// The Tokens of SGR's colour indexes and styles: one range test, so that they cost text and cursor moves
// no more than that.
[[gnu::always_inline]] inline bool isIndexOrStyleChange(K kind)
{
    static_assert(static_cast<int>(K::removeTextStyles) == static_cast<int>(K::addTextStyles) + 1 &&
                  static_cast<int>(K::setForegroundColorIndex) == static_cast<int>(K::addTextStyles) + 3 &&
                  static_cast<int>(K::setBackgroundColorIndex) == static_cast<int>(K::addTextStyles) + 4);
    const auto offset = static_cast<unsigned>(kind) - static_cast<unsigned>(K::addTextStyles);
    return offset <= 4 && kind != K::changeColorPalette;
}

} // namespace

bool applyScreenToken(Engine& engine, const Token& token)
{
    switch (token.kind())
    {
        case K::ascii:
            engine.closeCluster();
            engine.putASCII(token.textOfTextKind());
            return true;
        case K::cursorTo: // CUP, HVP, CHA, VPA
            engine.closeCluster();
            engine.cursorTo(zeroBased(token.second()), zeroBased(token.first()));
            return true;
        default: break;
    }
    if (!isIndexOrStyleChange(token.kind()))
        return applyOtherScreenToken(engine, token);
    engine.closeCluster();
    switch (token.kind())
    {
        case K::setForegroundColorIndex: engine.setForegroundIndex(token.number()); break; // SGR 30-39
        case K::setBackgroundColorIndex: engine.setBackgroundIndex(token.number()); break; // SGR 40-49
        case K::addTextStyles: engine.setStyles(engine.styles() | token.styles()); break;
        default: engine.setStyles(engine.styles() & ~token.styles()); break; // removeTextStyles
    }
    return true;
}

namespace
{

bool applyOtherScreenToken(Engine& engine, const Token& token)
{
    // Read by the cases that take a count, not by every Token: most are text and cursor moves.
    const auto n = [&token] { return token.number(); };
    const auto mode = [&](TerminalFlags flag) { setFlag(engine, flag, token.flag()); };
    // Only text that directly follows text may continue its last character.
    if (token.kind() != K::mbcs)
        engine.closeCluster();
    switch (token.kind())
    {
        // --- Text ---------------------------------------------------------------------------------------
        case K::mbcs: engine.putWellFormedText(token.textOfTextKind()); break;
        case K::cursorToNextTabStop: engine.cursorToNextTabStop(n()); break; // HT, CHT
        case K::lineFeed: engine.lineFeed(); break;                          // LF, VT, FF, IND
        case K::nextLine: engine.nextLine(); break;                          // NEL
        case K::backspace: engine.backspace(); break;                        // BS
        case K::carriageReturn: engine.carriageReturn(); break;              // CR
        case K::reverseLineFeed: engine.reverseLineFeed(); break;            // RI
        case K::repeatCharacter: engine.repeatCharacter(n()); break;         // REP
        case K::insertBookmark: // the user's mark, not the host's
            engine.insertBookmark(token.text());
            break;

        // --- Modes --------------------------------------------------------------------------------------
        case K::insertMode: mode(TerminalFlags::insertMode); break;                       // IRM
        case K::returnSendsCRLF: mode(TerminalFlags::returnSendsCRLF); break;             // LNM
        case K::localEcho: mode(TerminalFlags::localEcho); break;                         // SRM
        case K::applicationCursorKeys: mode(TerminalFlags::applicationCursorKeys); break; // DECCKM
        case K::autoWrapMode: mode(TerminalFlags::autoWrapMode); break;                   // DECAWM
        case K::autoRepeatMode: mode(TerminalFlags::autoRepeatMode); break;               // DECARM
        case K::allowsColumnMode: mode(TerminalFlags::allowsColumnMode); break;           // DEC mode 40
        case K::moreFix: mode(TerminalFlags::moreFix); break;                             // DEC mode 41
        case K::reverseAutoWrapMode: mode(TerminalFlags::reverseAutoWrapMode); break;     // DEC mode 45
        case K::applicationKeypad: mode(TerminalFlags::applicationKeypad); break;         // DECKPAM, DECKPNM
        case K::reportsFocusInOut: mode(TerminalFlags::reportsFocusInOut); break;         // DEC mode 1004
        case K::bracketedPaste: mode(TerminalFlags::bracketedPaste); break;               // DEC mode 2004
        case K::originMode: // DECOM: the cursor goes home, inside the margins when on
            setFlag(engine, TerminalFlags::originMode, token.flag());
            engine.cursorTo(0, 0);
            break;
        case K::metaSendsEscape:
        case K::altSendsEscape: break; // Meta always sends ESC, Alt never does
        case K::showCursor: engine.cursorVisible = token.flag(); break; // DECTCEM
        case K::cursorShape:                                            // DECSCUSR
            engine.cursorShape = token.shape();
            engine.cursorBlinking = token.blinking();
            break;
        case K::allowsLeftRightMargin: // DECLRMM
            engine.setAllowsHorizontalMargin(token.flag());
            break;

        // --- Character sets -----------------------------------------------------------------------------
        case K::charset: // SI, SO, LS2, LS3
            if (const std::int64_t slot = n(); slot >= 0 && slot <= 3)
                engine.charset.index = static_cast<int>(slot);
            break;
        case K::setCharset: // SCS
            if (token.first() >= 0 && token.first() <= 3)
                engine.charset.lineDrawingMap[static_cast<std::size_t>(token.first())] = token.second() != 0;
            break;

        // --- Cursor -------------------------------------------------------------------------------------
        case K::cursorUp: engine.cursorUp(n()); break;                       // CUU
        case K::cursorDown: engine.cursorDown(n()); break;                   // CUD
        case K::cursorForward: engine.cursorForward(n()); break;             // CUF
        case K::cursorBackward: engine.cursorBackward(n()); break;           // CUB
        case K::cursorToPrevTabStop: engine.cursorToPrevTabStop(n()); break; // CBT
        case K::saveContext: engine.saveContext(); break;                    // DECSC
        case K::restoreContext:                                              // DECRC
            engine.restoreContext();
            break;

        // --- Editing ------------------------------------------------------------------------------------
        case K::insertLines: engine.insertLinesAtCursor(n()); break; // IL
        case K::deleteLines: engine.deleteLinesAtCursor(n()); break; // DL
        case K::insertCells: engine.insertCells(n()); break;         // ICH
        case K::deleteCells: engine.deleteCells(n()); break;         // DCH
        case K::eraseCells: engine.eraseCells(n()); break;           // ECH
        case K::scrollUp: engine.scrollUp(n()); break;               // SU
        case K::scrollDown: engine.scrollDown(n()); break;           // SD
        case K::eraseBelow: engine.eraseBelow(); break;              // ED 0
        case K::eraseAbove: engine.eraseAbove(); break;              // ED 1
        case K::eraseAll: engine.eraseAll(); break;                  // ED 2
        case K::eraseToRight: engine.eraseToRight(false); break;     // EL 0
        case K::eraseToLeft: engine.eraseToLeft(); break;            // EL 1
        case K::eraseLine: engine.eraseLine(); break;                // EL 2
        case K::clearScreen: engine.clearScreen(); break; // around the screen switch (DEC mode 1047, 1049)
        case K::clearScrollback: engine.clearScrollback(); break; // ED 3
        case K::clearToStart: engine.clearToStart(); break;       // the user's clear to the cursor line
        case K::screenAlignmentTest:                              // DECALN
            engine.screenAlignmentTest();
            break;

        // --- Margins and tab stops ----------------------------------------------------------------------
        case K::topBottomMargin: // DECSTBM
            engine.setTopBottomMargin(zeroBased(token.first()), zeroBased(token.second()));
            break;
        case K::saveCursorOrLeftRightMargin: // DECSLRM when margins are allowed, else SCOSC
            if (engine.allowsHorizontalMargin())
                engine.setLeftRightMargin(zeroBased(token.first()), zeroBased(token.second()));
            else
                engine.saveContext();
            break;
        case K::setTabStopAtCursor: engine.setTabStop(); break;     // HTS
        case K::clearTabStopAtCursor: engine.clearTabStop(); break; // TBC 0
        case K::clearAllTabStops:                                   // TBC 3
            engine.clearAllTabStops();
            break;

        // --- Styles and colours -------------------------------------------------------------------------
        case K::resetTextAttributes: // SGR 0
            engine.setStyles(TextStyles::none);
            engine.setForegroundIndex(-1);
            engine.setBackgroundIndex(-1);
            break;
        case K::setForegroundColor: // SGR 38;2
            engine.setForeground(Rendition{std::nullopt, token.color()});
            break;
        case K::setBackgroundColor: // SGR 48;2
            engine.setBackground(Rendition{std::nullopt, token.color()});
            break;
        case K::changeColorPalette: // OSC 4
            engine.changeColorPalette(token.first(), token.color());
            break;

        // --- Saved state and size -----------------------------------------------------------------------
        case K::pushTitle: engine.pushTitle(); break;                          // XTWINOPS 22
        case K::softReset: engine.reset(false, true); break;                   // DECSTR
        case K::cathodeChangeGridSize: engine.resize(token.gridSize()); break; // the view's new size

        default: return false;
    }
    return true;
}

} // namespace

} // namespace vavudud
