// The window's own rules on the offscreen platform: initial states, enabling
// rules, the section toggle, tab highlighting, what a Run press hands to the
// driver, the re-entrancy guard, restoring the tab, and the message boxes.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <sys/wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QLineEdit>
#include <QMetaObject>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QPushButton>
#include <QTextDocument>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>

#include "app/lsc_app.h"
#include "app/resources.h"
#include "app/theme.h"
#include "cli/run_options.h"
#include "base/error.h"
#include "base/version.h"

namespace fs = std::filesystem;
using lsc::RunRequest;
using lsc::Tool;
using lsc::app::LscApp;
using lsc::app::ToolTab;

namespace {

// Qt allows one application object per process, so the tests share this one. It is never deleted,
// and `argc` and `argv` are static because QApplication keeps referring to them for as long as it
// lives.
QApplication& application() {
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // The platform is chosen when QApplication is constructed, so this has to come first. A
        // platform already set in the environment is kept, which lets the tests run on a real
        // display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        lsc::app::set_resource_dir(QStringLiteral(LSC_SOURCE_DIR "/resources"));
        // Needs the application object, and comes after the resource directory has been set to the
        // source tree.
        lsc::app::register_fonts();
        return a;
    }();
    return *app;
}

// The text a tooltip shows, blanks as they stand.
QString tip_text(const QWidget* widget) {
    // Reads the tooltip's markup back the way Qt would render it. Non-breaking blanks become
    // ordinary ones, so a test can compare with the plain sentence, double blanks included.
    QTextDocument doc;
    doc.setHtml(widget->toolTip());
    return doc.toPlainText().replace(QChar::Nbsp, QLatin1Char(' ')).trimmed();
}

// One message box the window would have shown, recorded by the fixture in place of a dialog.
struct Message {
    QString title;
    QString text;
};

// A directory of its own for one test, removed with everything in it when the object ends. The
// process id separates test programs running side by side, and the counter separates several
// directories within one process.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("lsc_window_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        // A directory left by an earlier process with the same id would otherwise add files to the
        // scan search and to entries().
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Creates an empty-looking scan: the single byte is no valid mesh or point file, which is
    // enough where only names and folders are looked at. Missing parent folders are made on the
    // way.
    void touch(const std::string& relative) const {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative) << "x";
    }
    // Counts files and folders at every depth, so a newly created output folder shows up even if
    // nothing was written into it.
    std::size_t entries() const {
        std::size_t n = 0;
        for (auto it = fs::recursive_directory_iterator(path_); it != fs::recursive_directory_iterator(); ++it) ++n;
        return n;
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// Builds a fresh window for each test, with recorders where the message box and both drivers would
// be. A Run press therefore goes through the window's real code up to the driver call, and the
// test then looks at `requests` and `messages`.
class WindowTest : public ::testing::Test {
protected:
    // No widget may be created before the application object exists.
    static void SetUpTestSuite() { application(); }

    void SetUp() override {
        window = std::make_unique<LscApp>();
        // A real dialog would wait for a click and hang the test.
        window->set_message_box([this](const QString& title, const QString& text) {
            messages.push_back({title, text});
        });
        for (Tool tool : {Tool::Meshlight, Tool::Cloudlight}) {
            window->set_driver(tool, [this](const RunRequest& request, lsc::ProgressSink& sink) {
                // Recorded before the hook runs, so a request whose hook throws is still counted.
                requests.push_back(request);
                if (during_run) during_run(request, sink);
            });
        }
    }

    // The window goes first, because its callbacks point into this fixture. The directory chooser
    // is static and outlives the window, so it is set back to one that answers like a cancelled
    // dialog; otherwise a lambda from one test would serve the next.
    void TearDown() override {
        window.reset();
        lsc::app::InputParameters::set_directory_chooser(
            [](QWidget*) { return QString(); });
    }

    ToolTab& mesh() { return window->meshlight; }
    ToolTab& cloud() { return window->cloudlight; }

    // What a tab looks like when no run is going on: the play image on the button and no progress
    // text. Tests call it after successful, failed and refused runs alike.
    static void expect_idle(const ToolTab& tab) {
        EXPECT_EQ(tab.run_button->property("image").toString(), "play.png");
        EXPECT_FALSE(tab.run_button->icon().isNull());
        EXPECT_TRUE(tab.progress_label->text().isEmpty());
    }

    std::unique_ptr<LscApp> window;
    std::vector<Message> messages;
    std::vector<RunRequest> requests;
    // What the driver does during a run. Left empty, the driver returns at once, as after a run
    // without trouble.
    std::function<void(const RunRequest&, lsc::ProgressSink&)> during_run;
};

// ---------------------------------------------------------------------------
// Start-up state

TEST_F(WindowTest, WindowTabsAndOverview) {
    EXPECT_EQ(window->windowTitle(), "Lithoscribe");
    EXPECT_EQ(window->width(), 1000);
    EXPECT_EQ(window->height(), 850);
    // Equal minimum and maximum widths fix the width; the maximum height is above the starting
    // height, so the window can still grow downwards.
    EXPECT_EQ(window->minimumWidth(), 1000);  // width fixed, height free
    EXPECT_EQ(window->maximumWidth(), 1000);
    EXPECT_GT(window->maximumHeight(), 850);
    EXPECT_FALSE(window->windowIcon().isNull());

    ASSERT_EQ(window->tab_view->count(), 3);
    EXPECT_EQ(window->tab_view->tabText(0), "Overview");
    EXPECT_EQ(window->tab_view->tabText(1), "Meshlight");
    EXPECT_EQ(window->tab_view->tabText(2), "Cloudlight");
    EXPECT_EQ(window->tab_view->currentIndex(), 0);

    const QString text = lsc::app::AppOverview::overview_text();
    // The paragraphs are separated by a line holding 36 blanks, not by an empty line, and the text
    // must keep them.
    const QString blanks = QStringLiteral("\n") + QString(36, QLatin1Char(' ')) + QStringLiteral("\n");
    EXPECT_TRUE(text.startsWith("Lithoscribe was originally developed using landscape archaeology"));
    EXPECT_TRUE(text.contains("heritage applications. " + blanks + "Click on the Meshlight tab"));
    EXPECT_TRUE(text.contains("visualise point data.  For further guidance"));
    EXPECT_TRUE(text.contains("within each tab.  A pop-up will appear"));
    EXPECT_TRUE(text.endsWith("with your data." + blanks + "\n\n"));
    EXPECT_EQ(window->heading_font.family(), "Barlow Semi Condensed Thin");
    EXPECT_EQ(window->input_font.family(), "Barlow Semi Condensed Light");
    EXPECT_TRUE(window->input_font.italic());
}

// Which build made a result: the Overview says it, and `lithoscribe --version`
// prints it without starting the window (no display needed).
TEST_F(WindowTest, OverviewAndVersionOptionNameTheBuild) {
    // The cast also checks that the first tab really is the overview; any other widget gives null
    // and ends the test before it is used.
    auto* overview = dynamic_cast<lsc::app::AppOverview*>(window->tab_view->widget(0));
    ASSERT_NE(overview, nullptr);
    ASSERT_NE(overview->version, nullptr);
    EXPECT_EQ(overview->version->text(),
              QStringLiteral("Version ") + QString::fromUtf8(lsc::version_text()));

    // Without the platform and display variables, a program that tried to open a window would fail
    // here. Standard error is merged into the output, so a stray warning breaks the exact
    // comparison below.
    const std::string cmd = "env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY " +
                            std::string(LSC_BINARY_DIR) + "/src/app/lithoscribe --version 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) output += buf;
    // The status is in the form wait() gives, so it has to be seen as a normal exit before its
    // exit code means anything.
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, std::string("lithoscribe ") + lsc::version_text() + "\n");
}

