/*
 * Builds the main window and carries a tool tab from its widgets to a finished run. The
 * constructor applies the theme, fills both tool tabs through build_tool_tab and routes failure
 * reports to the message box. A Run press reads the widgets with tab_values, forms a request,
 * finds the scans and calls the tool's driver, which blocks until the run is over while the
 * progress label lets window events through. run_action and closeEvent therefore share running_,
 * which refuses a nested run and marks a close that arrives during one. restore_tab puts the tab
 * back after success and failure alike.
 */
#include "app/lsc_app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <stdexcept>

#include "base/memory.h"
#include "batch/cloudlight.h"
#include "batch/failure_report.h"
#include "batch/meshlight.h"
#include "batch/report.h"

namespace lsc::app {

namespace {

// Section headings: 3 pixels left and right, 40 above.
const QMargins kHeadingMargins(3, 40, 3, 0);

const QString kMeshInputTip =
    QStringLiteral("Path of folder containing mesh files (.obj, .stl, .ply)");
const QString kPointInputTip =
    QStringLiteral("Path of folder containing point files (.las, .laz, .pcd, .xyz)");
const QString kOutputTip = QStringLiteral(
    "Path of folder the processed images will be saved in. If this folder does not exist, "
    "manually type the path in the text box and it will be created during processing.  If this "
    "field is empty when you start a process, a default directory will be created in the input "
    "directory.");
const QString kGenerateTip = QStringLiteral(
    "Automatically generate the output folder name based on you processing settings.");

QLabel* make_heading(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QToolButton* make_image_button(const QIcon& icon, QSize icon_size, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(icon);
    button->setIconSize(icon_size);
    button->setProperty("role", "flat");
    button->setAutoRaise(true);
    return button;
}

}  // namespace

LscApp::LscApp(QWidget* parent)
    : QWidget(parent),
      assets_{Images::load(), make_fonts()},
      theme_(Theme::load(dist_path(QStringLiteral("custom_theme.json")))),
      meshlight_driver_(meshlight::start_ml),
      cloudlight_driver_(cloudlight::start_cl) {
    heading_font = assets_.fonts.heading_font;
    menu_font = assets_.fonts.menu_font;
    tooltip_font = assets_.fonts.tooltip_font;
    input_font = assets_.fonts.input_font;

    setObjectName(QStringLiteral("LscApp"));
    setAttribute(Qt::WA_StyledBackground, true);
    setWindowTitle(QStringLiteral("Lithoscribe"));
    setWindowIcon(assets_.images.window_icon);

    // The theme applies before any widget of the window exists.
    QApplication::setFont(theme_.default_font());
    // Before the event loop runs, the toolkit tells no widget of a new application
    // font, and this window took the platform's font when it was made: let it take
    // the theme's, so that widgets given no font (the tab labels) inherit it.
    QEvent font_change(QEvent::ApplicationFontChange);
    QCoreApplication::sendEvent(this, &font_change);
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::PlaceholderText,
                     theme_.colour(QStringLiteral("entry"), QStringLiteral("placeholder")));
    palette.setColor(QPalette::ToolTipText,
                     theme_.colour(QStringLiteral("tooltip"), QStringLiteral("text")));
    QApplication::setPalette(palette);
    qApp->setStyleSheet(theme_.style_sheet(assets_.fonts, resource_dir()));

    // Width fixed, height free.
    setFixedWidth(1000);
    setMinimumHeight(420);
    resize(1000, 850);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 5, 10, 10);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(0, 0);
    grid->setRowStretch(1, 1);

    tab_view = new QTabWidget(this);
    tab_view->tabBar()->setDrawBase(false);
    tab_view->tabBar()->setExpanding(false);
    grid->addWidget(tab_view, 1, 0);

    // The page is made without a parent because addTab reparents it into the tab widget, which
    // then owns it.
    tab_view->addTab(new AppOverview(nullptr, assets_), QStringLiteral("Overview"));
    build_tool_tab(meshlight, Tool::Meshlight);
    tab_view->addTab(meshlight.page, QStringLiteral("Meshlight"));
    build_tool_tab(cloudlight, Tool::Cloudlight);
    tab_view->addTab(cloudlight.page, QStringLiteral("Cloudlight"));
    tab_view->setCurrentIndex(0);

