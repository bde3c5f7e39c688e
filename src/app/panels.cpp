/*
 * Builds the contents of the tabs: the overview page, the directory fields, the three settings
 * sections and the progress label. Small helpers make check boxes, entries and info buttons alike,
 * and place() puts them into grids with margins. The sections hold widgets and no copies of their
 * values, which the window reads through the public pointers; change_entry_state and
 * change_combo_state keep an entry enabled or disabled along with its check box. The directory
 * fields share one replaceable folder chooser. ProgressLabel is where a blocking run lets window
 * events in, so other slots can run in the middle of a driver's work.
 */
#include "app/panels.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <chrono>

#include "base/version.h"

namespace lsc::app {

// A grid cell has no margins of its own in Qt, so a widget that needs them gets a wrapper whose
// layout carries them. With all four margins zero, the wrapper is left out and the widget goes
// straight into the grid.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int row_span, int column_span,
           QMargins margins, Qt::Alignment alignment) {
    if (margins.isNull()) {
        grid->addWidget(widget, row, column, row_span, column_span, alignment);
        return;
    }
    // From here on the grid holds the wrapper and not the widget: grid->indexOf(widget) gives -1,
    // and hiding the widget leaves the wrapper and its margins in place. The grid must already be
    // set on a widget, or parentWidget() has nothing to return.
    auto* wrapper = new QWidget(grid->parentWidget());
    auto* box = new QHBoxLayout(wrapper);
    box->setContentsMargins(margins);
    box->setSpacing(0);
    box->addWidget(widget, 0, alignment);
    grid->addWidget(wrapper, row, column, row_span, column_span);
}

namespace {

QGridLayout* panel_grid(QWidget* panel) {
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

QCheckBox* make_check_box(const QString& label, const Assets& assets, QWidget* parent) {
    auto* box = new QCheckBox(label, parent);
    box->setFont(assets.fonts.menu_font);
    box->setChecked(false);
    return box;
}

// Starts disabled to match its check box, which make_check_box leaves unticked; change_entry_state
// keeps the two in step from then on.
QLineEdit* make_setting_entry(const QString& placeholder, const Assets& assets, QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    entry->setPlaceholderText(placeholder);
    entry->setFont(assets.fonts.input_font);
    entry->setProperty("setting", true);
    entry->setEnabled(false);
    return entry;
}

QComboBox* make_combo(const QStringList& values, const Assets& assets, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->addItems(values);
    combo->setFont(assets.fonts.menu_font);
    // The drop-down list is a widget of its own and is given the font separately.
    combo->view()->setFont(assets.fonts.menu_font);
    return combo;
}

InfoButton* make_info(const Assets& assets, QWidget* parent, const QString& tip) {
    auto* info = new InfoButton(assets, parent);
    info->set_tip(tip);
    return info;
}

const QMargins kInfoMargins(0, 5, 0, 5);
const QMargins kCheckMargins(5, 5, 5, 5);
const QMargins kEntryMargins(20, 5, 20, 5);

// One chooser serves every directory field. Returning the static by reference lets
// set_directory_chooser replace it for fields that already exist, because browse_dir asks for it
// at each click.
InputParameters::DirectoryChooser& directory_chooser() {
    static InputParameters::DirectoryChooser chooser = [](QWidget* parent) {
        return QFileDialog::getExistingDirectory(parent);
    };
    return chooser;
}

}  // namespace

// Escaping comes before the text goes into the table, so the ">1" in the scale tip is shown as
// typed instead of being read as markup. The table sets the width to 250 pixels, and pre-wrap
// keeps the double spaces between sentences.
QString tooltip_html(const QString& text) {
    return QStringLiteral(
               "<table width=\"250\"><tr><td style=\"white-space: pre-wrap;\">%1</td></tr></table>")
        .arg(text.toHtmlEscaped());
}

InfoButton::InfoButton(const Assets& assets, QWidget* parent) : QToolButton(parent) {
    setIcon(assets.images.info);
    setIconSize(QSize(13, 13));
    setFixedWidth(30);
    setProperty("role", "flat");
    setFocusPolicy(Qt::NoFocus);
}

void InfoButton::set_tip(const QString& text) {
    setToolTip(tooltip_html(text));
    setProperty("tip_text", text);
}

// ---------------------------------------------------------------------------
// Overview

QString AppOverview::overview_text() {
    const QString paragraph1 = QStringLiteral(
        "Lithoscribe was originally developed using landscape archaeology methods to highlight "
        "the detail of carved rock art. This basic version of the toolbox includes a tool that "
        "improves the visualisation of carved surfaces, particularly in cultural heritage "
        "applications. ");
    const QString paragraph2 = QStringLiteral(
        "Click on the Meshlight tab to visualise mesh data as images using a range of "
        "parameters. Click on the Cloudlight tab to visualise point data.  For further guidance "
        "on how to use the tools, hover over the information icons within each tab.  A pop-up "
        "will appear with information about the required input(s) and suggestions for how to use "
        "the tools with your data.");
    // Between the paragraphs this gives a line of 36 spaces, which reads as an empty line in the
    // plain-text label.
    const QString spacer = QStringLiteral("\n") + QString(36, QLatin1Char(' ')) +
                           QStringLiteral("\n");
    return paragraph1 + spacer + paragraph2 + spacer + QStringLiteral("\n\n");
}

// The header label starts without a picture; resizeEvent supplies it once the viewport's width is
// known. The unscaled original stays in header_pixmap_ for that.
AppOverview::AppOverview(QWidget* master, const Assets& assets)
    : QScrollArea(master), header_pixmap_(assets.images.header) {
    setProperty("frame", "panel");
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("container"));
    auto* grid = panel_grid(content);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(0, 1);
    grid->setRowStretch(1, 1);