// Widgets given no font, the tab labels, show the theme's default font, also in
// the first window of a process (when the application font is still the platform's).
TEST(WindowFonts, TabLabelsResolveTheThemesDefaultFont) {
    // This test does not use the fixture, so it has to create the application itself.
    application();
    // Stands for the platform's own font. It differs from the theme's in family and size, so a tab
    // label that still took the application font would fail the checks.
    const QFont platform_font(QStringLiteral("DejaVu Sans"), 9);
    QApplication::setFont(platform_font);
    LscApp window;
    window.show();
    // Lets the pending show and style events run, so that the tab bar's font is resolved before it
    // is read.
    QCoreApplication::processEvents();
    const QFont tab_font = window.tab_view->tabBar()->font();
    EXPECT_EQ(tab_font.family(), "Roboto");
    EXPECT_EQ(tab_font.pixelSize(), 15);
    EXPECT_TRUE(tab_font.bold());
    // What is drawn: the resolved font has the theme's size and weight (the family
    // may be a stand-in where Roboto is not installed).
    const QFontInfo drawn(tab_font);
    EXPECT_EQ(drawn.pixelSize(), 15);
    EXPECT_TRUE(drawn.bold());
}

TEST_F(WindowTest, ToolTabsStartIdleWithEveryWidgetInItsInitialState) {
    for (ToolTab* tab : {&mesh(), &cloud()}) {
        SCOPED_TRACE(tab->tool == Tool::Meshlight ? "Meshlight" : "Cloudlight");
        const auto* p = tab->processing_section;
        const auto* o = tab->output_section;
        const auto* x = tab->optional_section;
        // rotation_label is a check box too, despite its name: it switches rotation_entry on and
        // off.
        for (const QCheckBox* box : {p->downsampling_spinbox, p->updateres_spinbox,
                                     p->rotation_label, p->clean_spinbox, o->transparency_spinbox,
                                     x->fill_spinbox, x->outarray_spinbox, x->visualise_spinbox,
                                     x->relief_spinbox}) {
            EXPECT_FALSE(box->isChecked()) << box->text().toStdString();
        }
        EXPECT_EQ(p->downsampling_spinbox->text(), "Downsample Data");
        EXPECT_EQ(p->voxel_multiplier->placeholderText(), "Voxel Multiplier: e.g. 1.0");
        EXPECT_EQ(p->res_multiplier->placeholderText(), "Scale Multiplier: e.g. 1.0");
        EXPECT_EQ(x->depth->placeholderText(), "Octree Depth: e.g. 9");
        EXPECT_EQ(x->relief_spinbox->text(), "Relief Visualisations");
        EXPECT_EQ(x->relief_radius->placeholderText(), "Relief Radius: e.g. 10");
        EXPECT_FALSE(x->relief_radius->toolTip().isEmpty());
        for (const QLineEdit* entry :
             {p->voxel_multiplier, p->res_multiplier, x->depth, x->relief_radius}) {
            // The entries start empty as well as disabled: the suggested values are placeholders
            // only, and a default is filled in when the box is ticked.
            EXPECT_FALSE(entry->isEnabled());
            EXPECT_TRUE(entry->text().isEmpty());
        }
        EXPECT_FALSE(p->rotation_entry->isEnabled());
        EXPECT_EQ(p->rotation_entry->itemText(0), "AUTO");
        EXPECT_EQ(p->rotation_entry->itemText(1), "STRICT");
        EXPECT_TRUE(o->colour_entry->isEnabled());
        EXPECT_EQ(o->colour_entry->currentText(), "BOTH");
        EXPECT_EQ(o->colour_entry->count(), 3);
        EXPECT_EQ(o->img_ext_entry->currentText(), "png");
        EXPECT_EQ(o->img_ext_entry->itemText(2), "tif");
        EXPECT_EQ(tab->input_directory->mesh_direct->text(), "Input Directory");
        EXPECT_EQ(tab->output_directory->mesh_direct->text(), "Output Directory");
        EXPECT_TRUE(tab->input_directory->entry->text().isEmpty());
        // The window is never shown in this test, so isVisible() would be false for every widget;
        // isHidden() tells whether this one was hidden explicitly.
        EXPECT_TRUE(tab->optional_section->isHidden());
        EXPECT_EQ(tab->expand_section->property("image").toString(), "expand_rot.png");
        EXPECT_EQ(tab->output_header->text(), "Output Settings");
        EXPECT_EQ(tab->optional_header->text(), "Optional Settings");
        EXPECT_EQ(tip_text(tab->generate_button),
                  "Automatically generate the output folder name based on you processing settings.");
        expect_idle(*tab);
    }
    EXPECT_EQ(mesh().processing_header->text(), "Mesh Settings");
    EXPECT_EQ(cloud().processing_header->text(), "Point Cloud Settings");
    EXPECT_EQ(tip_text(mesh().input_directory->mesh_info),
              "Path of folder containing mesh files (.obj, .stl, .ply)");
    EXPECT_EQ(tip_text(cloud().input_directory->mesh_info),
              "Path of folder containing point files (.las, .laz, .pcd, .xyz)");
}

