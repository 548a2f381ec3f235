// Pictures of the windows for the documentation (vellumor --screenshots DIR).
#pragma once

#include <QString>

namespace vellumor {

class TForm1;
class TAboutBox;
class TForm3;

// Fills the job list with a few example rows, then writes main-window.png, about-box.png, one
// main-window-<skin>.png per skin and viewer.png (a small document of text pages) into folder. Returns the
// process exit status.
int TakeScreenshots(TForm1& form, TAboutBox& aboutBox, TForm3& viewer, const QString& folder);

} // namespace vellumor
