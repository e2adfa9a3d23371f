// What screen readers learn of the program's own controls: the caution control is a group of
// radio buttons (each named by its label, the selected one checked, each one pressable), the
// progress bar a progress bar with its value in per cent and the status line as its
// description. The toolkit's own controls describe themselves. GUI thread only.
#pragma once

namespace tiltora {

// Installs the accessibility factory for the controls above; once is enough, more do nothing.
void install_accessibility();

}  // namespace tiltora
