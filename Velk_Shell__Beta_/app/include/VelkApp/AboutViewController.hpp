#pragma once
// The About window's content: the application's name, icon, version, release date, copyright line and
// acknowledgements. A drag on its background or its icon moves the window. Main thread.

#include <VelkAppUI/WindowViews.hpp>

#include <Foundation/PropertyList.hpp>

#include <QWidget>

#include <string>

class QLabel;

namespace velk::app
{

class AboutViewController : public QWidget
{
  public:
    // Takes the main bundle's information dictionary; a bundle without one ends the program.
    explicit AboutViewController(QWidget* parent = nullptr);
    // Takes the given dictionary (tests, other bundles); an empty one ends the program.
    explicit AboutViewController(foundation::PropertyDictionary infoDictionary, QWidget* parent = nullptr);

    [[nodiscard]] const foundation::PropertyDictionary& infoDictionary() const { return infoDictionary_; }
    void setInfoDictionary(foundation::PropertyDictionary infoDictionary);

    // "Version: 2.1.0" from "CFBundleShortVersionString"; missing or not a text ends the program.
    [[nodiscard]] std::string version() const;
    // "Release Date: …" from "VkReleaseDate"; missing or not a text ends the program.
    [[nodiscard]] std::string releaseDate() const;
    // "NSHumanReadableCopyright", empty when missing or not a text.
    [[nodiscard]] std::string copyright() const;
    // The heading, a line feed and the libraries the application is built on.
    [[nodiscard]] std::string specialThanks() const;

    [[nodiscard]] QLabel* titleTextField() const { return titleTextField_; }
    [[nodiscard]] QLabel* versionLabel() const { return versionLabel_; }
    [[nodiscard]] QLabel* releaseDateLabel() const { return releaseDateLabel_; }
    [[nodiscard]] QLabel* copyrightLabel() const { return copyrightLabel_; }
    [[nodiscard]] QLabel* specialThanksLabel() const { return specialThanksLabel_; }
    [[nodiscard]] ui::AppIconImageView* iconView() const { return iconView_; }

  protected:
    // The title is the application's name, put in each time the window appears.
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Escape and the Close chord (Ctrl+Shift+W) close the window: it has no button of its own.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void fitToTexts();
    void refreshTexts();

    foundation::PropertyDictionary infoDictionary_;
    ui::WindowDragger dragger_;
    ui::AppIconImageView* iconView_ = nullptr;
    QLabel* titleTextField_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QLabel* releaseDateLabel_ = nullptr;
    QLabel* copyrightLabel_ = nullptr;
    QLabel* specialThanksLabel_ = nullptr;
};

} // namespace velk::app
