/*
 * Puts a progress dialog on screen from a thread of its own and steers it from other threads by
 * synchronous messages. Show starts the thread and waits for the ready event; DialogThread runs
 * the modal loop, in which OnInitDialog loads icons, lays out the controls, publishes m_Window and
 * sets that event. Show then sends the game's icon and the caption, which also makes the dialog
 * visible. Senders test m_Window under m_Lock first, and DialogThread clears it under the same
 * lock once the loop has ended. Code that waits for the thread must release m_Lock before, or the
 * thread could not finish.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/ProgressWindow.h"

#include "Core/LogOutput.h"
#include "PlatformDependent/Win/VeltoCrashHandler/Resources/ProgressWindowResources.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>
#include <iterator>

namespace
{
// The window's DPI over 96; 1 where the system has no per-window DPI.
double GetWindowScale(HWND window)
{
    // GetDpiForWindow is looked up at run time, because a static import would keep the program
    // from starting on a system without it. 144 DPI gives 144 / 96 = 1.5.
    HMODULE user32 = LoadLibraryA("User32.dll");
    if (user32 == nullptr)
        return 1.0;
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    auto getDpi =
        reinterpret_cast<GetDpiForWindowFunction>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
    const UINT dpi = getDpi != nullptr ? getDpi(window) : 0;
    FreeLibrary(user32);
    return dpi != 0 ? dpi / 96.0 : 1.0;
}

// Size of an icon's colour bitmap, or the fallback when it cannot be read.
SIZE GetIconSize(HICON icon, LONG fallback)
{
    SIZE size = {fallback, fallback};
    ICONINFO info = {};
    if (icon == nullptr || !GetIconInfo(icon, &info))
        return size;
    BITMAP bitmap = {};
    if (info.hbmColor != nullptr && GetObjectA(info.hbmColor, sizeof bitmap, &bitmap) != 0)
        size = {bitmap.bmWidth, bitmap.bmHeight};
    // GetIconInfo hands over copies of both bitmaps, so each call would leak GDI objects without
    // these deletes. A monochrome icon has no colour bitmap and keeps the fallback size.
    if (info.hbmColor != nullptr)
        DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr)
        DeleteObject(info.hbmMask);
    return size;
}

// The first group-icon name of a module; a string name is copied, since the enumeration's own
// text lives only for the callback.
struct FirstResourceName
{
    LPSTR id = nullptr;
    char text[256] = {};
};

// Returning FALSE stops at the first name but also makes EnumResourceNamesA report failure, so
// LoadGameIcon looks at id instead of that result. An integer name is kept as the pointer value
// itself; a string name is cut to 255 characters.
BOOL CALLBACK TakeFirstResourceName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR parameter)
{
    auto* first = reinterpret_cast<FirstResourceName*>(parameter);
    if (IS_INTRESOURCE(name))
    {
        first->id = name;
    }
    else
    {
        lstrcpynA(first->text, name, int(sizeof first->text));
        first->id = first->text;
    }
    return FALSE;
}

// The bytes belong to the loaded module: the pointer is valid until the module is freed and needs
// no release of its own. size is left alone when the resource is not found.
const void* LockResourceBytes(HMODULE module, LPCSTR name, LPCSTR type, DWORD& size)
{
    HRSRC resource = FindResourceA(module, name, type);
    if (resource == nullptr)
        return nullptr;
    HGLOBAL loaded = LoadResource(module, resource);
    size = SizeofResource(module, resource);
    return loaded != nullptr ? LockResource(loaded) : nullptr;
}

void DestroyIconIfSet(HICON& icon)
{
    if (icon != nullptr)
        DestroyIcon(icon);
    icon = nullptr;
}
} // namespace

ProgressWindow::ProgressWindow(HMODULE resources)
    : m_Resources(resources != nullptr ? resources : GetModuleHandleW(nullptr))
{
}

ProgressWindow::~ProgressWindow()
{
    // Close comes first because the dialog's controls display these icons.
    Close();
    DestroyIconIfSet(m_GameIcon);
    DestroyIconIfSet(m_ProgramIcon);
    DestroyIconIfSet(m_BadgeIcon);
}

HWND ProgressWindow::GetWindow()
{
    ReentrantLock::AutoLock lock(m_Lock);
    return m_Window;
}

// A group icon is only a directory of images, so this takes two steps: pick the id that best fits
// 256 x 256, then load that image scaled to 128 * scale pixels, 192 at scale 1.5. A failure gives
// null, and the dialog then keeps the program's icon.
HICON ProgressWindow::LoadGameIcon(double scale) const
{
    if (m_ExecutablePath.empty())
        return nullptr;
    // Mapped as data, so none of the game's code runs in this process.
    HMODULE game = LoadLibraryExW(m_ExecutablePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (game == nullptr)
        return nullptr;
    HICON icon = nullptr;
    FirstResourceName group;
    EnumResourceNamesA(game, MAKEINTRESOURCEA(14) /* RT_GROUP_ICON */, TakeFirstResourceName,
                       reinterpret_cast<LONG_PTR>(&group));
    DWORD size = 0;
    const void* directory =
        group.id != nullptr ? LockResourceBytes(game, group.id, MAKEINTRESOURCEA(14), size) : nullptr;
    if (directory != nullptr)
    {
        const int id = LookupIconIdFromDirectoryEx(static_cast<PBYTE>(const_cast<void*>(directory)), TRUE, 256, 256,
                                                   LR_DEFAULTCOLOR);
        const void* bits =
            id != 0 ? LockResourceBytes(game, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(3) /* RT_ICON */, size) : nullptr;
        const int side = int(128 * scale);
        if (bits != nullptr)
            icon = CreateIconFromResourceEx(static_cast<PBYTE>(const_cast<void*>(bits)), size, TRUE, 0x30000, side,
                                            side, LR_DEFAULTCOLOR);
    }
    // Must follow the icon's creation, since directory and bits point into this module.
    FreeLibrary(game);
    return icon;
}

