#pragma once

// Resource and control IDs of the progress dialog, shared by the resource script and the code.
#define IDI_VELTO_CRASH_HANDLER 101
#define IDD_PROGRESS_DIALOG 102
#define IDI_CRASH_BADGE 107
#define IDC_PROGRESS_BAR 1001
#define IDC_PROGRESS_ICON 1002
#define IDC_PROGRESS_BADGE 1003
