// Windows and dialogs, each a thin skin over its HWND; messages reach member handlers through
// a static table per class, walked derived class first, then its bases.
#pragma once

#include <windows.h>

#include <type_traits>

class CCmdTarget;

// One row of a message map: message, command id (WM_COMMAND only) and the handler's thunk.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nID;
    LRESULT (*pfnThunk)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Calls a member handler that takes nothing; what it returns becomes the message's result.
template <class T, auto Handler>
LRESULT AfxHandlerThunk(CCmdTarget* target, WPARAM, LPARAM) {
    T* self = static_cast<T*>(target);
    if constexpr (std::is_void_v<decltype((self->*Handler)())>) {
        (self->*Handler)();
        return 0;
    } else {
        return reinterpret_cast<LRESULT>((self->*Handler)());
    }
}

#define DECLARE_MESSAGE_MAP()                     \
  protected:                                      \
    static const AFX_MSGMAP* GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)          \
    const AFX_MSGMAP* theClass::GetMessageMap() const { \
        return GetThisMessageMap();                     \
    }                                                   \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {   \
        using ThisClass = theClass;                     \
        using TheBaseClass = baseClass;                 \
        static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                      \
    { 0, 0, nullptr }                                                          \
    }                                                                          \
    ;                                                                          \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                               \
    }

#define ON_COMMAND(id, memberFxn) {WM_COMMAND, (id), &AfxHandlerThunk<ThisClass, memberFxn>},
#define ON_WM_PAINT() {WM_PAINT, 0, &AfxHandlerThunk<ThisClass, &ThisClass::OnPaint>},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, &AfxHandlerThunk<ThisClass, &ThisClass::OnQueryDragIcon>},

class CCmdTarget {
  public:
    virtual ~CCmdTarget() = default;

    // The handler of message (and command id) in this object's maps, or null.
    const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message, UINT id) const;

  protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

class CWnd : public CCmdTarget {
  public:
    HWND m_hWnd = nullptr;

    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }

  protected:
    // Leaves the message being handled to the system's default processing.
    LRESULT Default();

    bool m_bDefaultRequested = false;
};

// What a dialog's data exchange works on; this framework moves no data of its own.
struct CDataExchange {
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

class CDialog : public CWnd {
  public:
    CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr)
        : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

    // Runs the dialog of the template from the executable's resources until it is ended.
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

    void OnOK() { EndDialog(IDOK); }
    void OnCancel() { EndDialog(IDCANCEL); }

  protected:
    virtual void DoDataExchange(CDataExchange* pDX);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

class CPaintDC {
  public:
    explicit CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }
    ~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }

    HDC m_hDC;

  private:
    HWND m_hWnd;
    PAINTSTRUCT m_ps;
};
