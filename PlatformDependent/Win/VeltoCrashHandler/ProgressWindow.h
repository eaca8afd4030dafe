#pragma once

#include "Core/EngineString.h"
#include "Core/ReentrantLock.h"
#include "Core/Win32Utility.h"

#include <windows.h>

#include <cstdint>

// The small window shown while a crash is processed: the game's icon, a caption naming the
// application, and a progress bar. The dialog runs its own modal loop on a thread of its own,
// so the caller (the crash-processing thread) never pumps messages.
class ProgressWindowBase
{
public:
    virtual bool Show(const wchar_t* executablePath, const wchar_t* title, const wchar_t* subtitle) = 0;
    virtual bool Close() = 0;
    virtual bool IsRunning() = 0;
    virtual void SetProgress(int32_t percent) = 0;
    virtual bool FinishAndWait() = 0;
    virtual ~ProgressWindowBase() = default;
};

// One window per object, shown at most once: a later Show returns false, also after the first
// window was closed. The window handle is set by the dialog's WM_INITDIALOG and cleared when the
// dialog thread ends, so no call ever reaches a window that is gone (or another window that was
// given its handle). Any thread may call; the window lock guards the handle, and every message
// sent to the dialog is sent under it. Waiting for the dialog thread happens without the lock.
class ProgressWindow : public ProgressWindowBase
{
public:
    // The dialog and the program's icons come from this module; null: the program itself.
    explicit ProgressWindow(HMODULE resources = nullptr);
    // Closes a window still open and waits for its thread.
    ~ProgressWindow() override;
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    // Returns once the window is visible with its icon and caption; false when this object has
    // shown a window before or the dialog could not be created. Waits at most
    // kShowTimeoutMs for the dialog to come up.
    bool Show(const wchar_t* executablePath, const wchar_t* title, const wchar_t* subtitle) override;
    // WM_CLOSE, then waits for the dialog thread; false without a window.
    bool Close() override;
    bool IsRunning() override;
    // Clamped to 0..100; nothing without a window.
    void SetProgress(int32_t percent) override;
    // Fills the bar and waits, without limit, until the user closes the window; false without one.
    bool FinishAndWait() override;

    // The dialog's handle while it is open, else null.
    HWND GetWindow();

    static constexpr uint64_t kMaxCaptionLength = 511; // UTF-16 units of "<title> - <subtitle>"
    static constexpr DWORD kShowTimeoutMs = 10000;
    static constexpr DWORD kCloseTimeoutMs = 10000;
    static constexpr UINT kMessageSetPosition = 0x500;    // wParam: position
    static constexpr UINT kMessageSetIconAndText = 0x501; // wParam: HICON or null, lParam: text or null
    static constexpr UINT kMessageFinish = 0x502;         // bar full

private:
    static DWORD WINAPI DialogThread(void* self);
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND dialog);
    HICON LoadGameIcon(double scale) const;

    ReentrantLock m_Lock;      // the window lock
    HMODULE m_Resources;       // not owned
    ScopedHandle m_Thread;     // set by Show, before the dialog exists
    ScopedHandle m_ReadyEvent; // auto-reset, set by WM_INITDIALOG
    EngineWideString m_ExecutablePath;
    EngineWideString m_Title;
    EngineWideString m_Subtitle;
    HWND m_Window = nullptr;       // guarded by m_Lock
    HICON m_GameIcon = nullptr;    // owned; made by Show
    HICON m_ProgramIcon = nullptr; // owned; made by WM_INITDIALOG
    HICON m_BadgeIcon = nullptr;   // owned; made by WM_INITDIALOG
};

// Where the dialog's parts go, in client pixels: the large icon centred over the bar, the small
// icon on its upper left corner, a margin of 25 scaled pixels all round; client is the client
// area that holds them.
struct ProgressWindowLayout
{
    RECT icon;
    RECT badge;
    RECT bar;
    RECT client;
};
ProgressWindowLayout ComputeProgressWindowLayout(double scale, SIZE iconSize, SIZE badgeSize);

// The process's one progress window, created on first use and destroyed at exit.
ProgressWindow& GetProgressWindow();
