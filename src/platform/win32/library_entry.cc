// The DLL's load and unload entry. It never refuses the DLL: a process
// whose attach failed (another program's object under the region's name, an
// attach that waited its bound out) starts all the same, and its calls give
// the answers of a library without a table, errno saying why where a call
// tells it. Refusing would fail the start of every program that links the
// DLL, for the doing of any process of the session.
#include "platform/platform.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            sorvik::onProcessAttach();
            return TRUE;
        case DLL_PROCESS_DETACH:
            // A non-null `reserved` means the process is ending: its other
            // threads were stopped wherever they were, so nothing they used
            // may be released; the system closes and unmaps it all itself.
            sorvik::onProcessDetach(reserved != nullptr);
            return TRUE;
        default:
            return TRUE;
    }
}
