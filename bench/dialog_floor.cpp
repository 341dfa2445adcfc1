// What every run of AdapterValue.exe costs before the job: the process, the framework and
// dialog 102, opened and ended at once.
#include "framework/application.h"
#include "shell/resource.h"

namespace {

class CFloorDlg : public CDialog {
  public:
    CFloorDlg() : CDialog(IDD_ADAPTERVALUE_DIALOG) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        EndDialog(IDOK);
        return TRUE;
    }
};

class CFloorApp : public CWinApp {
  public:
    BOOL InitInstance() override {
        CFloorDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        return FALSE;
    }
};

CFloorApp theFloorApp;

}  // namespace