TEST_F(WindowTest, TooltipsKeepTheirTextAsWritten) {
    // Double blanks and markup characters ("[[1, 0", ">1") stand as written.
    const QString tip = QStringLiteral("Scales the values.  Setting this parameter >1 & [[1, 0]] <b>");
    // The widget is static because tip_text reads it after the lambda has returned.
    EXPECT_EQ(tip_text([&] {
                  static QWidget w;
                  w.setToolTip(lsc::app::tooltip_html(tip));
                  return &w;
              }()),
              tip);
}

TEST_F(WindowTest, CloudlightOptionalSectionHasNoFillMeshRow) {
    window->show();
    // The pages of the other tabs are hidden, which would make every check below false, so the tab
    // has to be selected and its section expanded first.
    window->tab_view->setCurrentIndex(2);
    window->expand_menu(cloud());
    const auto* x = cloud().optional_section;
    // isVisibleTo asks whether the widget would show if the window did, so it also takes a hidden
    // parent into account, such as a collapsed section.
    EXPECT_FALSE(x->fill_spinbox->isVisibleTo(window.get()));
    EXPECT_FALSE(x->depth->isVisibleTo(window.get()));
    EXPECT_TRUE(x->outarray_spinbox->isVisibleTo(window.get()));
    EXPECT_TRUE(x->visualise_spinbox->isVisibleTo(window.get()));
    EXPECT_TRUE(x->relief_spinbox->isVisibleTo(window.get()));
    EXPECT_TRUE(x->relief_radius->isVisibleTo(window.get()));

    window->tab_view->setCurrentIndex(1);
    window->expand_menu(mesh());
    // The mesh tab uses the same kind of section, so this shows that the row is missing from the
    // point cloud tab alone.
    EXPECT_TRUE(mesh().optional_section->fill_spinbox->isVisibleTo(window.get()));
    EXPECT_TRUE(mesh().optional_section->depth->isVisibleTo(window.get()));
}

// ---------------------------------------------------------------------------
// Tab highlighting

TEST_F(WindowTest, RecolourActiveFollowsTheSelectedTab) {
    const QColor active("#89d3e8"), other("#DCE4EE");
    QTabBar* bar = window->tab_view->tabBar();
    // At start no tab is highlighted, not even the first one, which is selected: the colour is
    // only set when the selection changes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bar->tabTextColor(i), other) << i;
    window->tab_view->setCurrentIndex(1);
    EXPECT_EQ(bar->tabTextColor(0), other);
    EXPECT_EQ(bar->tabTextColor(1), active);
    EXPECT_EQ(bar->tabTextColor(2), other);
    // Going back to the first tab now highlights it, unlike at start, and takes the colour off the
    // tab just left.
    window->tab_view->setCurrentIndex(0);
    EXPECT_EQ(bar->tabTextColor(0), active);
    EXPECT_EQ(bar->tabTextColor(1), other);
}

// ---------------------------------------------------------------------------
// Enabling rules

struct EntryRule {
    // Ties a check box to the entry it enables and to the text a first tick fills in. The widgets
    // are found through functions of the tab, because the parameters are made before any window
    // exists and each test has a new window.
    const char* name;
    QCheckBox* (*box)(ToolTab&);
    QLineEdit* (*entry)(ToolTab&);
    const char* default_text;
};

// GoogleTest finds this by argument type and prints the name in its messages; without it the
// structure would be printed as raw bytes.
void PrintTo(const EntryRule& rule, std::ostream* os) { *os << rule.name; }

class EntryRuleTest : public WindowTest, public ::testing::WithParamInterface<EntryRule> {};

// Follows one box through three rounds: a tick on an empty entry, an untick, and a typed value
// that must not be replaced by the default.
TEST_P(EntryRuleTest, TickFillsDefaultUntickKeepsText) {
    ToolTab& tab = mesh();
    QCheckBox* box = GetParam().box(tab);
    QLineEdit* entry = GetParam().entry(tab);

    box->click();  // ticked, entry empty: default filled in
    EXPECT_TRUE(entry->isEnabled());
    EXPECT_EQ(entry->text(), GetParam().default_text);
    box->click();  // unticked: disabled, text kept
    EXPECT_FALSE(entry->isEnabled());
    EXPECT_EQ(entry->text(), GetParam().default_text);

    box->click();
    // Typed while the box is ticked and the entry enabled; the two clicks that follow then untick
    // and tick it again.
    entry->setText("2.5");
    box->click();
    box->click();  // a typed value survives untick and tick
    EXPECT_TRUE(entry->isEnabled());
    EXPECT_EQ(entry->text(), "2.5");
}

