/*
 * Runs a modal dialog and turns its window messages into calls of member handlers. DoModal passes
 * the object to DialogProc, which binds it to the window at WM_INITDIALOG and from then on looks
 * messages up with FindMessageEntry, in the dialog first and, for commands, then in the
 * application. A handler that calls Default sets a flag, which DialogProc reads afterwards to
 * leave the message to the dialog manager.
 */
#include "framework/window.h"

#include "framework/application.h"

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The null thunk ends the table and the null base-map pointer ends the class chain;
    // FindMessageEntry stops on both.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message, UINT id) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfnThunk != nullptr; ++entry) {
            if (entry->nMessage == message && (message != WM_COMMAND || entry->nID == id)) {
                return entry;
            }
        }
    }
    return nullptr;
}

LRESULT CWnd::Default() {
    m_bDefaultRequested = true;
    return 0;
}

// clang-format off
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()
// clang-format on

INT_PTR CDialog::DoModal() {
    const HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    const CWinApp* application = AfxGetApp();
    const HINSTANCE instance = application != nullptr ? application->m_hInstance : nullptr;
    return DialogBoxParamA(instance, MAKEINTRESOURCEA(m_nIDTemplate), parent, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::OnInitDialog() {
    CDataExchange exchange{this, FALSE};
    DoDataExchange(&exchange);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // The object is bound to its window before anything of it runs.
        auto* dialog = reinterpret_cast<CDialog*>(lParam);
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        dialog->m_hWnd = hwnd;
        return dialog->OnInitDialog();
    }
    auto* dialog = reinterpret_cast<CDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    // Messages such as WM_SETFONT arrive before WM_INITDIALOG, while the slot is still 0.
    if (dialog == nullptr) {
        return FALSE;
    }
    // The last message of a window: both links between object and window are cut.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(hwnd, DWLP_USER, 0);
        dialog->m_hWnd = nullptr;
        return FALSE;
    }
    const UINT id = message == WM_COMMAND ? LOWORD(wParam) : 0;
    CCmdTarget* target = dialog;
    const AFX_MSGMAP_ENTRY* entry = dialog->FindMessageEntry(message, id);
    if (entry == nullptr && message == WM_COMMAND) {
        // Commands the dialog does not handle go on to the application.
        target = AfxGetApp();
        // The thunk casts target to the class that owns the entry, so target must change together
        // with the map searched.
        entry = target != nullptr ? target->FindMessageEntry(message, id) : nullptr;
    }
    if (entry == nullptr) {
        return FALSE;  // the dialog manager's own processing
    }
    dialog->m_bDefaultRequested = false;
    const LRESULT result = entry->pfnThunk(target, wParam, lParam);
    if (dialog->m_bDefaultRequested) {
        return FALSE;
    }
    if (message == WM_QUERYDRAGICON) {
        return result;  // one of the messages whose result a dialog procedure returns itself
    }
    // TRUE tells the dialog manager that the message is handled; it then takes the result from
    // DWLP_MSGRESULT, not from the return value.
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}
