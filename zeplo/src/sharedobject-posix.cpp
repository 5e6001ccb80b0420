/*
 * Loads shared libraries through dlopen and keeps the text of the last failure for the whole
 * process. Load returns an object only when its handle is open, and the caller then owns it;
 * deleting it closes the library. A failing constructor records its reason before Load discards
 * the object, so GetErrorString can still report it.
 */
#include "zeplo/sharedobject.h"

#include <dlfcn.h>
#include <cstdio>
#include <mutex>

namespace Zeplo {

namespace {

// The reason for the last failed load or look-up, taken from dlerror() at
// the failure, before anything else can replace it.
char errorText[1024];
std::mutex errorLock;

void CaptureError()
{
    const char* text = dlerror();
    std::lock_guard<std::mutex> hold(errorLock);
    std::snprintf(errorText, sizeof errorText, "%s", text != nullptr ? text : "");
}

class PosixSharedObject : public SharedObject {
public:
    explicit PosixSharedObject(const char* path)
        : SharedObject(path), handle(path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr)
    {
        if (handle == nullptr)
            CaptureError();
    }

    ~PosixSharedObject() override
    {
        if (handle != nullptr)
            dlclose(handle);
    }

    void* GetSymbol(const char* name) const override
    {
        // Clears any older error, so that text captured below belongs to this look-up.
        dlerror();
        void* symbol = dlsym(handle, name);
        if (symbol == nullptr)
            CaptureError();
        return symbol;
    }

    void* GetHandle() const override { return handle; }

private:
    void* handle;
};

}  // namespace

SharedObject* SharedObject::Load(const char* path)
{
    PosixSharedObject* object = new PosixSharedObject(path);
    if (object->GetHandle() != nullptr)
        return object;
    delete object;
    return nullptr;
}

const char* SharedObject::GetErrorString()
{
    std::lock_guard<std::mutex> hold(errorLock);
    return errorText[0] != '\0' ? errorText : nullptr;
}

}  // namespace Zeplo