    // Until the user first changes tabs, every label has the tab bar's text colour.
    const QColor text = theme_.colour(QStringLiteral("tab_bar"), QStringLiteral("text"));
    for (int i = 0; i < tab_view->count(); ++i) tab_view->tabBar()->setTabTextColor(i, text);
    // Connected after the tabs are added and the first is selected, so building the window does
    // not trigger a recolouring.
    connect(tab_view, &QTabWidget::currentChanged, this, [this] { recolour_active(); });

    // The default box is modal and returns once closed. show_message reads the member at each
    // call, so the report handler below also follows a box swapped in later by set_message_box.
    message_box_ = [this](const QString& title, const QString& message) {
        QMessageBox::information(this, title, message);
    };
    set_report_handler([this](const std::string& title, const std::string& message) {
        show_message(QString::fromStdString(title), QString::fromStdString(message));
    });
}

LscApp::~LscApp() {
    // The report handler points at this window: hand reports back to standard error.
    set_report_handler([](const std::string& title, const std::string& message) {
        std::cerr << title << "\n" << message << "\n";
    });
}

// Creates one tab's widgets, stores them in the ToolTab and connects them. The tools differ only
// in the input tip, the first heading and whether the fill controls are placed. Settings go into a
// scrolling container, while progress text, Run and report button sit below it on the page and
// stay in view. Qt parents own the widgets; the ToolTab just points at them.
void LscApp::build_tool_tab(ToolTab& tab, Tool tool) {
    const bool mesh = tool == Tool::Meshlight;
    tab.tool = tool;
    tab.page = new QWidget(this);
    auto* page_grid = new QGridLayout(tab.page);
    page_grid->setContentsMargins(0, 0, 0, 0);
    page_grid->setSpacing(0);
    page_grid->setRowStretch(0, 1);
    page_grid->setColumnStretch(0, 1);

    tab.frame_container = new QScrollArea(tab.page);
    tab.frame_container->setProperty("frame", "panel");
    tab.frame_container->setWidgetResizable(true);
    tab.frame_container->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tab.frame_container->viewport()->setAutoFillBackground(false);
    auto* container = new QWidget(tab.frame_container);
    container->setObjectName(QStringLiteral("container"));
    tab.container_grid = new QGridLayout(container);
    QGridLayout* g = tab.container_grid;
    g->setContentsMargins(0, 0, 0, 10);
    g->setSpacing(0);
    g->setColumnStretch(0, 1);
    // Only rows 0 to 7 are used. The empty rows 8 to 18 take their share of any spare height, so
    // the sections stay towards the top instead of spreading over a tall window.
    for (int row = 0; row <= 18; ++row) g->setRowStretch(row, 1);

    tab.input_directory = new InputParameters(container, assets_);
    tab.input_directory->set_caption(QStringLiteral("Input Directory"));
    tab.input_directory->set_tip(mesh ? kMeshInputTip : kPointInputTip);
    place(g, tab.input_directory, 0, 0, 1, 1, QMargins(20, 10, 20, 0));

    tab.processing_header = make_heading(
        mesh ? QStringLiteral("Mesh Settings") : QStringLiteral("Point Cloud Settings"),
        heading_font, container);
    place(g, tab.processing_header, 1, 0, 1, 1, kHeadingMargins);
    tab.processing_section = new ProcessingSettings(container, assets_);
    place(g, tab.processing_section, 2, 0, 1, 1, QMargins(20, 10, 20, 10));

    tab.output_header = make_heading(QStringLiteral("Output Settings"), heading_font, container);
    place(g, tab.output_header, 3, 0, 1, 1, kHeadingMargins);
    tab.output_directory = new InputParameters(container, assets_);
    tab.output_directory->set_caption(QStringLiteral("Output Directory"));
    tab.output_directory->set_tip(kOutputTip);
    tab.generate_button = tab.output_directory->add_generate_button(assets_, kGenerateTip);
    place(g, tab.output_directory, 4, 0, 1, 1, QMargins(20, 0, 20, 0));
    tab.output_section = new OutputSettings(container, assets_);
    place(g, tab.output_section, 5, 0, 1, 1, QMargins(20, 10, 20, 10));

    tab.optional_header =
        make_heading(QStringLiteral("Optional Settings"), heading_font, container);
    place(g, tab.optional_header, 6, 0, 1, 1, kHeadingMargins);
    // The last argument keeps the fill controls off the Cloudlight tab; the widgets still exist
    // there, so tab_values can read the same fields for both tools.
    tab.optional_section = new OptionalSettings(container, assets_, !mesh);
    tab.optional_section->layout()->setContentsMargins(10, 10, 10, 10);
    tab.optional_section->hide();  // not placed until the toggle is pressed
    tab.expand_section = make_image_button(assets_.images.expand_rot, QSize(12, 12), container);
    tab.expand_section->setFixedWidth(20);
    tab.expand_section->setProperty("image", QStringLiteral("expand_rot.png"));
    place(g, tab.expand_section, 6, 1, 1, 1, QMargins(0, 40, 10, 0));

    tab.frame_container->setWidget(container);
    place(page_grid, tab.frame_container, 0, 0, 1, 2, QMargins(15, 10, 15, 10));

    tab.progress_label = new ProgressLabel(tab.page);
    tab.progress_label->setFont(menu_font);
    place(page_grid, tab.progress_label, 1, 0, 4, 1, QMargins(10, 40, 10, 40), Qt::AlignCenter);
    tab.run_button = make_image_button(assets_.images.play, QSize(35, 35), tab.page);
    tab.run_button->setFixedSize(35, 35);
    tab.run_button->setProperty("image", QStringLiteral("play.png"));
    place(page_grid, tab.run_button, 1, 1, 2, 1, QMargins(10, 40, 25, 40), Qt::AlignCenter);
    // In the progress text's place, which is empty between runs.
    tab.report_button = new QPushButton(QStringLiteral("Open Report"), tab.page);
    tab.report_button->setFont(menu_font);
    tab.report_button->setToolTip(
        QStringLiteral("Open the report of the run just finished (report.html in its output "
                       "folder) in the default browser."));
    tab.report_button->hide();
    place(page_grid, tab.report_button, 1, 0, 4, 1, QMargins(), Qt::AlignCenter);
    // The slots here capture the tool by value and look the tab up when the signal arrives,
    // instead of keeping the function's reference parameter.
    connect(tab.report_button, &QPushButton::clicked, this, [this, tool] { open_report(this->tab(tool)); });

    connect(tab.run_button, &QToolButton::clicked, this, [this, tool] { run_action(this->tab(tool)); });
    connect(tab.expand_section, &QToolButton::clicked, this,
            [this, tool] { expand_menu(this->tab(tool)); });
    connect(tab.generate_button, &QToolButton::clicked, this, [this, tool] {
        ToolTab& t = this->tab(tool);
        InputParameters::generate_dir(t.output_directory->entry, t.processing_section,
                                      t.input_directory->entry);
    });
    QScrollBar* bar = tab.frame_container->verticalScrollBar();
    // The range can change again after expand_menu has scrolled, as layouts settle. While
    // scroll_to_end is set, each new maximum is followed so the end stays in view.
    connect(bar, &QScrollBar::rangeChanged, this, [this, tool](int, int maximum) {
        ToolTab& t = this->tab(tool);
        if (t.scroll_to_end) t.frame_container->verticalScrollBar()->setValue(maximum);
    });
    // actionTriggered comes from user actions on the bar and not from setValue, so the scrolling
    // done by the code itself does not clear the flag.
    connect(bar, &QScrollBar::actionTriggered, this, [this, tool] {
        this->tab(tool).scroll_to_end = false;  // the user scrolls: stop following the end
    });
}

