// The top-level windows, from EnumWindows. Window handles are 32 bits wide
// in every Windows process, 64-bit ones included, so the cut loses nothing.
//
// A window's text is read with InternalGetWindowText, which gives the text
// the window manager keeps and never sends a message. GetWindowText sends
// WM_GETTEXT to the windows of the calling process and waits for the
// answer, so a caller whose own window belongs to a thread that is not
// pumping messages (a user-interface thread waiting for the worker that
// makes the call) would wait for ever. The text is handed on in UTF-8.
#include "platform/platform.h"
#include "platform/win32/utf8_text.h"

#include <windows.h>

namespace sorvik::platform {
namespace {

struct Walk {
    WindowVisitor visit;
    void *context;
};

// Up to 63 bytes of `text` (`length` UTF-16 units) in UTF-8, cut between
// whole characters.
void narrowTitle(const wchar_t *text, int length, char title[64]) {
    title[utf8Of(text, static_cast<size_t>(length), title, 63)] = '\0';
}

BOOL CALLBACK visitWindow(HWND window, LPARAM parameter) {
    const auto *walk = reinterpret_cast<const Walk *>(parameter);
    DWORD owner = 0;
    if (GetWindowThreadProcessId(window, &owner) == 0) owner = 0;
    wchar_t text[256];
    const int length = InternalGetWindowText(window, text, sizeof text / sizeof text[0]);
    char title[64];
    narrowTitle(text, length > 0 ? length : 0, title);
    walk->visit(walk->context, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)), owner,
                IsWindowVisible(window) != FALSE, title);
    return TRUE;
}

}  // namespace

bool listWindows(WindowVisitor visit, void *context) {
    Walk walk{visit, context};
    return EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&walk)) != FALSE;
}

}  // namespace sorvik::platform
