#include <VelkSettingsUI/FontSettingsSheet.hpp>

#include <MiscUI/FontMetrics.hpp>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velk::settings::ui
{

namespace
{

constexpr double AnySize = 12.0; // names do not depend on the size

QString qText(const std::string& text) { return QString::fromStdString(text); }

struct PatternDeleter
{
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct ObjectSetDeleter
{
    void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct FontSetDeleter
{
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

const FcChar8* fc(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

// The PostScript name of the family's face of this style, as fontconfig lists it.
std::optional<std::string> postScriptName(const std::string& family, const std::string& style)
{
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, fc(family));
    FcPatternAddString(pattern.get(), FC_STYLE, fc(style));
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(FcObjectSetBuild(FC_POSTSCRIPT_NAME, nullptr));
    std::unique_ptr<FcFontSet, FontSetDeleter> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
    if (!fonts)
        return std::nullopt;
    for (int index = 0; index < fonts->nfont; ++index)
    {
        FcChar8* name = nullptr;
        if (FcPatternGetString(fonts->fonts[index], FC_POSTSCRIPT_NAME, 0, &name) == FcResultMatch && name)
            return std::string(reinterpret_cast<const char*>(name));
    }
    return std::nullopt;
}

} // namespace

// --- The font database --------------------------------------------------------------------------------

namespace
{
// The family's styles, the upright face nearest to regular weight first, then Qt's order.
QStringList stylesUprightRegularFirst(const QString& family)
{
    QStringList styles = QFontDatabase::styles(family);
    const auto rank = [&](const QString& style) {
        // Oblique faces are slanted too, though the database does not call them italic.
        return std::pair(QFontDatabase::font(family, style, 12).style() != QFont::StyleNormal,
                         std::abs(QFontDatabase::weight(family, style) - static_cast<int>(QFont::Normal)));
    };
    std::stable_sort(styles.begin(), styles.end(),
                     [&](const QString& a, const QString& b) { return rank(a) < rank(b); });
    return styles;
}
} // namespace

std::vector<std::string> QtFixedPitchFontCatalog::fixedPitchFontNames() const
{
    std::vector<std::string> names;
    for (const auto& familyName : misc::ui::fixedPitchFontFamilies())
        for (const QString& style : stylesUprightRegularFirst(qText(familyName)))
            if (auto name = postScriptName(familyName, style.toStdString()))
                names.push_back(std::move(*name));
    return names;
}

std::optional<std::string> QtFixedPitchFontCatalog::familyName(const std::string& fontName) const
{
    auto font = misc::ui::fontNamed(fontName, AnySize);
    if (!font || font->family.empty())
        return std::nullopt;
    return font->family;
}

std::optional<std::vector<FaceInfo>> QtFixedPitchFontCatalog::members(const std::string& familyName) const
{
    const QString family = qText(familyName);
    if (!QFontDatabase::hasFamily(family))
        return std::nullopt;
    std::vector<FaceInfo> faces;
    for (const QString& style : stylesUprightRegularFirst(family))
        if (auto name = postScriptName(familyName, style.toStdString()))
            faces.push_back({std::move(*name), style.toStdString(), style.toStdString()});
    return faces;
}

std::string QtFixedPitchFontCatalog::localizedFamilyName(const std::string& familyName) const
{
    // The database already answers families in the user's language.
    return familyName;
}

bool QtFixedPitchFontCatalog::hasFont(const std::string& fontName) const
{
    return !fontName.empty() && misc::ui::fontNamed(fontName, AnySize).has_value();
}

std::optional<std::string> QtFixedPitchFontCatalog::drawnFontName(const std::string& fontName) const
{
    // As the terminal tabs make their font: the stored name, else the desktop's fixed-pitch font.
    const auto drawn = misc::ui::makeFont(fontName, AnySize, std::nullopt, AnySize);
    if (drawn.family.empty())
        return std::nullopt;
    return misc::ui::postScriptName(drawn);
}

// --- The sheet -----------------------------------------------------------------------------------------

FontSettingsSheet::FontSettingsSheet(profiles::VelkPreferences& preferences,
                                     const FixedPitchFontCatalog& catalog,
                                     foundation::NotificationCenter& center, QWidget* parent)
    : QDialog(parent), settings_(preferences, catalog, center)
{
    setWindowTitle(tr("Terminal Font"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    familiesPopupButton = new QComboBox(this);
    familiesPopupButton->setObjectName("familiesPopupButton");
    auto* model = new QStandardItemModel(familiesPopupButton);
    familiesPopupButton->setModel(model);
    const auto& items = settings_.menuItems();
    for (std::size_t index = 0; index < items.size(); ++index)
    {
        const auto& item = items[index];
        const int row = static_cast<int>(index);
        switch (item.kind)
        {
            case FontMenuItem::Kind::separator: familiesPopupButton->insertSeparator(row); break;
            case FontMenuItem::Kind::groupTitle: {
                auto* title = new QStandardItem(qText(item.title));
                title->setFlags(Qt::NoItemFlags);
                model->appendRow(title);
                break;
            }
            case FontMenuItem::Kind::family: {
                // Indented one level under its group's title.
                auto* family = new QStandardItem(QStringLiteral("    ") + qText(item.title));
                family->setData(qText(item.title), Qt::AccessibleTextRole);
                model->appendRow(family);
                break;
            }
        }
    }
    familiesPopupButton->setCurrentIndex(
        settings_.selectedMenuItem() ? static_cast<int>(*settings_.selectedMenuItem()) : -1);
    form->addRow(tr("Family:"), familiesPopupButton);

    typefacePopupButton = new QComboBox(this);
    typefacePopupButton->setObjectName("typefacePopupButton");
    form->addRow(tr("Typeface:"), typefacePopupButton);

    sizeField = new QSpinBox(this);
    sizeField->setObjectName("sizeField");
    sizeField->setRange(MinimumFontSize, MaximumFontSize);
    sizeField->setSuffix(tr(" pt"));
    sizeField->setValue(static_cast<int>(std::lround(settings_.fontSize())));
    form->addRow(tr("Size:"), sizeField);

    preview = new QLabel(this);
    preview->setObjectName("preview");
    preview->setMinimumHeight(48);
    preview->setAlignment(Qt::AlignCenter);
    layout->addWidget(preview);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);

    showTypefaces();
    showFont();

    connect(familiesPopupButton, &QComboBox::activated, this, [this](int index) {
        settings_.familySelectionDidChange(
            index >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(index)) : std::nullopt);
        showTypefaces();
        showFont();
    });
    connect(typefacePopupButton, &QComboBox::activated, this, [this](int index) {
        settings_.setSelectedTypefaceIndex(index);
        showFont();
    });
    connect(sizeField, &QSpinBox::valueChanged, this, [this](int size) {
        settings_.setFontSize(size);
        showFont();
    });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        settings_.ok();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] {
        settings_.cancel();
        reject();
    });
}

void FontSettingsSheet::showTypefaces()
{
    const QSignalBlocker blocker(typefacePopupButton);
    typefacePopupButton->clear();
    for (const auto& name : settings_.localizedTypefaceNames())
        typefacePopupButton->addItem(qText(name));
    typefacePopupButton->setCurrentIndex(
        settings_.localizedTypefaceNames().empty() ? -1 : settings_.selectedTypefaceIndex());
}

void FontSettingsSheet::showFont()
{
    const auto font = settings_.font();
    const auto drawn = misc::ui::makeFont(font.name, font.pointSize, std::nullopt, font.pointSize);
    preview->setFont(misc::ui::qFont(drawn));
    preview->setText(QStringLiteral("%1 %2").arg(qText(font.name)).arg(font.pointSize));
}

} // namespace velk::settings::ui