void LscApp::recolour_active() {
    const QColor active = theme_.colour(QStringLiteral("tab_bar"), QStringLiteral("text_active"));
    const QColor other = theme_.colour(QStringLiteral("tab_bar"), QStringLiteral("text"));
    QTabBar* bar = tab_view->tabBar();
    for (int i = 0; i < bar->count(); ++i) {
        bar->setTabTextColor(i, i == tab_view->currentIndex() ? active : other);
    }
}

void LscApp::expand_menu(ToolTab& tab) {
    QGridLayout* grid = tab.container_grid;
    // The grid itself records the state: indexOf gives -1 while the section is out of the layout,
    // so there is no separate flag to keep in step. This needs the section added directly, since
    // place() with margins would put a wrapper in the grid instead.
    const bool placed = grid->indexOf(tab.optional_section) >= 0;
    if (!placed) {
        grid->addWidget(tab.optional_section, 7, 0);
        tab.optional_section->show();
        tab.expand_section->setIcon(assets_.images.expand);
        tab.expand_section->setProperty("image", QStringLiteral("expand.png"));
    } else {
        grid->removeWidget(tab.optional_section);
        tab.optional_section->hide();  // its widgets keep their values
        tab.expand_section->setIcon(assets_.images.expand_rot);
        tab.expand_section->setProperty("image", QStringLiteral("expand_rot.png"));
    }
    tab.expand_section->repaint();

    // Scroll the container to its end once its extent follows the new content.
    tab.scroll_to_end = true;
    // A layout change is normally applied later, by a posted event. Activating the grid and
    // delivering the waiting layout requests now brings the scroll bar's range up to date before
    // its maximum is read.
    grid->activate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QScrollBar* bar = tab.frame_container->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Copies the widgets as they stand, without checking them: numbers stay text, and form_request is
// where a bad one is rejected. Disabled entries and a collapsed optional section are read as well,
// so a ticked option still counts after the section is folded away.
TabValues LscApp::tab_values(const ToolTab& tab) const {
    const ProcessingSettings* p = tab.processing_section;
    const OutputSettings* o = tab.output_section;
    const OptionalSettings* x = tab.optional_section;
    auto text = [](const QString& s) { return s.toStdString(); };
    TabValues v;
    v.input_dir = text(tab.input_directory->entry->text());
    v.output_dir = text(tab.output_directory->entry->text());
    v.downsample = p->downsampling_spinbox->isChecked();
    v.voxel_multiplier = text(p->voxel_multiplier->text());
    v.update_resolution = p->updateres_spinbox->isChecked();
    v.scale_multiplier = text(p->res_multiplier->text());
    v.rotate = p->rotation_label->isChecked();
    v.rotation = text(p->rotation_entry->currentText());
    v.clean_noise = p->clean_spinbox->isChecked();
    v.transparency = o->transparency_spinbox->isChecked();
    v.output_type = text(o->colour_entry->currentText());
    v.img_type = text(o->img_ext_entry->currentText());
    // The fill box of the Cloudlight tab is hidden and out of the user's reach, so fill is tied to
    // the tool as well as to the box.
    v.fill = tab.tool == Tool::Meshlight && x->fill_spinbox->isChecked();
    v.octree_depth = text(x->depth->text());
    v.array = x->outarray_spinbox->isChecked();
    v.visualize = x->visualise_spinbox->isChecked();
    v.relief = x->relief_spinbox->isChecked();
    v.relief_radius = text(x->relief_radius->text());
    return v;
}

// run_action calls the driver through a reference to this member, so it must be replaced only
// between runs.
void LscApp::set_driver(Tool tool, Driver driver) {
    (tool == Tool::Meshlight ? meshlight_driver_ : cloudlight_driver_) = std::move(driver);
}

void LscApp::set_message_box(MessageBox box) { message_box_ = std::move(box); }

// An empty function restores the desktop's own opener, which open_report falls back on.
void LscApp::set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }

// Reads the path that run_action stored on the button when a finished run left a report. Before
// that the property is unset, the string is empty and nothing happens.
void LscApp::open_report(ToolTab& tab) {
    const QString path = tab.report_button->property("report").toString();
    if (path.isEmpty()) return;
    const QUrl url = QUrl::fromLocalFile(path);
    const bool opened = url_opener_ ? url_opener_(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        show_message(QStringLiteral("Lithoscribe: report"),
                     QStringLiteral("No browser could be started for the report:\n%1").arg(path));
    }
}

void LscApp::show_message(const QString& title, const QString& text) {
    if (message_box_) message_box_(title, text);
}

// Runs one tool from press to report button, in the calling thread. Errors in the settings or
// folders end it before the driver is reached. An exception from the scan search or the driver is
// logged and the tab restored, so it does not reach the event loop.
void LscApp::run_action(ToolTab& tab) {
    // Window events are processed at every progress step of a run, a Run press
    // included: it must not start a second run inside the running one.
    if (running_) return;
    running_ = true;
    // Clears the flag on every way out, early returns and exceptions included. A missed reset
    // would leave the Run buttons dead and make closing the window end the process abruptly.
    struct Idle {
        bool& flag;
        ~Idle() { flag = false; }
    } idle{running_};

    tab.run_button->setIcon(QIcon());
    tab.run_button->setProperty("image", QString());
    tab.run_button->repaint();
    // A report button from an earlier run would cover the progress text, since both occupy the
    // same cell.
    tab.report_button->hide();

    FormedRequest formed;
    try {
        formed = form_request(tab.tool, tab_values(tab), std::chrono::system_clock::now());
    } catch (const SettingsError& e) {
        const QString field = QString::fromStdString(e.field());
        // The not_positive() test comes first: an Octree Depth error with it set says "a positive
        // number", without it "a whole number". Fields not named here fall through to "a decimal
        // number".
        const QString kind = e.not_positive() ? QStringLiteral("a positive number")
                             : field == QStringLiteral("Octree Depth")
                                 ? QStringLiteral("a whole number")
                             : field == QStringLiteral("Relief Radius")
                                 ? QStringLiteral("a whole number from 1 to 100")
                                 : QStringLiteral("a decimal number");
        show_message(QStringLiteral("Lithoscribe: invalid setting"),
                     QStringLiteral("The \"%1\" entry holds \"%2\", which is not %3.\n"
                                    "Nothing was run: correct the entry or untick its option.")
                         .arg(field, QString::fromStdString(e.text()), kind));
        // False keeps the output entry, so the user can correct the setting and press Run again
        // without retyping it.
        restore_tab(tab, false);
        return;
    } catch (const InputFolderError& e) {
        show_message(QStringLiteral("Lithoscribe: input folder"),
                     QString::fromStdString(e.what()) + QStringLiteral("\nNothing was run."));
        restore_tab(tab, false);
        return;
    } catch (const OutputFolderError& e) {
        show_message(QStringLiteral("Lithoscribe: output folder"),
                     QString::fromStdString(e.what()) + QStringLiteral("\nNothing was run."));
        restore_tab(tab, false);
        return;
    } catch (...) {
        meshlight::log_exception(std::current_exception(), true);
        restore_tab(tab, false);
        return;
    }

    if (!formed.generated_dir.empty()) {
        tab.output_directory->entry->setText(QString::fromStdString(formed.generated_dir));
        tab.output_directory->entry->repaint();
    }

    const Driver& driver = tab.tool == Tool::Meshlight ? meshlight_driver_ : cloudlight_driver_;
    bool finished = false;
    try {
        try {
            formed.request.files = discover_scans(tab.tool, formed.request.data_path,
                                                  formed.request.save_path);
            driver(formed.request, *tab.progress_label);
            finished = true;
        } catch (const std::bad_alloc&) {
            // std::bad_alloc derives from std::exception, so its handler has to stand first to be
            // chosen.
            meshlight::log_exception(std::current_exception(), false);
        } catch (const std::exception&) {
            meshlight::log_exception(std::current_exception(), true);
        } catch (...) {
            meshlight::log_exception(std::current_exception(), true);
        }
    } catch (...) {
        // The report itself failed (no memory for the box, say): never let it
        // escape into the event loop.
        std::cerr << "Lithoscribe: a run failed and the failure could not be shown\n";
    }
    base::release_free_memory();  // the window may stay open for hours after a run
    // The output entry is cleared after a failed run too, so the next press does not reuse this
    // folder unless it is entered again.
    restore_tab(tab, true);
    std::error_code ec;
    // Made absolute because a typed output folder may be relative, while the file URL built later
    // needs a full path. The two parts are joined as plain strings, so the separator has to come
    // from one of them.
    const auto report =
        std::filesystem::absolute(formed.request.save_path + kReportFile, ec).lexically_normal();
    // The first !ec belongs to absolute(); is_regular_file then reuses ec and returns false for a
    // missing file instead of throwing. A run that finished without leaving a report therefore
    // shows no button.
    if (finished && !ec && std::filesystem::is_regular_file(report, ec)) {
        tab.report_button->setProperty("report", QString::fromStdString(report.string()));
        tab.report_button->show();
    }
}

// Leaves running_ alone: Idle clears it when run_action returns, so a press handled before that is
// still refused.
void LscApp::restore_tab(ToolTab& tab, bool clear_output) {
    if (clear_output) {
        tab.output_directory->entry->clear();
        tab.output_directory->entry->repaint();
    }
    tab.run_button->setIcon(assets_.images.play);
    tab.run_button->setProperty("image", QStringLiteral("play.png"));
    tab.run_button->repaint();
    tab.progress_label->clear();
    tab.progress_label->repaint();
}

// A close can arrive during a run because the progress label processes events inside the driver's
// call. Accepting it in the ordinary way would only hide the window while the driver carried on.
void LscApp::closeEvent(QCloseEvent* event) {
    if (running_) {
        // The run holds the event loop below this call: end the program at once.
        std::_Exit(0);
    }
    QWidget::closeEvent(event);
}

}  // namespace lsc::app