bool ProgressWindow::Show(const wchar_t* executablePath, const wchar_t* title, const wchar_t* subtitle)
{
    {
        ReentrantLock::AutoLock lock(m_Lock);
        // The thread handle stays set after the dialog ends, which is what refuses a second Show.
        // When CreateEventW or CreateThread fails it is still unset, so Show may be tried again.
        if (m_Window != nullptr || m_Thread.IsValid())
            return false;
    }
    m_ExecutablePath.assign(executablePath != nullptr ? executablePath : L"",
                            executablePath != nullptr ? wcslen(executablePath) : 0);
    m_Subtitle.assign(subtitle != nullptr ? subtitle : L"", subtitle != nullptr ? wcslen(subtitle) : 0);
    if (title != nullptr && title[0] != L'\0')
    {
        m_Title.assign(title, wcslen(title));
    }
    else
    {
        // The executable's file name: after its last backslash or slash, whichever comes later.
        const wchar_t* name = m_ExecutablePath.c_str();
        for (const wchar_t* p = name; *p != L'\0'; ++p)
            if (*p == L'\\' || *p == L'/')
                name = p + 1;
        m_Title.assign(name, wcslen(name));
    }

    m_ReadyEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_ReadyEvent.IsValid())
    {
        LogPrintf("ProgressWindow: CreateEvent failed (%lu)\n", GetLastError());
        return false;
    }
    m_Thread.Reset(CreateThread(nullptr, 0, DialogThread, this, 0, nullptr));
    if (!m_Thread.IsValid())
    {
        LogPrintf("ProgressWindow: CreateThread failed (%lu)\n", GetLastError());
        return false;
    }
    // A dialog that cannot be created never sets the ready event; its thread ends instead.
    const HANDLE waits[] = {m_ReadyEvent.Get(), m_Thread.Get()};
    // WAIT_OBJECT_0 is the ready event, WAIT_OBJECT_0 + 1 a thread that ended first, WAIT_TIMEOUT
    // neither within the limit.
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kShowTimeoutMs);
    if (woken != WAIT_OBJECT_0)
    {
        LogPrintf("ProgressWindow: the dialog did not come up (wait result %lu)\n", woken);
        return false;
    }

    HWND window = nullptr;
    {
        ReentrantLock::AutoLock lock(m_Lock);
        // The dialog can end between its ready event and this lock.
        if (m_Window == nullptr)
            return false;
        window = m_Window;
        m_GameIcon = LoadGameIcon(GetWindowScale(window));
        EngineWideString text = m_Title;
        text.append(L" - ");
        text.append(m_Subtitle);
        if (text.size() > kMaxCaptionLength)
            text.resize(kMaxCaptionLength);
        // SendMessageW returns only after DialogProc has handled the message, so the local text
        // outlives its use. DialogProc takes no lock for this message, so sending while holding
        // m_Lock does not deadlock.
        SendMessageW(window, kMessageSetIconAndText, reinterpret_cast<WPARAM>(m_GameIcon),
                     reinterpret_cast<LPARAM>(text.c_str()));
    }
    SetForegroundWindow(window);
    return true;
}