    header = new QLabel(content);
    header->setAlignment(Qt::AlignCenter);
    place(grid, header, 0, 0, 1, 1, QMargins(0, 0, 0, 5));

    text = new QLabel(overview_text(), content);
    // Plain text keeps the label from guessing at rich text, which would collapse the line breaks
    // that overview_text puts in.
    text->setTextFormat(Qt::PlainText);
    text->setFont(assets.fonts.menu_font);
    text->setWordWrap(true);
    text->setFixedWidth(850);  // wrapped at 850 pixels
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(text, 1, 0, Qt::AlignLeft | Qt::AlignTop);

    // Which build this is, for a result's provenance (every run records it too).
    version = new QLabel(QStringLiteral("Version ") + QString::fromUtf8(version_text()), content);
    version->setTextFormat(Qt::PlainText);
    version->setFont(assets.fonts.menu_font);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(version, 2, 0, Qt::AlignLeft | Qt::AlignBottom);

    setWidget(content);
}

void AppOverview::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The header fills the panel's width (up to its own 1000 pixels), keeping its shape.
    const int width = std::min(viewport()->width(), header_pixmap_.width());
    // Width 0 covers a missing picture or a viewport without room. Comparing widths skips the
    // smooth scaling when just the height changed, and scaling from the original each time keeps
    // blur from adding up.
    if (width > 0 && (header->pixmap().isNull() || header->pixmap().width() != width)) {
        header->setPixmap(header_pixmap_.scaledToWidth(width, Qt::SmoothTransformation));
    }
}

// ---------------------------------------------------------------------------
// Directory field

void InputParameters::set_directory_chooser(DirectoryChooser chooser) {
    directory_chooser() = std::move(chooser);
}

// Copies just the input folder and the processing settings below; the other TabValues members keep
// their defaults, so the rotation and output choices have no part in the suggested name. Nothing
// is checked here, and the entry's old text is replaced.
QString InputParameters::generate_dir(QLineEdit* field, const ProcessingSettings* processing_section,
                                      const QLineEdit* input_dir) {
    TabValues values;
    values.input_dir = input_dir->text().toStdString();
    values.downsample = processing_section->downsampling_spinbox->isChecked();
    values.voxel_multiplier = processing_section->voxel_multiplier->text().toStdString();
    values.update_resolution = processing_section->updateres_spinbox->isChecked();
    values.scale_multiplier = processing_section->res_multiplier->text().toStdString();
    values.clean_noise = processing_section->clean_spinbox->isChecked();
    // Without lsc:: the name would find this member function itself, whose parameters do not fit.
    const QString path =
        QString::fromStdString(lsc::generate_dir(values, std::chrono::system_clock::now()));
    field->setText(path);
    return path;
}

void InputParameters::browse_dir(QLineEdit* field, QWidget* tab) {
    const QString chosen = directory_chooser()(tab);
    if (chosen.isEmpty()) return;  // cancelled: keep what the user had typed
    // insert() writes at the cursor, so the old path has to go first or the two would run
    // together.
    field->clear();
    field->insert(chosen);
}

