/* A stand-in for the Windows programs that the uploader starts and that Wine
 * does not have as Windows does: powershell.exe (the choosers) and
 * rundll32.exe (the browser), installed under either name where the
 * program search finds it. It appends its whole UTF-16 command line, as
 * UTF-8 and followed by the record separator 0x1E and a line feed (the
 * command line itself may hold line feeds), to the file named by
 * MARLIVO_STANDIN_LOG; as
 * powershell.exe it then writes the bytes of the file named by
 * MARLIVO_STANDIN_OUTPUT to its standard output and ends with the exit code
 * in MARLIVO_STANDIN_EXIT (0 by default). */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

static void appendLine(const wchar_t* logPath, const wchar_t* text) {
    HANDLE h = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return;
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* buf = (char*)malloc((size_t)n + 1);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, n, NULL, NULL);
    buf[n - 1] = '\x1e';
    buf[n] = '\n';
    DWORD w;
    WriteFile(h, buf, (DWORD)n + 1, &w, NULL);
    free(buf);
    CloseHandle(h);
}

int wmain(void) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    const wchar_t* name = wcsrchr(self, L'\\');
    name = name ? name + 1 : self;

    const wchar_t* logPath = _wgetenv(L"MARLIVO_STANDIN_LOG");
    if (logPath && *logPath) appendLine(logPath, GetCommandLineW());

    if (_wcsicmp(name, L"powershell.exe") == 0) {
        const wchar_t* outPath = _wgetenv(L"MARLIVO_STANDIN_OUTPUT");
        if (outPath && *outPath) {
            HANDLE in = CreateFileW(outPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
            HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
            char buf[4096];
            DWORD n, w;
            while (in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &n, NULL) && n > 0)
                WriteFile(out, buf, n, &w, NULL);
            if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        }
        const wchar_t* code = _wgetenv(L"MARLIVO_STANDIN_EXIT");
        return code ? _wtoi(code) : 0;
    }
    return 0;
}