// The same rule is tested once for each pair of box and entry. The last argument makes the test
// names out of `name`, which therefore has to be unique and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryRuleTest,
    ::testing::Values(
        EntryRule{"VoxelMultiplier",
                  [](ToolTab& t) { return t.processing_section->downsampling_spinbox; },
                  [](ToolTab& t) { return t.processing_section->voxel_multiplier; }, "1.0"},
        EntryRule{"ScaleMultiplier",
                  [](ToolTab& t) { return t.processing_section->updateres_spinbox; },
                  [](ToolTab& t) { return t.processing_section->res_multiplier; }, "1.0"},
        // The placeholder suggests 9, the rule fills in 10.
        EntryRule{"OctreeDepth", [](ToolTab& t) { return t.optional_section->fill_spinbox; },
                  [](ToolTab& t) { return t.optional_section->depth; }, "10"},
        EntryRule{"ReliefRadius", [](ToolTab& t) { return t.optional_section->relief_spinbox; },
                  [](ToolTab& t) { return t.optional_section->relief_radius; }, "10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, RotationComboShowsAutoFirstAndKeepsStrict) {
    auto* p = mesh().processing_section;
    p->rotation_label->click();
    EXPECT_TRUE(p->rotation_entry->isEnabled());
    EXPECT_EQ(p->rotation_entry->currentText(), "AUTO");
    // Moves away from the first choice, so that the checks below can tell a kept selection from
    // one reset to AUTO.
    p->rotation_entry->setCurrentText("STRICT");
    p->rotation_label->click();
    EXPECT_FALSE(p->rotation_entry->isEnabled());
    EXPECT_EQ(p->rotation_entry->currentText(), "STRICT");
    p->rotation_label->click();
    EXPECT_EQ(p->rotation_entry->currentText(), "STRICT");
}

TEST_F(WindowTest, ToggleShowsAndHidesTheOptionalSectionAndScrollsToTheEnd) {
    window->resize(1000, 600);  // short enough for the container to scroll
    window->show();
    window->tab_view->setCurrentIndex(1);
    // The layout has to be worked out before the section is toggled, since the scroll range
    // depends on it.
    QApplication::processEvents();
    ToolTab& tab = mesh();

    tab.expand_section->click();
    QApplication::processEvents();
    EXPECT_FALSE(tab.optional_section->isHidden());
    EXPECT_EQ(tab.expand_section->property("image").toString(), "expand.png");
    QScrollBar* bar = tab.frame_container->verticalScrollBar();
    // Without a range the next check would compare 0 with 0 and prove nothing.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Changes a setting inside the section before it is collapsed, so that the check at the end
    // can show that hiding resets nothing.
    tab.optional_section->outarray_spinbox->click();
    tab.expand_section->click();
    QApplication::processEvents();
    EXPECT_TRUE(tab.optional_section->isHidden());
    EXPECT_EQ(tab.expand_section->property("image").toString(), "expand_rot.png");
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(tab.optional_section->outarray_spinbox->isChecked());  // kept while hidden

    // The other tab's section is untouched.
    EXPECT_TRUE(cloud().optional_section->isHidden());
}

// ---------------------------------------------------------------------------
// Directory fields and the Generate button

TEST_F(WindowTest, DirectoryChooserReplacesTextAndCancelKeepsIt) {
    QLineEdit* field = mesh().input_directory->entry;
    field->setText("/typed/by/hand");
    // An empty string is what a cancelled dialog returns, so the path typed by hand has to stay.
    lsc::app::InputParameters::set_directory_chooser([](QWidget*) { return QString(); });
    mesh().input_directory->folder_button->click();
    EXPECT_EQ(field->text(), "/typed/by/hand");
    lsc::app::InputParameters::set_directory_chooser([](QWidget*) { return QStringLiteral("/data/rocks"); });
    mesh().input_directory->folder_button->click();
    EXPECT_EQ(field->text(), "/data/rocks");
}

TEST_F(WindowTest, GenerateButtonFillsTheOutputField) {
    ToolTab& tab = mesh();
    tab.input_directory->entry->setText("/data/rocks");
    tab.processing_section->downsampling_spinbox->click();
    tab.processing_section->voxel_multiplier->setText("2.0");
    tab.processing_section->clean_spinbox->click();
    tab.generate_button->click();
    // The folder name is built from the settings: DS2.0 from the text of the ticked voxel entry,
    // RESNo because scaling is not ticked, CLEAN from the ticked box. The closing twelve digits
    // differ between presses, so only their number is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/data/rocks/LSC/DS2\\.0_RESNo_AutoCLEAN_\\d{12}$"))
                    .match(tab.output_directory->entry->text())
                    .hasMatch())
        << tab.output_directory->entry->text().toStdString();
}

// ---------------------------------------------------------------------------
// The run action

TEST_F(WindowTest, RunPressFormsTheRequestFromTheWidgetsAndRestoresTheTab) {
    TempDir input;
    input.touch("rock1.ply");
    // A scan in a subfolder, to show that the search goes down the tree and that the output
    // repeats the subfolder.
    input.touch("north/rock2.obj");
    // Has no scan extension and must not turn up among the request's files.
    input.touch("notes.txt");
    ToolTab& tab = mesh();
    tab.input_directory->entry->setText(QString::fromStdString(input.str()));
    auto* p = tab.processing_section;
    p->downsampling_spinbox->click();
    // The blanks around the number are deliberate: the value must still convert to 2.5, while the
    // generated folder name keeps the text as typed, giving "DS 2.5 _RES".
    p->voxel_multiplier->setText(" 2.5 ");
    p->rotation_label->click();
    p->rotation_entry->setCurrentText("STRICT");
    p->clean_spinbox->click();
    tab.output_section->colour_entry->setCurrentText("GREY");
    tab.output_section->img_ext_entry->setCurrentText("tif");
    tab.output_section->transparency_spinbox->click();
    tab.optional_section->fill_spinbox->click();
    tab.optional_section->depth->setText("8");
    tab.optional_section->outarray_spinbox->click();

    QString field_during_run;
    bool run_button_empty = false;
    // Looks at the tab from inside the driver call, the only moment at which the running state can
    // be seen; by the time click() returns, the tab is idle again.
    during_run = [&](const RunRequest&, lsc::ProgressSink& sink) {
        field_during_run = tab.output_directory->entry->text();
        run_button_empty = tab.run_button->icon().isNull();
        sink.set_text("rock1: reading the mesh");
        // The label has to change within set_text itself, as the driver keeps the thread and does
        // not return to the event loop.
        EXPECT_EQ(tab.progress_label->text(), "rock1: reading the mesh");
    };
    tab.run_button->click();

    // Stops the test here if no request came, since the next line takes the first element.
    ASSERT_EQ(requests.size(), 1u);
    const RunRequest& r = requests[0];
    EXPECT_EQ(r.tool, Tool::Meshlight);
    // The window adds the closing slash, so that later code can append names directly.
    EXPECT_EQ(r.data_path, input.str() + "/");
    const std::string generated = input.str() + "/LSC/DS 2.5 _RESNo_AutoCLEAN_";
    // rfind with position 0 only matches at the start, so this tests for a prefix; the digits
    // after it are not known in advance.
    EXPECT_EQ(r.save_path.rfind(generated, 0), 0u) << r.save_path;
    // During the run the field shows the generated folder, without the slash the request carries.
    EXPECT_EQ(field_during_run.toStdString() + "/", r.save_path);
    EXPECT_TRUE(run_button_empty);
    EXPECT_TRUE(r.downsample_mesh);
    EXPECT_DOUBLE_EQ(r.voxel_multiplier, 2.5);
    EXPECT_FALSE(r.update_resolution);
    // Scaling is not ticked, so its entry is ignored and the neutral factor 1.0 goes into the
    // request.
    EXPECT_DOUBLE_EQ(r.scale_multiplier, 1.0);
    EXPECT_TRUE(r.flip);
    // Ticking the box sets `flip`; choosing STRICT instead of AUTO is what turns auto_rotate off.
    EXPECT_FALSE(r.auto_rotate);
    EXPECT_TRUE(r.clean_noise);
    // GREY leaves only the grey export on; BOTH, the choice at start, is not tested here.
    EXPECT_FALSE(r.export_rgb);
    EXPECT_TRUE(r.export_grey);
    EXPECT_EQ(r.img_type, "tif");
    EXPECT_TRUE(r.transparency);
    EXPECT_TRUE(r.fill_holes);
    EXPECT_EQ(r.depth_size, 8);
    EXPECT_TRUE(r.array);
    EXPECT_FALSE(r.visualize_steps);
    EXPECT_EQ(r.dpi, 900);

    ASSERT_EQ(r.files.size(), 2u);
    // Looked up by scan name, so the test does not depend on the order in which the files were
    // found.
    std::map<std::string, std::string> folder_of;
    for (const auto& job : r.files) folder_of[job.scan_id] = job.save_path;
    EXPECT_EQ(folder_of["rock1"], r.save_path);
    // save_path ends in a slash, so a scan in "north" gets ".../north", while rock1, at the top,
    // gets the save path unchanged.
    EXPECT_EQ(folder_of["rock2"], r.save_path + "north");

    // Idle again: output field cleared, play image back, progress label cleared.
    EXPECT_TRUE(tab.output_directory->entry->text().isEmpty());
    expect_idle(tab);
    EXPECT_FALSE(window->running());
    EXPECT_TRUE(messages.empty());
}

