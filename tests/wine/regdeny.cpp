// Leaves a key readable but no longer writable for anyone, as on a machine where the caller
// lacks write access to an adapter's key; with "allow", gives full access back.
//   regdeny KEY-UNDER-HKLM [allow]
#include <windows.h>

#include <aclapi.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: regdeny KEY-UNDER-HKLM [allow]\n");
        return 2;
    }
    const bool allow = argc == 3;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, argv[1], 0, WRITE_DAC, &key) != ERROR_SUCCESS) {
        std::fprintf(stderr, "regdeny: can't open %s\n", argv[1]);
        return 1;
    }
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    EXPLICIT_ACCESSA access{};
    access.grfAccessPermissions = allow ? KEY_ALL_ACCESS : KEY_READ | WRITE_DAC;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPSTR>(everyone);
    PACL acl = nullptr;
    DWORD status = SetEntriesInAclA(1, &access, nullptr, &acl);
    if (status == ERROR_SUCCESS) {
        status = SetSecurityInfo(key, SE_REGISTRY_KEY,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl, nullptr);
    }
    LocalFree(acl);
    FreeSid(everyone);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "regdeny: can't set the key's security (error %lu)\n", status);
        return 1;
    }
    return 0;
}
