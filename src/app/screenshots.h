// Pictures of the real window for the documentation: when LSC_SCREENSHOT_DIR is
// set, the window photographs its three tabs (and a Meshlight run over the
// folder LSC_SCREENSHOT_INPUT, when set) into that folder and then closes.
#pragma once

namespace lsc::app {

class LscApp;

void schedule_screenshots_from_environment(LscApp& window);

}  // namespace lsc::app