TEST_F(WindowTest, TypedOutputFolderIsUsedAndClearedAfterTheRun) {
    TempDir input;
    input.touch("a/b/site.pcd");
    ToolTab& tab = cloud();
    tab.input_directory->entry->setText(QString::fromStdString(input.str()));
    tab.output_directory->entry->setText("/out");
    // The choice is AUTO but the box is not ticked, so neither `flip` nor auto_rotate may be set.
    tab.processing_section->rotation_entry->setCurrentText("AUTO");  // shown, but not ticked
    tab.run_button->click();

    ASSERT_EQ(requests.size(), 1u);
    const RunRequest& r = requests[0];
    EXPECT_EQ(r.tool, Tool::Cloudlight);
    EXPECT_EQ(r.save_path, "/out/");
    EXPECT_EQ(r.meta_data_path, "/out/pcd_output_summary.csv");
    EXPECT_FALSE(r.flip);
    EXPECT_FALSE(r.auto_rotate);
    ASSERT_EQ(r.files.size(), 1u);
    // The subfolders of the input are repeated below the output: "/out/" and "a/b". The recording
    // driver writes nothing, so "/out" need not exist.
    EXPECT_EQ(r.files[0].save_path, "/out/a/b");
    EXPECT_TRUE(tab.output_directory->entry->text().isEmpty());

    // A second press of the same button starts a second Cloudlight run.
    tab.output_directory->entry->setText("/out");
    // The first run cleared the output field, which is why it was filled in again before this
    // press.
    tab.run_button->click();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].tool, Tool::Cloudlight);
}

TEST_F(WindowTest, FinishedRunOffersToOpenItsReport) {
    TempDir input;
    input.touch("rock1.ply");
    const fs::path out = input.path() / "out";
    std::vector<QUrl> opened;
    bool browser = true;
    // Takes the place of the system's browser: it records the address and returns `browser`, so
    // false plays a desktop on which nothing could open it.
    window->set_url_opener([&](const QUrl& url) {
        opened.push_back(url);
        return browser;
    });
    bool fail = false;
    // Plays a driver that writes its report and then, if `fail` is set, breaks off. The report is
    // on disk in both cases, so the button has to depend on the run's outcome and not just on the
    // file.
    during_run = [&](const RunRequest& r, lsc::ProgressSink&) {
        fs::create_directories(r.save_path);
        std::ofstream(r.save_path + "report.html") << "<!DOCTYPE html>";
        if (fail) throw std::runtime_error("the summary cannot be written");
    };
    ToolTab& tab = mesh();
    EXPECT_TRUE(tab.report_button->isHidden());
    tab.input_directory->entry->setText(QString::fromStdString(input.str()));
    // Typed, not generated, so the test knows where the report will be; the run clears the field,
    // hence the same line before the second run.
    tab.output_directory->entry->setText(QString::fromStdString(out.string()));
    tab.run_button->click();
    ASSERT_EQ(requests.size(), 1u);
    expect_idle(tab);
    ASSERT_FALSE(tab.report_button->isHidden());
    EXPECT_TRUE(opened.empty());  // only offered, nothing opened yet
    tab.report_button->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString((out / "report.html").string())));
    EXPECT_TRUE(messages.empty());

    // No browser: said in a message. A run that did not finish offers nothing.
    browser = false;
    tab.report_button->click();
    // The message has to name the report, so that the user can open it by hand.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].text.contains("report.html"));
    fail = true;
    tab.output_directory->entry->setText(QString::fromStdString(out.string()));
    tab.run_button->click();
    // The failed run takes away the button the first run had brought up, although report.html
    // still lies in the same folder.
    EXPECT_TRUE(tab.report_button->isHidden());
    EXPECT_TRUE(cloud().report_button->isHidden());
}