// Serves the input and the output folder of both tools, despite the mesh_ names: mesh_direct is
// the caption and mesh_info the info icon. Both start without text; the caller fills them through
// set_caption and set_tip.
InputParameters::InputParameters(QWidget* master, const Assets& assets) : QWidget(master) {
    auto* grid = panel_grid(this);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(0, 1);

    mesh_info = new InfoButton(assets, this);
    place(grid, mesh_info, 0, 0, 1, 1, kInfoMargins, Qt::AlignRight);

    mesh_direct = new QLabel(this);
    mesh_direct->setFont(assets.fonts.menu_font);
    mesh_direct->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(mesh_direct, 0, 1, 1, 3);

    entry = new QLineEdit(this);
    entry->setFont(assets.fonts.input_font);
    entry->setPlaceholderText(QStringLiteral(" "));
    entry->setMinimumHeight(30);
    grid->addWidget(entry, 1, 1, 1, 3);

    // Child of the entry, so the button sits inside the text box; place_entry_buttons then lays it
    // out and reserves the room.
    folder_button = new QToolButton(entry);
    folder_button->setIcon(assets.images.folder);
    folder_button->setIconSize(QSize(21, 21));
    folder_button->setFixedSize(20, 20);
    folder_button->setProperty("role", "field");
    folder_button->setCursor(Qt::PointingHandCursor);
    connect(folder_button, &QToolButton::clicked, this, [this] { browse_dir(entry, this); });
    place_entry_buttons();
}

// No click handler is attached here: the caller connects the returned button, as it knows the
// processing section the name is built from. Call it once per field, since a second call would
// leave the first button outside the layout.
QToolButton* InputParameters::add_generate_button(const Assets& assets, const QString& tip) {
    generate_button = new QToolButton(entry);
    generate_button->setIcon(assets.images.generate);
    generate_button->setIconSize(QSize(21, 21));
    generate_button->setFixedSize(20, 20);
    generate_button->setProperty("role", "field");
    generate_button->setCursor(Qt::PointingHandCursor);
    generate_button->setToolTip(tooltip_html(tip));
    generate_button->setProperty("tip_text", tip);
    place_entry_buttons();
    return generate_button;
}

void InputParameters::place_entry_buttons() {
    // A widget can hold one layout, so the old one has to go before a new one is set. Deleting a
    // layout leaves its buttons alive, since the entry owns them, and on the first call the
    // pointer is null, which delete accepts.
    delete entry->layout();
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(0, 0, 5, 0);
    row->setSpacing(4);
    row->addStretch(1);
    int buttons = 1;
    if (generate_button != nullptr) {
        row->addWidget(generate_button, 0, Qt::AlignVCenter);
        ++buttons;
    }
    row->addWidget(folder_button, 0, Qt::AlignVCenter);
    // Typed text must end before the buttons. Each counts as 20 pixels plus 4 of spacing: one
    // button gives 1 * 24 + 2 = 26, against the 20 + 5 it occupies with the right margin, and two
    // give 50, against 20 + 4 + 20 + 5 = 49.
    entry->setTextMargins(0, 0, buttons * 24 + 2, 0);
}

void InputParameters::set_caption(const QString& caption) { mesh_direct->setText(caption); }

void InputParameters::set_tip(const QString& text) { mesh_info->set_tip(text); }

// ---------------------------------------------------------------------------
// Settings sections

void change_entry_state(QCheckBox* checkbox, QLineEdit* entry, const QString& default_val) {
    if (checkbox->isChecked()) {
        entry->setEnabled(true);
        // An earlier value wins over the default: unticking leaves the text in the disabled entry,
        // and ticking again brings it back into use.
        if (entry->text().isEmpty()) entry->setText(default_val);
    } else {
        entry->setEnabled(false);
    }
    entry->repaint();
}

void change_combo_state(QCheckBox* checkbox, QComboBox* combobox) {
    if (checkbox->isChecked()) {
        combobox->setEnabled(true);
        // Any text but STRICT is set to AUTO, so a STRICT choice survives being switched off and
        // on again.
        if (combobox->currentText() != QStringLiteral("STRICT")) {
            combobox->setCurrentText(QStringLiteral("AUTO"));
        }
    } else {
        combobox->setEnabled(false);
    }
    combobox->repaint();
}

