// The launcher's program entry, shared by the launcher and the tests' probe program:
// reads the stored design, builds the window and runs the event loop. The caller has
// made the QApplication and installed the main-thread service and the desktop.
#pragma once

#include "window/MainWnd.h"

namespace window {

// The host of the running executable: its resources and folder, the desktop's address
// opener, the desktop shortcut, the game start and the taskbar progress.
LauncherHost ExecutableHost();

// Returns the process's exit code: 0 at once when a launcher already runs for this folder
// (its window is raised instead); 128 + the signal's number when SIGTERM, SIGINT or SIGHUP
// ended the launcher; when the window closed, 1 if the latest update run failed and 0
// otherwise (0 also after an error that escaped the event loop, which is shown first); 1
// at start-up, after a box that says what is missing or damaged and where: the
// launcher's resources, its design, settings (an address without its final "/" too),
// data.dat, image pack or font.
// Start-up boxes are shown here and nowhere else.
int RunLauncher(const LauncherHost& host);

}  // namespace window
