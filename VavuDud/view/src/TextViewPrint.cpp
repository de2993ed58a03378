// Printing: a copy of the storage in the light "Basic" colours, fitted to the page width, pages broken
// between rows.

#include <VavuDud/Cathode.hpp>
#include <VavuDud/TextView.hpp>
#include <VavuDud/ThemeManager.hpp>

#include <MiscUI/AppKit.hpp>
#include <MiscUI/Panels.hpp>

#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

#include <algorithm>
#include <cmath>

namespace vavudud::view
{

// Prints the whole storage. A null printer makes printCopy ask for one with a dialog.
bool FusionTextView::print(QPrinter* printer) { return printCopy(std::nullopt, printer); }

// Returns false without a selection. Otherwise it prints the single range from
// selection().range().
bool FusionTextView::printSelection(QPrinter* printer)
{
    if (selection().isEmpty())
        return false;
    return printCopy(selection().range(), printer);
}

// Works on a clone of the shown storage, so trimming and recolouring never touch the screen. An
// offscreen view built with this view's cell size and columns lays out the clone and is painted
// onto the printer a band of rows per page. Returns false with no window, a storage that is no
// Storage, a cancelled dialog, or a painter that cannot start.
bool FusionTextView::printCopy(std::optional<TextRange> range, QPrinter* printer)
{
    // Without a window nothing is printed.
    if (!isVisible() || !window())
        return false;
    auto* shown = dynamic_cast<const Storage*>(layoutManager().storage().get());
    if (!shown)
        return false;
    std::shared_ptr<Storage> copy = shown->clone();
    if (range)
    {
        const std::int64_t end = std::min(range->end(), copy->length());
        // The tail goes first so the head's range still starts at 0. For range {10,5} on 40
        // characters, the 25 characters from 15 are deleted, then the first 10.
        if (range->location > 0 || end < copy->length())
        {
            copy->deleteCharacters({end, copy->length() - end});
            copy->deleteCharacters({0, range->location});
        }
    }
    // The print uses the light "Basic" colours whatever theme is on screen.
    const Theme& basic = ThemeManager::shared().basicThemes().light;
    copy->recolor(basic.textColor, basic.palette.at(256), basic.backgroundColor, basic.palette);

    // own keeps a dialog-chosen printer alive until painting ends. A caller's printer is only
    // borrowed.
    std::unique_ptr<QPrinter> own;
    if (!printer)
    {
        own = std::make_unique<QPrinter>(QPrinter::HighResolution);
        QPrintDialog dialog(own.get(), window());
        if (misc::ui::runSheetModal(dialog, window()) != QDialog::Accepted)
            return false;
        printer = own.get();
    }

    FusionTextView view(copy, layoutManager().cursorColor(), cursorShape(), layoutManager().selectionColor(),
                        cathode_, cellSize(), baselineOffset());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.setSceneColor(basic.backgroundColor);
    Cursor hidden;
    hidden.visible = false;
    // A hidden cursor placed past the end keeps any cursor out of the print.
    hidden.location = copy->length() + 1;
    view.update(hidden, flags(), false);
    view.setColumns(layoutManager().columns());
    // At least one row, so an empty storage still prints one page.
    const std::int64_t rows = std::max<std::int64_t>(1, view.layoutManager().rowCount());
    const double width = std::max(1, layoutManager().columns()) * cellSize().width;
    const double rowHeight = cellSize().height;
    view.resize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(rows * rowHeight)));

    QPainter painter;
    if (!painter.begin(printer))
        return false;
    const QRectF page = printer->pageLayout().paintRectPixels(printer->resolution());
    // The scale maps the view's pixel width onto the page width. rowsPerPage counts whole scaled
    // rows: a 2400-pixel page, rows 20 high and a scale of 4 give floor(2400 / 80) = 30 rows per
    // page.
    const double scale = page.width() / width;
    const auto rowsPerPage =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(page.height() / (rowHeight * scale))));
    for (std::int64_t first = 0; first < rows; first += rowsPerPage)
    {
        if (first > 0)
            printer->newPage();
        const std::int64_t count = std::min(rowsPerPage, rows - first);
        // The band of view rows for this page, in unscaled view coordinates. The last page may
        // hold fewer rows.
        const QRect source(0, static_cast<int>(std::floor(first * rowHeight)),
                           static_cast<int>(std::ceil(width)),
                           static_cast<int>(std::ceil(count * rowHeight)));
        painter.save();
        painter.scale(scale, scale);
        // The band is filled with the Basic background before the view paints over it.
        painter.fillRect(QRectF(0, 0, width, count * rowHeight), misc::ui::toQColor(basic.backgroundColor));
        // Painted straight into the printer's painter: a widget's render() goes through a pixmap for
        // printers, which would leave the PDF without text.
        painter.translate(0, -source.top());
        painter.setClipRect(source);
        view.paintArea(painter, source);
        painter.restore();
    }
    painter.end();
    return true;
}

} // namespace vavudud::view
