// Window properties the runtime's own parts set on its main window for one
// another.
#pragma once

namespace vorka {

// Set on the main window while the runtime itself shows it (the program's
// show state around a started program): its icon may then open even without
// a display, which otherwise refuses to open from the icon.
constexpr char kProgramShowsMainWindowProp[] = "VorkaJX ProgramShow";

}  // namespace vorka
