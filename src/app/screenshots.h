// Pictures of the windows for the documentation (vellumor --screenshots DIR).
#pragma once

#include <QString>

namespace vellumor {

class TForm1;
class TAboutBox;

// Fills the job list with a few example rows, then writes main-window.png, about-box.png and one
// main-window-<skin>.png per skin into folder. Returns the process exit status.
int TakeScreenshots(TForm1& form, TAboutBox& aboutBox, const QString& folder);

} // namespace vellumor
