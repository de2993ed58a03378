#pragma once
// Keeping a top-level window wholly on the screen that shows it, judged by its real frame (title bar and
// borders as the window manager drew them). Main thread.

#include <QMargins>

class QWidget;

namespace appkit
{

// The decoration round a top-level window's client area: null until the window manager framed it (and
// without a window manager).
[[nodiscard]] QMargins decorationOf(const QWidget& window);

// Fits a framed window to the available area of the screen that shows it: made smaller where it is bigger
// than that area, moved back inside where its frame passes an edge.
void fitToScreen(QWidget& window);

// A window is sized before the window manager frames it, and may grow as it is laid out: once it is
// framed, it is fitted to its screen once; after that its place is the user's.
void fitToScreenOnceFramed(QWidget& window);

} // namespace appkit
