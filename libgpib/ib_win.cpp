// The names gpib-32.dll carries besides the interface's own: the ANSI (A)
// and wide (W) forms of the calls that take a name or a path.
#include <windows.h>

#include "gpib/ib.h"

namespace {
// A wide name or path in the program's code page; false when it does not fit
// or has characters the code page lacks.
bool narrow(const wchar_t* w, char* out, int size) {
    if (!w) return false;
    BOOL fLossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, out, size, nullptr, &fLossy);
    return n > 0 && !fLossy;
}

int bad_name() {
    // The status of a call refused before it began: its argument is bad.
    int ud = -1;
    return ibonl(ud, 0);
}
}  // namespace

extern "C" {
GPIB_API int GPIB_CALL ibfindA(const char* dev) { return ibfind(dev); }
GPIB_API int GPIB_CALL ibbnaA(int ud, char* name) { return ibbna(ud, name); }
GPIB_API int GPIB_CALL ibrdfA(int ud, const char* path) { return ibrdf(ud, path); }
GPIB_API int GPIB_CALL ibwrtfA(int ud, const char* path) { return ibwrtf(ud, path); }

GPIB_API int GPIB_CALL ibfindW(const wchar_t* dev) {
    char sz[MAX_PATH];
    if (!narrow(dev, sz, sizeof sz)) {
        bad_name();
        return -1;
    }
    return ibfind(sz);
}
GPIB_API int GPIB_CALL ibbnaW(int ud, const wchar_t* name) {
    char sz[MAX_PATH];
    if (!narrow(name, sz, sizeof sz)) return bad_name();
    return ibbna(ud, sz);
}
GPIB_API int GPIB_CALL ibrdfW(int ud, const wchar_t* path) {
    char sz[MAX_PATH];
    if (!narrow(path, sz, sizeof sz)) return bad_name();
    return ibrdf(ud, sz);
}
GPIB_API int GPIB_CALL ibwrtfW(int ud, const wchar_t* path) {
    char sz[MAX_PATH];
    if (!narrow(path, sz, sizeof sz)) return bad_name();
    return ibwrtf(ud, sz);
}
}