// The headless runner's options give the request the tab gives with the same
// boxes ticked and entries typed.
TEST_F(WindowTest, RunnerOptionsFormTheSameRequestAsTheTab) {
    // A command line and the clicks that mean the same. Both sides start from their defaults, so
    // the first case, with no options and no clicks, compares the defaults themselves.
    struct Case {
        const char* options;
        void (*set)(ToolTab&);
    };
    const Case cases[] = {
        {"", [](ToolTab&) {}},
        {"--rotate strict",
         [](ToolTab& t) {
             t.processing_section->rotation_label->click();
             t.processing_section->rotation_entry->setCurrentText("STRICT");
         }},
        {"--rotate auto", [](ToolTab& t) { t.processing_section->rotation_label->click(); }},
        {"--scale 0.001",
         [](ToolTab& t) {
             t.processing_section->updateres_spinbox->click();
             t.processing_section->res_multiplier->setText("0.001");
         }},
        {"--clean", [](ToolTab& t) { t.processing_section->clean_spinbox->click(); }},
        {"--transparent", [](ToolTab& t) { t.output_section->transparency_spinbox->click(); }},
        {"--arrays", [](ToolTab& t) { t.optional_section->outarray_spinbox->click(); }},
        {"--relief", [](ToolTab& t) { t.optional_section->relief_spinbox->click(); }},
        {"--relief --relief-radius 25",
         [](ToolTab& t) {
             t.optional_section->relief_spinbox->click();
             t.optional_section->relief_radius->setText("25");
         }},
        {"--type grey",
         [](ToolTab& t) { t.output_section->colour_entry->setCurrentText("GREY"); }},
        {"--type rgb --ext jpg --downsample 2 --fill 8",
         [](ToolTab& t) {
             t.output_section->colour_entry->setCurrentText("RGB");
             t.output_section->img_ext_entry->setCurrentText("jpg");
             t.processing_section->downsampling_spinbox->click();
             t.processing_section->voxel_multiplier->setText("2");
             t.optional_section->fill_spinbox->click();
             t.optional_section->depth->setText("8");
         }},
    };
    TempDir input;
    input.touch("rock1.ply");
    const std::string out = (input.path() / "out").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // A new window for each case, so that ticks and entries from the case before do not carry
        // over. It brings its own drivers, so the recorder has to be set again.
        window = std::make_unique<LscApp>();
        window->set_driver(Tool::Meshlight, [this](const RunRequest& r, lsc::ProgressSink&) {
            requests.push_back(r);
        });
        requests.clear();
        ToolTab& tab = mesh();
        tab.input_directory->entry->setText(QString::fromStdString(input.str()));
        // Both sides get the same typed folder; generated names end in changing digits and could
        // not be compared.
        tab.output_directory->entry->setText(QString::fromStdString(out));
        c.set(tab);
        tab.run_button->click();
        ASSERT_EQ(requests.size(), 1u);
        const RunRequest& t = requests[0];

        lsc::cli::RunOptions options;
        CLI::App parser;
        lsc::cli::add_run_options(parser, options, Tool::Meshlight);
        // The quotes keep a path with blanks together as one argument. The false says that the
        // string does not begin with a program name, so the first word is already the input
        // folder.
        parser.parse("'" + input.str() + "' --output '" + out + "' " + c.options, false);
        RunRequest r =
            lsc::form_request(Tool::Meshlight, lsc::cli::to_tab_values(options), {}).request;
        // The request from the tab arrives with its scans found, so the same search is run here
        // before the file lists are compared.
        r.files = lsc::discover_scans(Tool::Meshlight, r.data_path, r.save_path);

        EXPECT_EQ(r.data_path, t.data_path);
        EXPECT_EQ(r.save_path, t.save_path);
        EXPECT_EQ(r.visualize_steps, t.visualize_steps);
        EXPECT_EQ(r.downsample_mesh, t.downsample_mesh);
        // Exact comparison is intended: both sides must arrive at the same number, whether from
        // the same text or from the same default.
        EXPECT_EQ(r.voxel_multiplier, t.voxel_multiplier);
        EXPECT_EQ(r.fill_holes, t.fill_holes);
        EXPECT_EQ(r.depth_size, t.depth_size);
        EXPECT_EQ(r.flip, t.flip);
        EXPECT_EQ(r.auto_rotate, t.auto_rotate);
        EXPECT_EQ(r.update_resolution, t.update_resolution);
        EXPECT_EQ(r.scale_multiplier, t.scale_multiplier);
        EXPECT_EQ(r.array, t.array);
        EXPECT_EQ(r.export_rgb, t.export_rgb);
        EXPECT_EQ(r.export_grey, t.export_grey);
        EXPECT_EQ(r.img_type, t.img_type);
        EXPECT_EQ(r.transparency, t.transparency);
        EXPECT_EQ(r.relief, t.relief);
        EXPECT_EQ(r.relief_radius, t.relief_radius);
        EXPECT_EQ(r.clean_noise, t.clean_noise);
        EXPECT_EQ(r.dpi, t.dpi);
        // The sizes have to agree before the first elements are compared; each case has the one
        // scan rock1.ply.
        ASSERT_EQ(r.files.size(), t.files.size());
        EXPECT_EQ(r.files[0].read_path, t.files[0].read_path);
        EXPECT_EQ(r.files[0].save_path, t.files[0].save_path);
    }
}

TEST_F(WindowTest, RunPressDuringARunStartsNoSecondRun) {
    TempDir input;
    // The folder holds no scans, but the driver is called all the same, which is all this test
    // needs.
    mesh().input_directory->entry->setText(QString::fromStdString(input.str()));
    cloud().input_directory->entry->setText(QString::fromStdString(input.str()));
    during_run = [&](const RunRequest&, lsc::ProgressSink& sink) {
        // Presses queued as user input would be; they arrive at the progress step.
        QMetaObject::invokeMethod(mesh().run_button, "click", Qt::QueuedConnection);
        // The other tab's button is pressed as well: a run in one tab has to block both.
        QMetaObject::invokeMethod(cloud().run_button, "click", Qt::QueuedConnection);
        // The queued presses are delivered while the progress text is updated, so they reach the
        // buttons in the middle of the run. The second step gives anything still waiting another
        // chance.
        sink.set_text("working");
        sink.set_text("still working");
        EXPECT_TRUE(window->running());
    };
    mesh().run_button->click();
    EXPECT_EQ(requests.size(), 1u);
    // Delivers whatever is still queued once the run is over; a press left waiting would start a
    // second run here.
    QApplication::processEvents();  // nothing left over either
    EXPECT_EQ(requests.size(), 1u);
    expect_idle(mesh());
    expect_idle(cloud());
}

// One way for a driver to fail, with the start of the message it must lead to and a part that must
// occur in it.
struct FailureCase {
    const char* name;
    // Throws the failure. It is called inside the driver, so the exception leaves through the
    // window's own handling.
    std::function<void()> raise;
    const char* text_prefix;
    const char* text_part;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public WindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, DriverFailureIsShownAndTheTabRestored) {
    TempDir input;
    ToolTab& tab = mesh();
    tab.input_directory->entry->setText(QString::fromStdString(input.str()));
    // Sets a progress text before failing, so that expect_idle can show that the text is cleared
    // after a failure too.
    during_run = [&](const RunRequest&, lsc::ProgressSink& sink) {
        sink.set_text("writing the summary");
        GetParam().raise();
    };
    tab.run_button->click();

    // Exactly one message box for one failure; the checks below read it.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].title.startsWith("Lithoscribe: ")) << messages[0].title.toStdString();
    EXPECT_TRUE(messages[0].text.startsWith(GetParam().text_prefix))
        << messages[0].text.toStdString();
    EXPECT_TRUE(messages[0].text.contains(GetParam().text_part)) << messages[0].text.toStdString();
    // A run that started and failed clears the output field like a finished one, unlike a refused
    // entry, which leaves typed text alone.
    EXPECT_TRUE(tab.output_directory->entry->text().isEmpty());
    expect_idle(tab);
    EXPECT_FALSE(window->running());
}