bool ProgressWindow::Close()
{
    {
        ReentrantLock::AutoLock lock(m_Lock);
        if (m_Window == nullptr)
            return false;
        SendMessageW(m_Window, WM_CLOSE, 0, 0);
    }
    // DialogThread needs m_Lock to clear m_Window; if it were still held here, this wait would run
    // into its timeout. A timeout is only logged, and the result stays true.
    if (WaitForSingleObject(m_Thread.Get(), kCloseTimeoutMs) != WAIT_OBJECT_0)
        LogPrintf("ProgressWindow: the dialog thread did not end after WM_CLOSE\n");
    return true;
}

bool ProgressWindow::IsRunning()
{
    if (GetWindow() == nullptr)
        return false;
    DWORD code = 0;
    // A failed query counts as running. DialogThread returns 0, so its exit code cannot be
    // mistaken for STILL_ACTIVE (259).
    return !GetExitCodeThread(m_Thread.Get(), &code) || code == STILL_ACTIVE;
}

void ProgressWindow::SetProgress(int32_t percent)
{
    ReentrantLock::AutoLock lock(m_Lock);
    if (m_Window != nullptr)
        SendMessageW(m_Window, kMessageSetPosition, WPARAM(std::clamp(percent, 0, 100)), 0);
}

bool ProgressWindow::FinishAndWait()
{
    {
        ReentrantLock::AutoLock lock(m_Lock);
        if (m_Window == nullptr)
            return false;
        SendMessageW(m_Window, kMessageFinish, 0, 0);
    }
    // Waiting unlocked lets other threads go on calling while the user leaves the window open, and
    // lets DialogThread clear m_Window at the end.
    WaitForSingleObject(m_Thread.Get(), INFINITE);
    return true;
}

DWORD WINAPI ProgressWindow::DialogThread(void* parameter)
{
    auto* self = static_cast<ProgressWindow*>(parameter);
    // Registers the progress bar's window class; a dialog template naming an unregistered class
    // cannot be created.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // Blocks until EndDialog. The result passed there is a LOWORD, 0 to 65535, so it cannot be
    // confused with the -1 of a failed creation.
    const INT_PTR result = DialogBoxParamA(self->m_Resources, MAKEINTRESOURCEA(IDD_PROGRESS_DIALOG), nullptr,
                                           DialogProc, reinterpret_cast<LPARAM>(self));
    if (result == -1)
        LogPrintf("ProgressWindow: DialogBoxParam failed (%lu)\n", GetLastError());
    // The window is gone: from here on every call finds no window.
    ReentrantLock::AutoLock lock(self->m_Lock);
    self->m_Window = nullptr;
    return 0;
}

