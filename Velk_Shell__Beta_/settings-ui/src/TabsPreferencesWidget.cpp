/*
 * Qt view of the Tabs preferences pane: a tab-title pop-up, three check boxes bound to
 * VelkPreferences getter/setter pairs, and a group of read-only labels saying what a double-click
 * on a profile does with each modifier. A TabsPreferences object owns the tab-title logic and
 * pushes the modifier texts through a callback. The widget moves that callback's work onto its own
 * thread and guards it with a QPointer. The plain double-click text and the pop-up's selection are
 * refreshed from preference bindings, and showEvent reselects the pop-up from the pane each time
 * the widget appears.
 */
#include <VelkSettingsUI/TabsPreferencesWidget.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>

namespace velk::settings::ui
{

namespace
{

QString qText(const std::string& text) { return QString::fromStdString(text); }

} // namespace

TabsPreferencesWidget::TabsPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), bindings_(services.preferences)
{
    setWindowTitle(tr("Tabs"));
    auto& preferences = services.preferences;
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    tabTitlePreferenceButton = new QComboBox(this);
    tabTitlePreferenceButton->setObjectName("tabTitlePreferenceButton");
    // The row number is the mode exchanged with the pane, 0 for profile name and terminal title
    // and 1 for host name. Both changeTabTitleMode and tabTitleIndex use it, so the order of these
    // rows matters.
    tabTitlePreferenceButton->addItem(tr("Profile name and terminal title"));
    tabTitlePreferenceButton->addItem(tr("Host name"));
    form->addRow(tr("Tab title:"), tabTitlePreferenceButton);

    activeNewTabOrWindowCheckBox = new QCheckBox(tr("Make a new tab or window the active one"), this);
    // Each box is bound by its preference key together with the getter and setter that read and
    // write it.
    bindings_.checkBox(activeNewTabOrWindowCheckBox, "activeNewTabOrWindow",
                       &profiles::VelkPreferences::activeNewTabOrWindow,
                       &profiles::VelkPreferences::setActiveNewTabOrWindow);
    doubleClickOpensNewTabCheckBox = new QCheckBox(tr("Double-clicking a profile opens a new tab"), this);
    bindings_.checkBox(doubleClickOpensNewTabCheckBox, "doubleClickOpensNewTab",
                       &profiles::VelkPreferences::doubleClickOpensNewTab,
                       &profiles::VelkPreferences::setDoubleClickOpensNewTab);
    switchTabsWithShortcutsCheckBox = new QCheckBox(tr("Switch tabs with Ctrl+Shift+1 to 9"), this);
    bindings_.checkBox(switchTabsWithShortcutsCheckBox, "switchTabsWithShortcuts",
                       &profiles::VelkPreferences::switchTabsWithShortcuts,
                       &profiles::VelkPreferences::setSwitchTabsWithShortcuts);
    form->addRow(tr("New tabs:"), activeNewTabOrWindowCheckBox);
    form->addRow(QString(), doubleClickOpensNewTabCheckBox);
    form->addRow(QString(), switchTabsWithShortcutsCheckBox);

    auto* texts = new QGroupBox(tr("Double-click on a profile"), this);
    auto* textsForm = new QFormLayout(texts);
    // Super is the mouse's Command key here: the four texts are for Super double-clicks.
    const std::pair<QLabel**, QString> fields[] = {
        {&plainDoubleClickTextField, tr("Double-click:")},
        {&doubleClickTextField, tr("Super-double-click:")},
        {&shiftDoubleClickTextField, tr("Super-Shift-double-click:")},
        {&optionDoubleClickTextField, tr("Super-Alt-double-click:")},
        {&optionShiftDoubleClickTextField, tr("Super-Alt-Shift-double-click:")},
    };
    for (const auto& [field, caption] : fields)
    {
        *field = new QLabel(texts);
        (*field)->setWordWrap(true);
        textsForm->addRow(caption, *field);
    }
    layout->addWidget(texts);
    layout->addStretch();

    // The QPointer lets the callback notice a destroyed widget, since the pane may call it later
    // or from another thread.
    QPointer<TabsPreferencesWidget> self(this);
    // The pane's texts fill only the four Super rows; the plain row is set by showPlainDoubleClick
    // below.
    pane_ = std::make_unique<TabsPreferences>(preferences, [self](const DoubleClickTexts& shown) {
        // shown is captured by value, so the texts survive after the callback returns when the
        // update is queued.
        auto show = [self, shown] {
            if (!self)
                return;
            self->doubleClickTextField->setText(qText(shown.plain));
            self->shiftDoubleClickTextField->setText(qText(shown.shift));
            self->optionDoubleClickTextField->setText(qText(shown.option));
            self->optionShiftDoubleClickTextField->setText(qText(shown.optionShift));
        };
        // Off the widget's thread, the update is posted to the widget's event loop; on it, the
        // labels are set at once. With self already null, show() runs and returns without touching
        // anything.
        if (self && QThread::currentThread() != self->thread())
            QMetaObject::invokeMethod(self.data(), show, Qt::QueuedConnection);
        else
            show();
    });
    // A plain double-click opens a new tab only while the box is ticked; else the terminal takes the
    // hosts list's place.
    const auto showPlainDoubleClick = [this, &preferences] {
        plainDoubleClickTextField->setText(
            preferences.doubleClickOpensNewTab()
                ? qText(app::LocalizedStrings::preferencesTabsConnectInNewTab())
                : qText(app::LocalizedStrings::preferencesTabsConnectInPlace()));
    };
    // Rerun whenever doubleClickOpensNewTab changes, so ticking the box above rewrites this text
    // at once.
    bindings_.follow(plainDoubleClickTextField, "doubleClickOpensNewTab", showPlainDoubleClick);
    // activated reports only user choices; the row index goes to the pane as the tab-title mode.
    connect(tabTitlePreferenceButton, &QComboBox::activated, this,
            [this](int index) { pane_->changeTabTitleMode(index); });
    // A change from elsewhere shows too (the pane itself reads it as it appears).
    bindings_.follow(tabTitlePreferenceButton, "alwaysUseHostNameAsTabTitle", [this] {
        // The blocker keeps the programmatic selection from looking like a user change. Without a
        // pane, row 0 is shown.
        const QSignalBlocker blocker(tabTitlePreferenceButton);
        tabTitlePreferenceButton->setCurrentIndex(pane_ ? pane_->tabTitleIndex() : 0);
    });
}

void TabsPreferencesWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    const QSignalBlocker blocker(tabTitlePreferenceButton);
    // Reselected on every show, because the preference may have changed while the widget was
    // hidden.
    tabTitlePreferenceButton->setCurrentIndex(pane_->tabTitleIndex());
}

} // namespace velk::settings::ui
