#include <VelkApp/AboutViewController.hpp>

#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/Images.hpp>

#include <Foundation/MainBundle.hpp>
#include <VelkCore/Fatal.hpp>

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

namespace velk::app
{
namespace
{

// The libraries the application is built on, with thanks to their authors.
constexpr std::string_view Acknowledgements =
    "Qt, cmark, utf8proc, ICU, libplist, SQLite, OpenSSL, libsecret, fmt, JSON for Modern C++, "
    "tl::expected and OpenSSH.";

// Requires a string under the key: a missing key and a non-string value are both fatal, so callers
// use the returned reference without checks.
const std::string& requiredText(const foundation::PropertyDictionary& info, std::string_view key)
{
    const auto it = info.find(key);
    const std::string* text = it == info.end() ? nullptr : it->second.string();
    if (text == nullptr)
        velk::fatal("the application's Info.plist has no text under \"{}\"", key);
    return *text;
}

// Returns a copy of the main bundle's dictionary and treats an empty one as fatal, so the About
// window never starts without its version data.
foundation::PropertyDictionary mainInfoDictionary()
{
    const auto& info = foundation::MainBundle::shared().infoDictionary();
    if (info.empty())
        velk::fatal("the main bundle has no information dictionary (Info.plist)");
    return info;
}

// Labels are centred and not selectable by default; callers pass TextSelectableByMouse for the
// lines a user may want to copy.
QLabel* makeLabel(QWidget* parent, Qt::TextInteractionFlags flags = Qt::NoTextInteraction)
{
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignHCenter);
    label->setTextInteractionFlags(flags);
    // A long copyright line or translation wraps instead of being cut at the window's edge.
    label->setWordWrap(true);
    return label;
}

} // namespace

// Passes the main bundle's information to the dictionary constructor, which other callers can use
// directly with a dictionary of their own.
AboutViewController::AboutViewController(QWidget* parent) : AboutViewController(mainInfoDictionary(), parent)
{
}

AboutViewController::AboutViewController(foundation::PropertyDictionary infoDictionary, QWidget* parent)
    : QWidget(parent), infoDictionary_(std::move(infoDictionary))
{
    if (infoDictionary_.empty())
        velk::fatal("the About window has no information dictionary");

    iconView_ = new ui::AppIconImageView(this);
    iconView_->setPixmap(QPixmap::fromImage(ui::Images::appIcon()));
    iconView_->setAlignment(Qt::AlignHCenter);

    titleTextField_ = makeLabel(this);
    QFont titleFont = titleTextField_->font();
    titleFont.setBold(true);
    // The title is 1.4 times the default size, so a 10-point font becomes 14 points.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleTextField_->setFont(titleFont);
    versionLabel_ = makeLabel(this, Qt::TextSelectableByMouse);
    releaseDateLabel_ = makeLabel(this, Qt::TextSelectableByMouse);
    copyrightLabel_ = makeLabel(this);
    specialThanksLabel_ = makeLabel(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(iconView_);
    layout->addWidget(titleTextField_);
    layout->addWidget(versionLabel_);
    layout->addWidget(releaseDateLabel_);
    layout->addSpacing(8);
    layout->addWidget(specialThanksLabel_);
    layout->addSpacing(8);
    layout->addWidget(copyrightLabel_);

    // Runs last because refreshTexts writes to every label and measures the layout, so both must
    // exist by now.
    refreshTexts();
}

void AboutViewController::fitToTexts()
{
    // A fixed width, and the height the wrapped texts need at that width.
    constexpr int Width = 360;
    QLayout* frame = layout();
    // Invalidating and then activating makes the layout recompute with the labels' current texts;
    // otherwise the sizes measured below could still be those of the old texts.
    frame->invalidate();
    frame->activate();
    // With word-wrapped labels the height depends on the width, so the layout is asked for its
    // height at 360 pixels when it supports that, and for its plain size hint otherwise.
    const int height =
        frame->hasHeightForWidth() ? frame->totalHeightForWidth(Width) : frame->totalSizeHint().height();
    setFixedSize(Width, height);
}

void AboutViewController::setInfoDictionary(foundation::PropertyDictionary infoDictionary)
{
    infoDictionary_ = std::move(infoDictionary);
    refreshTexts();
}

// Joins the localized label, a space and the short version string; a missing key is fatal.
std::string AboutViewController::version() const
{
    return LocalizedStrings::aboutAppVersion() + " " +
           requiredText(infoDictionary_, "CFBundleShortVersionString");
}

std::string AboutViewController::releaseDate() const
{
    return LocalizedStrings::aboutAppReleaseDate() + " " + requiredText(infoDictionary_, "VkReleaseDate");
}

std::string AboutViewController::copyright() const
{
    const auto it = infoDictionary_.find("NSHumanReadableCopyright");
    const std::string* text = it == infoDictionary_.end() ? nullptr : it->second.string();
    return text ? *text : std::string();
}

std::string AboutViewController::specialThanks() const
{
    return LocalizedStrings::aboutAppSpecialThanks() + "\n" + std::string(Acknowledgements);
}

void AboutViewController::refreshTexts()
{
    versionLabel_->setText(QString::fromStdString(version()));
    releaseDateLabel_->setText(QString::fromStdString(releaseDate()));
    copyrightLabel_->setText(QString::fromStdString(copyright()));
    specialThanksLabel_->setText(QString::fromStdString(specialThanks()));
    // Refitting after every text change keeps the fixed size in step with the new number of
    // wrapped lines.
    fitToTexts();
}

void AboutViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The title is set on each show rather than in the constructor, and the window is refitted
    // because the name's length changes the wrapped height.
    titleTextField_->setText(QString::fromStdString(appName()));
    fitToTexts();
}

void AboutViewController::mousePressEvent(QMouseEvent* event)
{
    // Each mouse handler offers the event to the dragger first, and the base class sees it only
    // when the dragger reports it unhandled.
    if (!dragger_.mousePress(*this, *event))
        QWidget::mousePressEvent(event);
}

void AboutViewController::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragger_.mouseMove(*this, *event))
        QWidget::mouseMoveEvent(event);
}

void AboutViewController::mouseReleaseEvent(QMouseEvent* event)
{
    if (!dragger_.mouseRelease(*event))
        QWidget::mouseReleaseEvent(event);
}

void AboutViewController::keyPressEvent(QKeyEvent* event)
{
    // Escape counts only without modifiers, and the close chord must be exactly Ctrl+Shift+W, in
    // line with the Ctrl+Shift chords of the application's menus.
    const bool escape = event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier;
    const bool closeChord =
        event->keyCombination() == QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W);
    if (!escape && !closeChord)
    {
        QWidget::keyPressEvent(event);
        return;
    }
    // Accepting the event keeps the key from reaching the parent before the window closes.
    event->accept();
    close();
}

} // namespace velk::app