// Three kinds of exception take different ways: the program's own error counts as expected and
// shows its three parts joined by colons; another standard exception counts as unexpected and
// shows its own text; a thrown int is no std::exception at all, so only a catch-all can handle it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureTest,
    ::testing::Values(
        FailureCase{"Error", [] { throw lsc::LscError("summary", "/out/s.csv", "disk full"); },
                    "[EXPECTED] ", "summary: /out/s.csv: disk full"},
        FailureCase{"MemoryExhausted", [] { throw std::bad_alloc(); }, "[UNEXPECTED] ",
                    "bad_alloc"},
        FailureCase{"Interruption", [] { throw 42; }, "[EXPECTED] ", "An error occurred"}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry text that has to be refused, with the field name and the wording the message must use.
struct BadEntryCase {
    const char* name;
    std::function<void(ToolTab&)> set;
    const char* field;
    const char* text;
    // Cases that leave this out get the default, which fits the two multipliers when their text is
    // no number at all.
    const char* kind = "a decimal number";  // what the entry needs, as the message says
};

void PrintTo(const BadEntryCase& c, std::ostream* os) { *os << c.name; }

class BadEntryTest : public WindowTest, public ::testing::WithParamInterface<BadEntryCase> {};

// The press has to be refused before a driver is called or a folder is made; the count of entries
// taken beforehand proves the second part.
TEST_P(BadEntryTest, TickedEntryThatDoesNotConvertStopsBeforeAnythingIsWritten) {
    TempDir input;
    input.touch("rock1.ply");
    const std::size_t before = input.entries();
    ToolTab& tab = mesh();
    tab.input_directory->entry->setText(QString::fromStdString(input.str()));
    GetParam().set(tab);
    tab.run_button->click();

    EXPECT_TRUE(requests.empty());
    ASSERT_EQ(messages.size(), 1u);
    // Field name and typed text must both appear in double quotes, so the user can see which entry
    // is meant and what was read from it.
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("\"%1\"").arg(GetParam().field)))
        << messages[0].text.toStdString();
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("\"%1\"").arg(GetParam().text)));
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("which is not %1.").arg(GetParam().kind)))
        << messages[0].text.toStdString();
    EXPECT_EQ(input.entries(), before);  // no output folder generated or created
    EXPECT_TRUE(tab.output_directory->entry->text().isEmpty());
    expect_idle(tab);
}

// The cases cover two kinds of refusal: text that does not convert, such as "abc", "1,5" with a
// decimal comma, or "9.5" where a whole number is needed; and numbers that convert but lie outside
// the range, such as 0, -2 and a radius of 150.
INSTANTIATE_TEST_SUITE_P(
    Entries, BadEntryTest,
    ::testing::Values(
        BadEntryCase{"VoxelMultiplier",
                     [](ToolTab& t) {
                         t.processing_section->downsampling_spinbox->click();
                         t.processing_section->voxel_multiplier->setText("abc");
                     },
                     "Voxel Multiplier", "abc"},
        BadEntryCase{"ScaleMultiplier",
                     [](ToolTab& t) {
                         t.processing_section->updateres_spinbox->click();
                         t.processing_section->res_multiplier->setText("1,5");
                     },
                     "Scale Multiplier", "1,5"},
        BadEntryCase{"VoxelMultiplierZero",
                     [](ToolTab& t) {
                         t.processing_section->downsampling_spinbox->click();
                         t.processing_section->voxel_multiplier->setText("0");
                     },
                     "Voxel Multiplier", "0", "a positive number"},
        BadEntryCase{"ScaleMultiplierNegative",
                     [](ToolTab& t) {
                         t.processing_section->updateres_spinbox->click();
                         t.processing_section->res_multiplier->setText("-2");
                     },
                     "Scale Multiplier", "-2", "a positive number"},
        BadEntryCase{"OctreeDepth",
                     [](ToolTab& t) {
                         t.optional_section->fill_spinbox->click();
                         t.optional_section->depth->setText("9.5");
                     },
                     "Octree Depth", "9.5", "a whole number"},
        BadEntryCase{"ReliefRadius",
                     [](ToolTab& t) {
                         t.optional_section->relief_spinbox->click();
                         t.optional_section->relief_radius->setText("150");
                     },
                     "Relief Radius", "150", "a whole number from 1 to 100"}),
    [](const auto& info) { return std::string(info.param.name); });

// Since the run never started, the output field must not be cleared as it is after a run; the user
// corrects the entry and presses again.
TEST_F(WindowTest, TypedOutputFolderSurvivesABadEntry) {
    TempDir input;
    ToolTab& tab = mesh();
    tab.input_directory->entry->setText(QString::fromStdString(input.str()));
    tab.output_directory->entry->setText("/out/typed");
    tab.processing_section->downsampling_spinbox->click();
    tab.processing_section->voxel_multiplier->setText("x");
    tab.run_button->click();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(tab.output_directory->entry->text(), "/out/typed");  // nothing ran, nothing lost
}

TEST_F(WindowTest, MissingInputFolderIsReportedAndNothingRuns) {
    // An empty field and a folder that does not exist are treated alike: one message naming the
    // field, and no run.
    for (const QString& input : {QString(), QStringLiteral("/no/such/folder/lsc")}) {
        // Both inputs use the same window, so the first message has to go before the second is
        // counted.
        messages.clear();
        mesh().input_directory->entry->setText(input);
        mesh().run_button->click();
        EXPECT_TRUE(requests.empty());
        ASSERT_EQ(messages.size(), 1u) << input.toStdString();
        EXPECT_TRUE(messages[0].text.contains("Input Directory")) << messages[0].text.toStdString();
        expect_idle(mesh());
    }
}

TEST_F(WindowTest, CloudlightRunButtonRunsThePointDriver) {
    // A broken point file costs its scan only: the run ends normally with the
    // point summary, an "ERROR" row and an error file, and no message box.
    TempDir input;
    // The single byte written by touch() is no LAS header, so reading this scan is bound to fail.
    input.touch("site.las");
    // The fixture's window has recorders for drivers; this one keeps the real ones, so the press
    // goes all the way to the files on disk.
    LscApp plain;  // its own drivers
    std::vector<Message> shown;
    plain.set_message_box([&](const QString& title, const QString& text) { shown.push_back({title, text}); });
    const fs::path out = input.path() / "out";
    plain.cloudlight.input_directory->entry->setText(QString::fromStdString(input.str()));
    plain.cloudlight.output_directory->entry->setText(QString::fromStdString(out.string()));
    plain.cloudlight.run_button->click();
    EXPECT_TRUE(shown.empty()) << (shown.empty() ? "" : shown[0].text.toStdString());
    ASSERT_TRUE(fs::exists(out / "pcd_output_summary.csv"));
    std::ifstream csv(out / "pcd_output_summary.csv");
    std::string header, row;
    std::getline(csv, header);
    std::getline(csv, row);
    EXPECT_NE(header.find("final_pc_resolution"), std::string::npos) << header;
    // The row has to begin with the scan's name, so the failed scan still has its line in the
    // summary.
    EXPECT_EQ(row.rfind("site,", 0), 0u) << row;
    EXPECT_NE(row.find("ERROR"), std::string::npos) << row;
    std::size_t error_files = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        // The comparison gives true or false and adds 1 or 0 to the count.
        error_files += e.path().filename().string().rfind("error_", 0) == 0;
    }
    EXPECT_EQ(error_files, 1u);
    EXPECT_TRUE(plain.cloudlight.output_directory->entry->text().isEmpty());
}

