/*
 * Runs the job from inside the dialog's initialisation and ends the dialog at once, so DoModal
 * returns without a user acting. m_pszCommand has to be set before DoModal, because OnInitDialog
 * passes it on and the pointer is spent after that one use. The painting code draws the icon by
 * hand while the window is minimised.
 */
#include "shell/adapter_value_dlg.h"

#include "job/adapter_value.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/win32_log_file.h"
#include "platform/win32/win32_registry.h"
#include "shell/icon_position.h"

// clang-format off
BEGIN_MESSAGE_MAP(CAdapterValueDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()
// clang-format on

CAdapterValueDlg::CAdapterValueDlg(CWnd* pParent) : CDialog(IDD, pParent) {}

void CAdapterValueDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
}

BOOL CAdapterValueDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    UpdateAdapterValue();
    EndDialog(IDOK);
    return TRUE;
}

void CAdapterValueDlg::UpdateAdapterValue() {
    Win32Registry registry;
    Win32LogFile logFile;
    GlobalMemory memory;
    JobPlatform platform{registry, logFile, memory};
    char* copy = m_pszCommand;
    m_pszCommand = nullptr;  // released by the job
    ::UpdateAdapterValue(copy, platform);
}

void CAdapterValueDlg::OnPaint() {
    if (!IsIconic()) {
        Default();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    // A client area 36 pixels wide and an icon of 32 give (36 - 32 + 1) / 2 = 2 for x.
    const IconPosition at =
        CentreIcon(rect.right - rect.left, rect.bottom - rect.top, cxIcon, cyIcon);
    dc.DrawIcon(at.x, at.y, m_hIcon);
}

HCURSOR CAdapterValueDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}
