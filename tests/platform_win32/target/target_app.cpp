// The program the Win32 backend's tests drive: a window with an edit control and a button that
// reports what reached it in its own title, and a mode that writes its arguments to a file.
//
//   kelo_win32_target                        the window (class "KeloTestTarget")
//   kelo_win32_target --write-args FILE ...  writes the arguments after FILE to FILE and exits
//   kelo_win32_target --cover L T W H        a plain always-on-top window (class "KeloTestCover",
//                                            title "Kelo test cover") at (L, T), W x H, which
//                                            reports clicks in its title as the window does
//   kelo_win32_target --mirrored L T W H     a mirrored window (WS_EX_LAYOUTRTL, class
//                                            "KeloTestMirrored", title "Kelo mirrored target")
//                                            with a caption and a frame at (L, T), W x H, its
//                                            client area painted kMirroredColour
//
// The window is a borderless popup at (kLeft, kTop), so its client area starts there on the
// screen. Its title tells the tests what happened:
//   "Kelo test target"   nothing yet
//   "typed:TEXT"         the edit control now holds TEXT
//   "click:X,Y"          the left button went down at client point (X, Y)
//   "button"             the button was pressed
// The client area below the controls is painted in three known colours (see paint()).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kLeft = 100;
constexpr int kTop = 80;
constexpr int kWidth = 400;
constexpr int kHeight = 300;
constexpr int kEditId = 101;
constexpr int kButtonId = 102;

// The mirrored window's client area, every pixel of it.
constexpr COLORREF kMirroredColour = RGB(150, 40, 160);

HWND g_edit = nullptr;
// The cover and mirrored modes' windows have no controls and are painted with their class brush.
bool g_cover = false;

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// Each argument as its UTF-8 byte count, a colon, the bytes and a line feed; written to a
// temporary name and renamed, so that a reader never sees half a file.
int write_arguments(int count, wchar_t** arguments) {
    const std::wstring file = arguments[2];
    const std::wstring partial = file + L".partial";
    FILE* out = _wfopen(partial.c_str(), L"wb");
    if (!out) return 2;
    for (int i = 3; i < count; ++i) {
        const std::string bytes = utf8(arguments[i]);
        std::fprintf(out, "%zu:", bytes.size());
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fputc('\n', out);
    }
    std::fclose(out);
    return MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
}

void paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    // Left half red, right half blue, bottom band green; the controls sit in the top 40 rows.
    const RECT left{0, 40, kWidth / 2, 240};
    const RECT right{kWidth / 2, 40, kWidth, 240};
    const RECT bottom{0, 240, kWidth, kHeight};
    HBRUSH red = CreateSolidBrush(RGB(200, 30, 40));
    HBRUSH blue = CreateSolidBrush(RGB(20, 60, 220));
    HBRUSH green = CreateSolidBrush(RGB(30, 180, 70));
    FillRect(dc, &left, red);
    FillRect(dc, &right, blue);
    FillRect(dc, &bottom, green);
    DeleteObject(red);
    DeleteObject(blue);
    DeleteObject(green);
    EndPaint(window, &ps);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_CREATE:
            if (g_cover) return 0;
            g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 5, 5, 250, 30,
                                     window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kEditId)), nullptr, nullptr);
            CreateWindowExW(0, L"BUTTON", L"Press", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 265, 5, 120, 30, window,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)), nullptr, nullptr);
            return 0;
        case WM_SETFOCUS:
            SetFocus(g_edit);
            return 0;
        case WM_COMMAND:
            if (LOWORD(w) == kEditId && HIWORD(w) == EN_CHANGE) {
                wchar_t text[512] = {};
                GetWindowTextW(g_edit, text, 512);
                SetWindowTextW(window, (std::wstring(L"typed:") + text).c_str());
            } else if (LOWORD(w) == kButtonId && HIWORD(w) == BN_CLICKED) {
                SetWindowTextW(window, L"button");
            }
            return 0;
        case WM_LBUTTONDOWN: {
            const int x = static_cast<short>(LOWORD(l));
            const int y = static_cast<short>(HIWORD(l));
            SetWindowTextW(window, (L"click:" + std::to_wstring(x) + L"," + std::to_wstring(y)).c_str());
            return 0;
        }
        case WM_PAINT:
            if (g_cover) return DefWindowProcW(window, message, w, l);
            paint(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

int run_messages() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

// A window of the cover or mirrored mode at the place the arguments give, painted with `brush`.
int run_plain(wchar_t** arguments, const wchar_t* class_name, const wchar_t* title, DWORD style, DWORD ex_style,
              HBRUSH brush) {
    g_cover = true;
    const int left = _wtoi(arguments[2]);
    const int top = _wtoi(arguments[3]);
    const int width = _wtoi(arguments[4]);
    const int height = _wtoi(arguments[5]);
    WNDCLASSW plain_class{};
    plain_class.lpfnWndProc = window_procedure;
    plain_class.hInstance = GetModuleHandleW(nullptr);
    plain_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    plain_class.hbrBackground = brush;
    plain_class.lpszClassName = class_name;
    RegisterClassW(&plain_class);
    HWND window = CreateWindowExW(ex_style, class_name, title, style | WS_VISIBLE, left, top, width, height, nullptr,
                                  nullptr, plain_class.hInstance, nullptr);
    if (!window) return 1;
    return run_messages();
}

int run_window() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.lpszClassName = L"KeloTestTarget";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, L"KeloTestTarget", L"Kelo test target", WS_POPUP | WS_VISIBLE, kLeft, kTop, kWidth,
                                  kHeight, nullptr, nullptr, window_class.hInstance, nullptr);
    if (!window) return 1;

    // An owned popup, for the owner and popup queries.
    WNDCLASSW popup_class{};
    popup_class.lpfnWndProc = DefWindowProcW;
    popup_class.hInstance = window_class.hInstance;
    popup_class.lpszClassName = L"KeloTestPopup";
    RegisterClassW(&popup_class);
    CreateWindowExW(0, L"KeloTestPopup", L"Kelo owned popup", WS_POPUP, kLeft + 420, kTop, 120, 80, window, nullptr,
                    window_class.hInstance, nullptr);
    return run_messages();
}

}  // namespace

int main() {
    // The window's fixed place and size are then physical pixels at any display scale, as the
    // tests, in a per-monitor aware process, read them.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    int rc = 0;
    if (arguments && count >= 3 && std::wstring(arguments[1]) == L"--write-args") {
        rc = write_arguments(count, arguments);
    } else if (arguments && count == 6 && std::wstring(arguments[1]) == L"--cover") {
        rc = run_plain(arguments, L"KeloTestCover", L"Kelo test cover", WS_POPUP, WS_EX_TOPMOST,
                       reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1)));
    } else if (arguments && count == 6 && std::wstring(arguments[1]) == L"--mirrored") {
        rc = run_plain(arguments, L"KeloTestMirrored", L"Kelo mirrored target", WS_OVERLAPPEDWINDOW, WS_EX_LAYOUTRTL,
                       CreateSolidBrush(kMirroredColour));
    } else {
        rc = run_window();
    }
    LocalFree(arguments);
    return rc;
}