void ProgressWindow::OnInitDialog(HWND dialog)
{
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS_BAR);
    HWND icon = GetDlgItem(dialog, IDC_PROGRESS_ICON);
    HWND badge = GetDlgItem(dialog, IDC_PROGRESS_BADGE);
    SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendMessageW(bar, PBM_SETPOS, 0, 0);

    const double scale = GetWindowScale(dialog);
    // Loaded without LR_SHARED, so these icons belong to the object and the destructor has to
    // destroy them.
    m_ProgramIcon = static_cast<HICON>(LoadImageA(m_Resources, MAKEINTRESOURCEA(IDI_VELTO_CRASH_HANDLER), IMAGE_ICON,
                                                  int(128 * scale), int(128 * scale), LR_DEFAULTCOLOR));
    m_BadgeIcon = static_cast<HICON>(LoadImageA(m_Resources, MAKEINTRESOURCEA(IDI_CRASH_BADGE), IMAGE_ICON,
                                                int(32 * scale), int(32 * scale), LR_DEFAULTCOLOR));
    SendMessageW(icon, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(m_ProgramIcon));
    SendMessageW(badge, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(m_BadgeIcon));

    const ProgressWindowLayout layout =
        ComputeProgressWindowLayout(scale, GetIconSize(m_ProgramIcon, 128), GetIconSize(m_BadgeIcon, 32));
    RECT client = layout.client;
    // layout.client covers the client area only; this adds the caption and borders of the dialog's
    // style.
    AdjustWindowRect(&client, DWORD(GetWindowLongW(dialog, GWL_STYLE)), FALSE);
    SetWindowPos(dialog, nullptr, 0, 0, client.right - client.left, client.bottom - client.top,
                 SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    auto place = [](HWND control, HWND after, const RECT& rect, UINT flags)
    {
        SetWindowPos(control, after, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                     flags | SWP_NOACTIVATE);
    };
    place(icon, nullptr, layout.icon, SWP_NOZORDER);
    // The badge overlaps the icon, so its z-order is set too, directly after the icon; the other
    // controls keep theirs.
    place(badge, icon, layout.badge, 0);
    place(bar, nullptr, layout.bar, SWP_NOZORDER);

    ReentrantLock::AutoLock lock(m_Lock);
    // Written before the event is set and after the layout, so that Show, once woken, finds a
    // handle to a finished dialog.
    m_Window = dialog;
    SetEvent(m_ReadyEvent.Get());
}

INT_PTR CALLBACK ProgressWindow::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<ProgressWindow*>(lParam)->OnInitDialog(dialog);
        return TRUE;
    case kMessageSetPosition:
        SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETPOS, wParam, 0);
        return 0;
    case kMessageSetIconAndText:
        // Null leaves the icon from OnInitDialog in place.
        if (wParam != 0)
            SendDlgItemMessageW(dialog, IDC_PROGRESS_ICON, STM_SETIMAGE, IMAGE_ICON, LPARAM(wParam));
        if (lParam != 0)
            SetWindowTextW(dialog, reinterpret_cast<const wchar_t*>(lParam));
        // The modal loop would show the dialog only once its queue is idle; showing it here
        // lets Show return with the window on screen.
        ShowWindow(dialog, SW_SHOWNORMAL);
        return 0;
    case kMessageFinish:
        SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETPOS, 100, 0);
        return 0;
    case WM_CLOSE:
        // EndDialog only marks the modal loop to end. DialogBoxParamA returns after this procedure
        // does, which is why Close still has to wait for the thread.
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    default:
        return 0;
    }
}

// At scale 1 with icons of 128 and 32 pixels the margin is 25 and the bar 340 x 8. The icon's left
// edge is (340 - 128) / 2 + 25 = 131, its bottom 25 + 128 = 153, and the bar starts at y = 25 +
// 153 = 178. The union (25, 25, 365, 186), inflated by 25, gives a client area of 390 x 211.
ProgressWindowLayout ComputeProgressWindowLayout(double scale, SIZE iconSize, SIZE badgeSize)
{
    const int margin = int(25 * scale);
    const int barWidth = int(340 * scale);
    const int barHeight = int(8 * scale);
    ProgressWindowLayout layout = {};
    layout.icon = {0, 0, iconSize.cx, iconSize.cy};
    OffsetRect(&layout.icon, (barWidth - iconSize.cx) / 2 + margin, margin);
    layout.badge = {0, 0, badgeSize.cx, badgeSize.cy};
    OffsetRect(&layout.badge, layout.icon.left, layout.icon.top);
    layout.bar = {0, 0, std::max<LONG>(barWidth, iconSize.cx), barHeight};
    OffsetRect(&layout.bar, margin, margin + layout.icon.bottom);
    UnionRect(&layout.client, &layout.icon, &layout.bar);
    InflateRect(&layout.client, margin, margin);
    return layout;
}

ProgressWindow& GetProgressWindow()
{
    // C++ makes this initialisation thread-safe. As an object shows its window at most once, the
    // whole process gets one successful Show through here.
    static ProgressWindow window;
    return window;
}