// Each option has an info icon in column 0 and a check box in column 1, with its value on the row
// below; outlier removal has no value. The _spinbox members and rotation_label are all check
// boxes.
ProcessingSettings::ProcessingSettings(QWidget* master, const Assets& assets) : QWidget(master) {
    auto* grid = panel_grid(this);
    grid->setColumnStretch(1, 1);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("Simplifies the input data with vertex clustering.  Set the "
                                   "voxel multiplier to determine the voxel (region) size - final "
                                   "voxel size is equivalent to voxel multiplier * data "
                                   "resolution.")),
          0, 0, 1, 1, kInfoMargins);
    downsampling_spinbox = make_check_box(QStringLiteral("Downsample Data"), assets, this);
    place(grid, downsampling_spinbox, 0, 1, 1, 3, kCheckMargins);
    voxel_multiplier =
        make_setting_entry(QStringLiteral("Voxel Multiplier: e.g. 1.0"), assets, this);
    place(grid, voxel_multiplier, 1, 1, 1, 3, kEntryMargins);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("Scales the values in the input data.  Set the scale "
                                   "multiplier to the desired conversion.  Setting this parameter "
                                   ">1 can be useful for data derived from SfM.")),
          2, 0, 1, 1, kInfoMargins);
    updateres_spinbox = make_check_box(QStringLiteral("Update Resolution"), assets, this);
    place(grid, updateres_spinbox, 2, 1, 1, 3, kCheckMargins);
    res_multiplier =
        make_setting_entry(QStringLiteral("Scale Multiplier: e.g. 1.0"), assets, this);
    place(grid, res_multiplier, 3, 1, 1, 3, kEntryMargins);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("STRICT will rotate the resulting point cloud using a [[1, 0, "
                                   "0, 0], [0, -1, 0, 0],[0, 0, -1, 0], [0, 0, 0, 1]] matrix.  "
                                   "AUTO will rotate the point cloud using incremental principal "
                                   "component analysis to find the best angle of rotation.")),
          4, 0, 1, 1, kInfoMargins);
    rotation_label = make_check_box(QStringLiteral("Rotate Data"), assets, this);
    place(grid, rotation_label, 4, 1, 1, 3, kCheckMargins);
    // A combo box selects its first item when filled, which makes AUTO the default; unlike the
    // number entries, it holds a value even before its box is ticked.
    rotation_entry = make_combo({QStringLiteral("AUTO"), QStringLiteral("STRICT")}, assets, this);
    rotation_entry->setEnabled(false);
    place(grid, rotation_entry, 5, 1, 1, 3, kEntryMargins);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("Remove noise from data based on the number of neighbours")),
          6, 0, 1, 1, kInfoMargins);
    clean_spinbox = make_check_box(QStringLiteral("Outlier Removal"), assets, this);
    place(grid, clean_spinbox, 6, 1, 1, 3, kCheckMargins);

    // clicked is sent for a user's click or for click() in code, but not for setChecked(). Code
    // that ticks a box with setChecked() has to call change_entry_state itself, or the entry stays
    // disabled and empty.
    connect(downsampling_spinbox, &QCheckBox::clicked, this, [this] {
        change_entry_state(downsampling_spinbox, voxel_multiplier, QStringLiteral("1.0"));
    });
    connect(updateres_spinbox, &QCheckBox::clicked, this, [this] {
        change_entry_state(updateres_spinbox, res_multiplier, QStringLiteral("1.0"));
    });
    connect(rotation_label, &QCheckBox::clicked, this,
            [this] { change_combo_state(rotation_label, rotation_entry); });
}

// Both lists are always enabled and start on their first item, BOTH and png, so a run gets an
// output type and an image type without the user touching this section.
OutputSettings::OutputSettings(QWidget* master, const Assets& assets) : QWidget(master) {
    auto* grid = panel_grid(this);
    grid->setColumnStretch(3, 1);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("Export each plot with a transparent background. If "
                                   "unchecked, plots will have a black background.  Please also "
                                   "choose a suitable export format when using a transparent "
                                   "background.")),
          0, 0, 1, 1, kInfoMargins);
    transparency_spinbox = make_check_box(QStringLiteral("Transparent Background"), assets, this);
    place(grid, transparency_spinbox, 0, 1, 1, 3, kCheckMargins);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("RGB will only export the RGB colour plots.  GREY will only "
                                   "export the plots in greyscale.  BOTH will export both RGB and "
                                   "greyscale plots.")),
          1, 0, 1, 1, kInfoMargins);
    colour_picker = new QLabel(QStringLiteral("Output Type"), this);
    colour_picker->setFont(assets.fonts.menu_font);
    colour_picker->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, colour_picker, 1, 1, 1, 1, QMargins(5, 0, 5, 0));
    colour_entry = make_combo({QStringLiteral("BOTH"), QStringLiteral("GREY"), QStringLiteral("RGB")},
                              assets, this);
    place(grid, colour_entry, 2, 2, 1, 2, QMargins(0, 2, 20, 2));

    img_ext = new QLabel(QStringLiteral("Image Type"), this);
    img_ext->setFont(assets.fonts.menu_font);
    img_ext->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, img_ext, 3, 1, 1, 1, QMargins(5, 0, 5, 0));
    img_ext_entry = make_combo({QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("tif")},
                               assets, this);
    place(grid, img_ext_entry, 4, 2, 1, 2, QMargins(0, 2, 20, 2));
}

