// The panels of the window: the Overview tab and the four settings panels that
// make up each tool tab, with the enabling rules of their widgets.
#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>

#include "app/resources.h"
#include "app/theme.h"
#include "batch/run_request.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;

namespace lsc::app {

/// Everything a panel needs from the start-up: images and fonts.
struct Assets {
    Images images;
    Fonts fonts;
};

/// Places `widget` in `grid` with blank space around it (a grid cell has no padding
/// of its own, so the widget goes into a wrapper when `margins` is not null).
void place(QGridLayout* grid, QWidget* widget, int row, int column, int row_span, int column_span,
           QMargins margins, Qt::Alignment alignment = {});

/// Rich text of a tooltip: the text as it stands (blanks kept), wrapped at 250 pixels.
QString tooltip_html(const QString& text);

/// Information button: "info.png" at 13 x 13, no text, 30 pixels wide; clicking
/// it does nothing, hovering shows its tooltip.
class InfoButton : public QToolButton {
public:
    InfoButton(const Assets& assets, QWidget* parent);
    void set_tip(const QString& text);
};

/// The Overview tab: the header image and the text about the tool.
class AppOverview : public QScrollArea {
public:
    AppOverview(QWidget* master, const Assets& assets);

    /// The overview text as shown (two paragraphs, each followed by a line break,
    /// a line of 36 blanks and a line break; two empty lines at the end).
    static QString overview_text();

    QLabel* header = nullptr;
    QLabel* text = nullptr;
    QLabel* version = nullptr;  ///< "Version " and the build's version text, below the text

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap header_pixmap_;
};

/// A directory field: information button, caption, entry with folder button.
class ProcessingSettings;

class InputParameters : public QWidget {
public:
    InputParameters(QWidget* master, const Assets& assets);

    void set_caption(const QString& caption);
    void set_tip(const QString& text);
    /// Adds the Generate button inside the entry, left of the folder button.
    QToolButton* add_generate_button(const Assets& assets, const QString& tip);

    /// Opens the directory chooser over `tab` and puts the chosen folder's path
    /// into `field`. A cancelled chooser leaves the field as it was.
    static void browse_dir(QLineEdit* field, QWidget* tab);

    /// The Generate button's action: builds the default output folder name from the
    /// input folder text and the processing settings, puts it into `field` and returns it.
    static QString generate_dir(QLineEdit* field, const ProcessingSettings* processing_section,
                                const QLineEdit* input_dir);

    /// The chooser browse_dir uses: returns the chosen path, or "" when cancelled.
    using DirectoryChooser = std::function<QString(QWidget* parent)>;
    static void set_directory_chooser(DirectoryChooser chooser);

    InfoButton* mesh_info = nullptr;
    QLabel* mesh_direct = nullptr;
    QLineEdit* entry = nullptr;
    QToolButton* folder_button = nullptr;
    QToolButton* generate_button = nullptr;

private:
    void place_entry_buttons();
};

/// The processing section.
class ProcessingSettings : public QWidget {
public:
    ProcessingSettings(QWidget* master, const Assets& assets);

    QCheckBox* downsampling_spinbox = nullptr;  ///< "Downsample Data"
    QLineEdit* voxel_multiplier = nullptr;      ///< "Voxel Multiplier" entry
    QCheckBox* updateres_spinbox = nullptr;     ///< "Update Resolution"
    QLineEdit* res_multiplier = nullptr;        ///< "Scale Multiplier" entry
    QCheckBox* rotation_label = nullptr;        ///< "Rotate Data"
    QComboBox* rotation_entry = nullptr;        ///< "AUTO", "STRICT"
    QCheckBox* clean_spinbox = nullptr;         ///< "Outlier Removal"
};

/// The output section.
class OutputSettings : public QWidget {
public:
    OutputSettings(QWidget* master, const Assets& assets);

    QCheckBox* transparency_spinbox = nullptr;  ///< "Transparent Background"
    QLabel* colour_picker = nullptr;            ///< "Output Type"
    QComboBox* colour_entry = nullptr;          ///< "BOTH", "GREY", "RGB"
    QLabel* img_ext = nullptr;                  ///< "Image Type"
    QComboBox* img_ext_entry = nullptr;         ///< "png", "jpg", "tif"
};

/// The optional section; `hide_fill` leaves the Fill Mesh rows unplaced.
class OptionalSettings : public QWidget {
public:
    OptionalSettings(QWidget* master, const Assets& assets, bool hide_fill);

    QCheckBox* fill_spinbox = nullptr;       ///< "Fill Mesh"
    QLineEdit* depth = nullptr;              ///< "Octree Depth" entry
    QCheckBox* outarray_spinbox = nullptr;   ///< "Output Array Files"
    QCheckBox* visualise_spinbox = nullptr;  ///< "Visualise Processing Stages"
    QCheckBox* relief_spinbox = nullptr;     ///< "Relief Visualisations"
    QLineEdit* relief_radius = nullptr;      ///< "Relief Radius" entry
};

/// Enabling rule of an entry under a check box: ticked enables it and fills in
/// `default_val` when it is empty; unticked disables it and keeps its text.
void change_entry_state(QCheckBox* checkbox, QLineEdit* entry, const QString& default_val);

/// Enabling rule of the rotation combo box: ticked enables it and shows "AUTO"
/// unless it shows "STRICT"; unticked disables it and keeps its value.
void change_combo_state(QCheckBox* checkbox, QComboBox* combobox);

/// The tab's progress label, handed to the driver as its ProgressSink: each text
/// is shown at once and pending window events are processed before the run goes on.
class ProgressLabel : public QLabel, public ProgressSink {
public:
    explicit ProgressLabel(QWidget* parent);
    void set_text(const std::string& text) override;

    /// Called after each text is shown (screenshots of a run).
    std::function<void(const std::string&)> on_text;
};

}  // namespace lsc::app
