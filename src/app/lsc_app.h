// The main window: the Overview tab and the Meshlight and Cloudlight tool tabs,
// their theme, and the run action of each tool tab.
#pragma once

#include <QTabWidget>
#include <QWidget>
#include <functional>

#include "app/panels.h"
#include "app/theme.h"
#include "batch/run_request.h"

class QGridLayout;
class QPushButton;
class QUrl;

namespace lsc::app {

/// The widgets of one tool tab.
struct ToolTab {
    Tool tool = Tool::Meshlight;
    QWidget* page = nullptr;
    QScrollArea* frame_container = nullptr;
    QGridLayout* container_grid = nullptr;
    InputParameters* input_directory = nullptr;
    QLabel* processing_header = nullptr;
    ProcessingSettings* processing_section = nullptr;
    QLabel* output_header = nullptr;
    InputParameters* output_directory = nullptr;
    QToolButton* generate_button = nullptr;
    OutputSettings* output_section = nullptr;
    QLabel* optional_header = nullptr;
    OptionalSettings* optional_section = nullptr;
    QToolButton* expand_section = nullptr;
    QToolButton* run_button = nullptr;
    ProgressLabel* progress_label = nullptr;
    /// Shown after a finished run in place of the progress text: opens the run's
    /// report (its path in the "report" property) in the default browser.
    QPushButton* report_button = nullptr;
    bool scroll_to_end = false;
};

class LscApp : public QWidget {
public:
    /// A batch driver: runs the request and returns when the run is over.
    using Driver = std::function<void(const RunRequest&, ProgressSink&)>;
    /// Shows a modal information box and returns when it is closed.
    using MessageBox = std::function<void(const QString& title, const QString& text)>;
    /// Opens a URL in the desktop's default application; false when none could.
    using UrlOpener = std::function<bool(const QUrl& url)>;

    /// Builds the window from the resource folder (theme, images, fonts
    /// registered beforehand). Throws lsc::LscError naming a resource that
    /// cannot be read.
    explicit LscApp(QWidget* parent = nullptr);
    ~LscApp() override;

    /// Sets the label colour of every tab: the theme's active colour for the
    /// tab now shown, its tab text colour for the others.
    void recolour_active();
    /// The section toggle of a tool tab: shows or hides its optional section.
    void expand_menu(ToolTab& tab);

    /// The run actions of the two tool tabs.
    void run_meshlight() { run_action(meshlight); }
    void run_cloudlight() { run_action(cloudlight); }

    /// The widget values of a tool tab, as a run reads them.
    TabValues tab_values(const ToolTab& tab) const;

    /// Replaces the driver of a tool (tests, screenshots).
    void set_driver(Tool tool, Driver driver);
    /// Replaces the message box (tests: record instead of blocking).
    void set_message_box(MessageBox box);
    /// Replaces the URL opener (tests: record instead of starting a browser).
    void set_url_opener(UrlOpener opener);
    /// The report button of a tool tab: opens the report of its last finished run.
    void open_report(ToolTab& tab);

    bool running() const { return running_; }
    ToolTab& tab(Tool tool) { return tool == Tool::Meshlight ? meshlight : cloudlight; }

    QTabWidget* tab_view = nullptr;
    QFont heading_font;
    QFont menu_font;
    QFont tooltip_font;
    QFont input_font;
    ToolTab meshlight;
    ToolTab cloudlight;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_tool_tab(ToolTab& tab, Tool tool);
    void run_action(ToolTab& tab);
    void restore_tab(ToolTab& tab, bool clear_output);
    void show_message(const QString& title, const QString& text);

    Assets assets_;
    Theme theme_;
    Driver meshlight_driver_;
    Driver cloudlight_driver_;
    MessageBox message_box_;
    UrlOpener url_opener_;
    bool running_ = false;
};

}  // namespace lsc::app
