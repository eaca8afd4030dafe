/*
 * Shows real progress windows and reads them back through Win32 calls: caption, bar position, icon
 * pixels and child rectangles. The helpers at the top take a window handle and turn its state into
 * plain values that the tests compare. A window test begins with Show, takes the handle from
 * GetWindow, and ends through Close, FinishAndWait or a posted close command, after which
 * GetWindow gives null. The layout arithmetic is also checked directly, without a window.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/ProgressWindow.h"

#include "PlatformDependent/Win/VeltoCrashHandler/Resources/ProgressWindowResources.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
// The result keeps its trailing separator, so callers append a bare file name. With no separator
// in the path, npos + 1 wraps to 0 and the result is empty.
std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

std::wstring WindowText(HWND window)
{
    // The buffer is larger than the 511 characters a caption may have, so a cut seen by the
    // caption test comes from the window and not from this helper.
    wchar_t text[1024] = {};
    const int length = GetWindowTextW(window, text, int(std::size(text)));
    return std::wstring(text, size_t(length));
}

int BarPosition(HWND window)
{
    return int(SendDlgItemMessageW(window, IDC_PROGRESS_BAR, PBM_GETPOS, 0, 0));
}

HICON ControlIcon(HWND window, int control)
{
    // STM_GETIMAGE hands back the control's own handle, not a copy, so callers must not destroy
    // it. It is null when the control has no icon, which LookAt accepts.
    return reinterpret_cast<HICON>(SendDlgItemMessageW(window, control, STM_GETIMAGE, IMAGE_ICON, 0));
}

// An icon's size and the colour (0xRRGGBB) of its background, halfway down near its left edge.
struct IconLook
{
    LONG width = 0;
    LONG height = 0;
    uint32_t background = 0;
};

IconLook LookAt(HICON icon)
{
    // A null or unreadable icon returns this zeroed look, so its width fails the size checks and
    // its background 0 does not count as green.
    IconLook look;
    ICONINFO info = {};
    if (icon == nullptr || !GetIconInfo(icon, &info))
        return look;
    BITMAP bitmap = {};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    look.width = bitmap.bmWidth;
    look.height = bitmap.bmHeight;
    BITMAPINFO format = {};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = bitmap.bmWidth;
    // A negative height asks for rows from the top down, so the pixel index below is simply row *
    // width + column.
    format.bmiHeader.biHeight = -bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> pixels(size_t(bitmap.bmWidth) * size_t(bitmap.bmHeight));
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, info.hbmColor, 0, UINT(bitmap.bmHeight), pixels.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    // For a 128 x 128 icon the sample is row 64, column 16, which is index 64 * 128 + 16 = 8208.
    // The mask drops the top byte, leaving 0xRRGGBB.
    if (!pixels.empty())
        look.background =
            pixels[size_t(bitmap.bmHeight / 2) * size_t(bitmap.bmWidth) + size_t(bitmap.bmWidth / 8)] & 0xFFFFFF;
    // GetIconInfo creates both bitmaps for the caller, so they are deleted here; the icon itself
    // is left alone.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return look;
}

// The program's icon is blue, the sample game's green.
bool IsGreenish(uint32_t rgb)
{
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    // Green must lead both other channels by more than 40. For example 0x20A040 has r 32, g 160, b
    // 64, and 160 exceeds both 72 and 104.
    return g > r + 40 && g > b + 40;
}

RECT ChildRect(HWND dialog, int control)
{
    HWND child = GetDlgItem(dialog, control);
    RECT rect = {};
    GetWindowRect(child, &rect);
    // The two points are the rectangle's corners, converted together from screen to dialog client
    // coordinates, so the results do not depend on where the dialog stands.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Polls for about five seconds (500 sleeps of 10 ms), then tests once more so that a change during
// the last sleep still counts.
template <typename Condition>
bool WaitUntil(Condition condition)
{
    for (int i = 0; i < 500; ++i)
    {
        if (condition())
            return true;
        Sleep(10);
    }
    return condition();
}

// What a user does with the title bar's close button.
void CloseAsUser(HWND window)
{
    // The message is posted, not sent, so this returns before the window has reacted; callers have
    // to wait for the effect.
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}
} // namespace

TEST(ProgressWindowTests, ShowsTheGameIconAndCaptionOverTheBar)
{
    ProgressWindow progress;
    const std::wstring game = ProgramFolder() + L"SampleGame.exe";

    // With an empty title the caption starts with the executable's file name instead.
    ASSERT_TRUE(progress.Show(game.c_str(), L"", L"Crash report"));

    HWND window = progress.GetWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(progress.IsRunning());
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(WindowText(window), L"SampleGame.exe - Crash report");
    const IconLook gameIcon = LookAt(ControlIcon(window, IDC_PROGRESS_ICON));
    EXPECT_EQ(gameIcon.width, 128);
    const IconLook badge = LookAt(ControlIcon(window, IDC_PROGRESS_BADGE));
    EXPECT_EQ(badge.width, 32);
    EXPECT_EQ(badge.height, 32);
    EXPECT_EQ(BarPosition(window), 0);
    // Laid out at 96 DPI: a 390 x 211 client area, the icon centred over a 340-pixel bar.
    RECT client = {};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 390);
    EXPECT_EQ(client.bottom, 211);
    const RECT icon = ChildRect(window, IDC_PROGRESS_ICON);
    EXPECT_EQ(icon.left, 131);
    EXPECT_EQ(icon.top, 25);
    const RECT smallIcon = ChildRect(window, IDC_PROGRESS_BADGE);
    EXPECT_EQ(smallIcon.left, 131);
    EXPECT_EQ(smallIcon.right - smallIcon.left, 32);
    const RECT bar = ChildRect(window, IDC_PROGRESS_BAR);
    EXPECT_EQ(bar.left, 25);
    EXPECT_EQ(bar.top, 178);
    EXPECT_EQ(bar.right - bar.left, 340);
    EXPECT_EQ(bar.bottom - bar.top, 8);

    EXPECT_TRUE(progress.Close());
    EXPECT_FALSE(progress.IsRunning());
}

TEST(ProgressWindowTests, GameIconReplacesTheProgramIconOnlyWhenTheGameHasOne)
{
    struct Case
    {
        std::wstring executable;
        bool gameIcon;
    };
    const Case cases[] = {
        {ProgramFolder() + L"SampleGame.exe", true},
        {ProgramFolder() + L"BugReporterStub.exe", false}, // a program without icon resources
        {L"C:\\G\\Missing.exe", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.executable.begin(), c.executable.end()));
        ProgressWindow progress;
        ASSERT_TRUE(progress.Show(c.executable.c_str(), L"Game", L"Crash"));

        const IconLook look = LookAt(ControlIcon(progress.GetWindow(), IDC_PROGRESS_ICON));
        EXPECT_EQ(look.width, 128);
        // The width is 128 with either icon, so only the colour tells which one is shown.
        EXPECT_EQ(IsGreenish(look.background), c.gameIcon) << std::hex << look.background;
        EXPECT_EQ(WindowText(progress.GetWindow()), L"Game - Crash");
    }
}

TEST(ProgressWindowTests, ProgressIsClampedAndFinishWaitsForTheUser)
{
    ProgressWindow progress;
    ASSERT_TRUE(progress.Show(L"C:\\G\\Game.exe", nullptr, L"Sub"));
    HWND window = progress.GetWindow();
    EXPECT_EQ(WindowText(window), L"Game.exe - Sub");

    struct Case
    {
        int32_t percent;
        int shown;
    };
    // Values outside 0 to 100 are clamped: 150 shows 100 and -5 shows 0. The closing 0 matters
    // too, because it empties the bar, so the thread below cannot see 100 until FinishAndWait
    // fills it.
    for (const Case& c : {Case{42, 42}, Case{150, 100}, Case{-5, 0}, Case{100, 100}, Case{0, 0}})
    {
        progress.SetProgress(c.percent);
        EXPECT_EQ(BarPosition(window), c.shown) << c.percent;
    }

    // The user closes the window once the bar is full.
    std::thread user(
        [window]
        {
            if (WaitUntil([window] { return BarPosition(window) == 100; }))
                CloseAsUser(window);
        });
    // This call blocks until the window is closed, which is why the closing has to come from
    // another thread.
    EXPECT_TRUE(progress.FinishAndWait());
    user.join();
    EXPECT_FALSE(progress.IsRunning());
    EXPECT_EQ(progress.GetWindow(), nullptr);
}

TEST(ProgressWindowTests, WindowClosedByTheUserIsNeverReachedAgain)
{
    ProgressWindow progress;
    ASSERT_TRUE(progress.Show(L"C:\\G\\Game.exe", L"Game", L"Closing"));
    HWND window = progress.GetWindow();

    CloseAsUser(window);

    ASSERT_TRUE(WaitUntil([&] { return !progress.IsRunning(); }));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(progress.GetWindow(), nullptr);
    progress.SetProgress(50);
    EXPECT_FALSE(progress.Close());
    EXPECT_FALSE(progress.FinishAndWait());
    // One window per object: a second Show shows nothing.
    EXPECT_FALSE(progress.Show(L"C:\\G\\Game.exe", L"Game", L"Again"));
    EXPECT_EQ(progress.GetWindow(), nullptr);
    // Searching by caption would also find a window that Show had created without recording it in
    // the object.
    EXPECT_EQ(FindWindowW(nullptr, L"Game - Again"), nullptr);
}

TEST(ProgressWindowTests, CaptionIsCutTo511Characters)
{
    ProgressWindow progress;
    const std::wstring subtitle(600, L's');

    // "T - " and 600 letters make 604 characters, so 507 of the letters remain after the cut.
    ASSERT_TRUE(progress.Show(L"", L"T", subtitle.c_str()));

    const std::wstring caption = WindowText(progress.GetWindow());
    EXPECT_EQ(caption.size(), 511u);
    EXPECT_EQ(caption.substr(0, 5), L"T - s");
}

TEST(ProgressWindowTests, DialogThatCannotBeCreatedEndsShowWithoutAWindow)
{
    // A module without the dialog resource: the dialog thread ends without ever being ready.
    ProgressWindow progress(GetModuleHandleW(L"kernel32.dll"));

    // Show has to notice that the thread ended; waiting only for it to become ready would block
    // here.
    EXPECT_FALSE(progress.Show(L"C:\\G\\Game.exe", L"Game", L"Sub"));

    EXPECT_EQ(progress.GetWindow(), nullptr);
    EXPECT_FALSE(progress.IsRunning());
    EXPECT_FALSE(progress.Close());
}

TEST(ProgressWindowTests, TheProcessHasOneWindowObject)
{
    EXPECT_EQ(&GetProgressWindow(), &GetProgressWindow());
    EXPECT_FALSE(GetProgressWindow().IsRunning());
}

TEST(ProgressWindowTests, LayoutScalesWithTheWindowsDpi)
{
    struct Case
    {
        double scale;
        // Icon and badge sides are already in device pixels (128 * 1.5 = 192), so the layout must
        // not scale them again.
        LONG iconSide;
        LONG badgeSide;
        RECT icon;
        RECT bar;
        RECT client;
    };
    // Icon left is margin plus half the spare bar width: 25 + (340 - 128) / 2 = 131. At 1.5 the
    // margin 37.5 drops to 37, giving 37 + (510 - 192) / 2 = 196.
    const Case cases[] = {
        // 96 DPI with the default icon sizes.
        {1.0, 128, 32, {131, 25, 259, 153}, {25, 178, 365, 186}, {0, 0, 390, 211}},
        // 144 DPI: a 192-pixel icon, a 37-pixel margin and a 510 x 12 bar.
        {1.5, 192, 48, {196, 37, 388, 229}, {37, 266, 547, 278}, {0, 0, 584, 315}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.scale);
        const ProgressWindowLayout layout =
            ComputeProgressWindowLayout(c.scale, SIZE{c.iconSide, c.iconSide}, SIZE{c.badgeSide, c.badgeSide});

        EXPECT_TRUE(EqualRect(&layout.icon, &c.icon));
        // The badge shares the icon's top left corner, so the table holds only its side.
        EXPECT_EQ(layout.badge.left, c.icon.left);
        EXPECT_EQ(layout.badge.top, c.icon.top);
        EXPECT_EQ(layout.badge.right - layout.badge.left, c.badgeSide);
        EXPECT_TRUE(EqualRect(&layout.bar, &c.bar))
            << layout.bar.left << "," << layout.bar.top << "," << layout.bar.right << "," << layout.bar.bottom;
        EXPECT_TRUE(EqualRect(&layout.client, &c.client)) << layout.client.right << "x" << layout.client.bottom;
    }
}