// EXPECT_EXIT runs the click in a child process, so the exit does not end the test program. The
// test fails if the click returns or the exit code is not 0; the empty pattern accepts any output
// on standard error.
TEST_F(WindowTest, CloseDuringARunEndsTheProgramAtOnce) {
    TempDir input;
    mesh().input_directory->entry->setText(QString::fromStdString(input.str()));
    during_run = [&](const RunRequest&, lsc::ProgressSink&) { window->close(); };
    EXPECT_EXIT(mesh().run_button->click(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Theme and resources

TEST(ThemeTest, ColoursParseAsTheThemeWritesThem) {
    struct Case {
        const char* text;
        QColor expected;
    };
    // A numbered grey is a percentage of 255, rounded: gray10 is 25.5 and gives 26, gray62 is
    // 158.1 and gives 158, grey86 is 219.3 and gives 219. Both spellings are accepted.
    for (const Case& c : {Case{"gray10", QColor(26, 26, 26)}, Case{"gray62", QColor(158, 158, 158)},
                          Case{"grey86", QColor(219, 219, 219)}, Case{"#DCE4EE", QColor(0xDC, 0xE4, 0xEE)},
                          Case{"whitesmoke", QColor(245, 245, 245)}, Case{"gray0", QColor(0, 0, 0)},
                          Case{"gray100", QColor(255, 255, 255)}}) {
        EXPECT_EQ(lsc::app::parse_colour(QString::fromLatin1(c.text)), c.expected) << c.text;
    }
    // Comes out as a valid colour with alpha 0, not as an invalid one, so it can be told from the
    // refused names below.
    EXPECT_EQ(lsc::app::parse_colour("transparent").alpha(), 0);
    // Refused are a percentage above 100, one with too many digits, an unknown name, a hex colour
    // of five digits and an empty text.
    for (const char* bad : {"gray101", "grey1000", "nonsense", "#12345", ""}) {
        EXPECT_FALSE(lsc::app::parse_colour(QString::fromLatin1(bad)).isValid()) << bad;
    }
}

TEST(ThemeTest, EveryColourOfTheThemeFileIsUsable) {
    application();
    const QString path = lsc::app::dist_path("custom_theme.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is also read as plain JSON, so that the test walks over every key it holds and not
    // just those the program asks for.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    ASSERT_FALSE(root.isEmpty());
    const auto theme = lsc::app::Theme::load(path);
    int pairs = 0;
    for (auto kind = root.begin(); kind != root.end(); ++kind) {
        const QJsonObject entries = kind.value().toObject();
        for (auto key = entries.begin(); key != entries.end(); ++key) {
            const QJsonArray pair = key.value().toArray();
            // A colour is a pair of texts, light and dark; numbers, fonts and other entries are
            // passed over.
            if (pair.size() != 2 || !pair.at(0).isString()) continue;
            ++pairs;
            EXPECT_TRUE(lsc::app::parse_colour(pair.at(0).toString()).isValid())
                << (kind.key() + "." + key.key()).toStdString() << " light";
            // Looks the same key up through the theme, which takes the second, dark colour of the
            // pair, so that both halves are checked.
            EXPECT_NO_THROW(theme.colour(kind.key(), key.key()))
                << (kind.key() + "." + key.key()).toStdString();
        }
    }
    // If the file's layout changed and no pair were recognised, the loop would pass without
    // checking anything; this stops that.
    EXPECT_GT(pairs, 50);
    const QString sheet = theme.style_sheet(lsc::app::make_fonts(), lsc::app::resource_dir());
    EXPECT_TRUE(sheet.contains("rgba(85, 120, 153, 255)"));  // the button fill #557899
    EXPECT_FALSE(sheet.contains("gray"));                    // every name resolved
}

TEST(ThemeTest, MissingOrBadColourNamesTheKeyAndFile) {
    // The first colour of the pair is fine and the second is not, so the error can only come from
    // the dark colour.
    const QJsonObject root = QJsonDocument::fromJson(R"({"entry": {"fill": ["gray98", "grayish"]}})").object();
    const auto theme = lsc::app::Theme::from_json(root, "theme.json");
    try {
        theme.colour("entry", "fill");
        // Reached only when nothing was thrown. The checks in the handler want the file, the key
        // and the bad text, so that a user can find the entry to correct.
        FAIL() << "no error";
    } catch (const lsc::LscError& e) {
        EXPECT_EQ(e.file(), "theme.json");
        EXPECT_NE(std::string(e.what()).find("entry.fill"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("grayish"), std::string::npos);
    }
    // A key that is not there at all raises the same kind of error as a colour that cannot be
    // read.
    EXPECT_THROW(theme.colour("entry", "border"), lsc::LscError);
    EXPECT_THROW(lsc::app::Theme::load("/no/such/custom_theme.json"), lsc::LscError);
}

TEST(ResourceTest, MissingResourceStopsStartUpNamingIt) {
    application();
    TempDir dir;
    for (const QString& name : lsc::app::resource_names()) {
        // Every resource but this one is copied, so the start-up check can only stumble over
        // play.png.
        if (name == "play.png") continue;
        fs::copy_file(fs::path(LSC_SOURCE_DIR "/resources") / name.toStdString(),
                      dir.path() / name.toStdString());
    }
    // The resource directory is a setting of the whole process, so it has to be put back before
    // the test ends.
    lsc::app::set_resource_dir(QString::fromStdString(dir.str()));
    try {
        lsc::app::check_resources();
        // Records the failure and carries on, where FAIL() would return at once and leave the
        // directory pointing at the temporary folder for the tests after this one.
        ADD_FAILURE() << "no error";
    } catch (const lsc::LscError& e) {
        EXPECT_NE(e.file().find("play.png"), std::string::npos) << e.what();
    }
    lsc::app::set_resource_dir(QStringLiteral(LSC_SOURCE_DIR "/resources"));
    // With the full set of files the same check passes, so the error above came from the missing
    // file and not from the check itself.
    EXPECT_NO_THROW(lsc::app::check_resources());
}

}  // namespace
