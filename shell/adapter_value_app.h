// The application: makes the working copy of the command tail and runs the dialog once.
#pragma once

#include "framework/application.h"

class CAdapterValueApp : public CWinApp {
  public:
    CAdapterValueApp();

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CAdapterValueApp theApp;
