/*
 * Keeps a process-wide pointer to the application object, registered by its constructor, so that
 * AfxWinMain can find the object, start it and run its message loop.
 */
#include "framework/application.h"

namespace {

CWinApp* g_application = nullptr;

}  // namespace

CWinApp::CWinApp(LPCSTR lpszAppName) : m_pszAppName(lpszAppName) {
    g_application = this;
}

CWinApp::~CWinApp() {
    // Only the registered object clears the pointer, so destroying one that a later object has
    // replaced leaves the later one registered.
    if (g_application == this) {
        g_application = nullptr;
    }
}

int CWinApp::Run() {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}

CWinApp* AfxGetApp() {
    return g_application;
}

int AfxWinMain(HINSTANCE hInstance, LPSTR lpCmdLine) {
    CWinApp* application = AfxGetApp();
    if (application == nullptr) {
        return -1;
    }
    application->m_hInstance = hInstance;
    application->m_lpCmdLine = lpCmdLine;
    if (!application->InitInstance()) {
        return 0;
    }
    return application->Run();
}

void AfxEnableControlContainer() {}
