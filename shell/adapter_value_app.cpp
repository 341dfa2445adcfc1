#include "shell/adapter_value_app.h"

#include <memory>

#include "platform/win32/global_memory.h"
#include "shell/adapter_value_dlg.h"

// clang-format off
BEGIN_MESSAGE_MAP(CAdapterValueApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()
// clang-format on

CAdapterValueApp::CAdapterValueApp() : CWinApp(nullptr) {}

CAdapterValueApp theApp;

BOOL CAdapterValueApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControls();

    // Destroyed on every way out.
    const auto dlg = std::make_unique<CAdapterValueDlg>();
    m_pMainWnd = dlg.get();

    if (m_lpCmdLine != nullptr) {
        // The job cuts its copy in place and releases it; the framework's text stays as it is.
        // Without memory for the copy there is no job to run.
        dlg->m_pszCommand = AllocateWorkingCopy(m_lpCmdLine);
        if (dlg->m_pszCommand != nullptr) {
            dlg->DoModal();
        }
    }

    m_pMainWnd = nullptr;
    return FALSE;  // no message loop: the application ends here
}