// hide_fill is set for the Cloudlight tab. The fill widgets are made either way, so tab_values can
// follow their pointers without a null check; just their place in the grid depends on the flag.
OptionalSettings::OptionalSettings(QWidget* master, const Assets& assets, bool hide_fill)
    : QWidget(master) {
    auto* grid = panel_grid(this);
    grid->setColumnStretch(1, 1);

    auto* fill_info = make_info(
        assets, this,
        QStringLiteral("Fills holes in the mesh using Poisson surface reconstruction "
                       "(Brenvel,2006; Open3D).  Set the octree depth parameter to influence the "
                       "resolution of the resulting mesh - a higher value will generate a mesh "
                       "with more detail."));
    fill_spinbox = make_check_box(QStringLiteral("Fill Mesh"), assets, this);
    depth = make_setting_entry(QStringLiteral("Octree Depth: e.g. 9"), assets, this);
    // A child left out of the layout would otherwise appear at the panel's top left corner. An
    // explicit hide() also holds when the section toggle shows the panel later.
    if (hide_fill) {
        // Created (the run reads them) but never placed.
        for (QWidget* w : std::initializer_list<QWidget*>{fill_info, fill_spinbox, depth}) w->hide();
    } else {
        place(grid, fill_info, 0, 0, 1, 1, kInfoMargins);
        place(grid, fill_spinbox, 0, 1, 1, 3, kCheckMargins);
        place(grid, depth, 1, 1, 1, 3, kEntryMargins);
    }

    // The row numbers from 2 on hold for both tools: when the fill rows 0 and 1 are empty they
    // take no height, so no gap appears.
    place(grid,
          make_info(assets, this,
                    QStringLiteral("Saves .pcd and .npz files of the original and transformed "
                                   "points.")),
          2, 0, 1, 1, kInfoMargins);
    outarray_spinbox = make_check_box(QStringLiteral("Output Array Files"), assets, this);
    place(grid, outarray_spinbox, 2, 1, 1, 3, kCheckMargins);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("Will display the results of the processing and cleaning "
                                   "stages.")),
          3, 0, 1, 1, kInfoMargins);
    visualise_spinbox =
        make_check_box(QStringLiteral("Visualise Processing Stages"), assets, this);
    place(grid, visualise_spinbox, 3, 1, 1, 3, kCheckMargins);

    place(grid,
          make_info(assets, this,
                    QStringLiteral("Also exports relief visualisations into a relief_maps folder "
                                   "of each scan: slope, hillshade, multi-directional hillshade, "
                                   "sky-view factor, positive and negative openness, and a "
                                   "composite of them.  Set the relief radius to the search "
                                   "radius of the sky-view factor and openness in pixels "
                                   "(1-100).")),
          4, 0, 1, 1, kInfoMargins);
    relief_spinbox = make_check_box(QStringLiteral("Relief Visualisations"), assets, this);
    place(grid, relief_spinbox, 4, 1, 1, 3, kCheckMargins);
    relief_radius = make_setting_entry(QStringLiteral("Relief Radius: e.g. 10"), assets, this);
    relief_radius->setToolTip(tooltip_html(
        QStringLiteral("Search radius of the sky-view factor and openness, in pixels (1-100).  "
                       "A larger radius brings out broader forms and takes longer.")));
    place(grid, relief_radius, 5, 1, 1, 3, kEntryMargins);

    // Ticking a box over an empty entry writes 10 as real text. The placeholder is a hint only and
    // is not returned by text(), so a run never sees it.
    connect(fill_spinbox, &QCheckBox::clicked, this,
            [this] { change_entry_state(fill_spinbox, depth, QStringLiteral("10")); });
    connect(relief_spinbox, &QCheckBox::clicked, this, [this] {
        change_entry_state(relief_spinbox, relief_radius, QStringLiteral("10"));
    });
}

// ---------------------------------------------------------------------------
// Progress label

ProgressLabel::ProgressLabel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    // With wrapping on, a fixed width makes long progress text grow downwards instead of pushing
    // the Run button aside.
    setFixedWidth(200);
}

// Called during a run and bound to the window's thread, as it touches widgets and processes
// events. Since a Run press or a close can be handled inside this call, callers should expect the
// window's state to have changed on return.
void ProgressLabel::set_text(const std::string& text) {
    setText(QString::fromStdString(text));
    repaint();
    // The run blocks the event loop: this is where the window catches up,
    // user input included (the Run buttons guard against a second run).
    QCoreApplication::processEvents();
    // The hook comes last, when the window already shows the text; it may be left empty.
    if (on_text) on_text(text);
}

}  // namespace lsc::app
