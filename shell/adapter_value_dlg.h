// The dialog that runs the job while it initialises and then ends itself.
#pragma once

#include "framework/window.h"
#include "shell/resource.h"

class CAdapterValueDlg : public CDialog {
  public:
    enum { IDD = IDD_ADAPTERVALUE_DIALOG };

    explicit CAdapterValueDlg(CWnd* pParent = nullptr);

    char* m_pszCommand = nullptr;  // the working copy; the job releases it

    // The job, on the working copy alone.
    void UpdateAdapterValue();

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnPaint();
    HCURSOR OnQueryDragIcon();

    HICON m_hIcon = nullptr;  // nothing loads one: the executable carries no icon

    DECLARE_MESSAGE_MAP()
};
