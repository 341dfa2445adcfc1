// The one application object of a process, and the entry that runs it.
#pragma once

#include "framework/window.h"

// The framework's command for help.
constexpr UINT ID_HELP = 0xE146;

class CWinApp : public CCmdTarget {
  public:
    explicit CWinApp(LPCSTR lpszAppName = nullptr);
    ~CWinApp() override;

    // False ends the application at once, without a message loop.
    virtual BOOL InitInstance() { return FALSE; }
    virtual int Run();

    // The 3-D look is the system's own since long; nothing to switch on.
    BOOL Enable3dControls() { return TRUE; }

    // The framework's help command: there is no help file, so it shows nothing.
    void OnHelp() {}

    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;
    LPSTR m_lpCmdLine = nullptr;  // the command tail; null when there is none at all
    CWnd* m_pMainWnd = nullptr;
};

CWinApp* AfxGetApp();

// Keeps the tail as the application's command-line text, then InitInstance and, only when it
// returns true, the message loop.
int AfxWinMain(HINSTANCE hInstance, LPSTR lpCmdLine);

// No ActiveX controls are hosted here; kept so the shell's start-up reads as it is meant to.
void AfxEnableControlContainer();
