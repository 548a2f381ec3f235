// Every test program runs with the program's default coders installed, as the application does at start-up.
#include "imageio/format_table.h"

namespace {
[[maybe_unused]] const bool kInstalled = (vellumor::IEInstallDefaultCodecs(), true);
}
