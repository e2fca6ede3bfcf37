// The DPI awareness the Win32 backend declares for the process. Internal to the Win32 backend.
#pragma once

namespace kelo::platform::win32::detail {

// Makes the process per-monitor DPI aware (version 2 where the system knows it), once per
// process; later calls do nothing. A DPI-unaware process on a scaled display reads the screen's
// metrics and window rectangles in scaled pixels while absolute input and captures span the
// physical screen, so a click lands beside the pixel it was meant for. An awareness declared
// already (by the program's manifest or a host) is kept.
void declare_dpi_awareness();

}  // namespace kelo::platform::win32::detail
