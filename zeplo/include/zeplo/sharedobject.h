#ifndef ZEPLO_SHAREDOBJECT_H
#define ZEPLO_SHAREDOBJECT_H

namespace Zeplo {

class SharedObject {
public:
    // The loaded object, or null when the path names no loadable library.
    static SharedObject* Load(const char* path);
    // The reason for the calling thread's last failed load or look-up.
    static const char* GetErrorString();

    virtual ~SharedObject();
    virtual const char* GetPath() const;
    virtual void* GetSymbol(const char* name) const = 0;
    virtual void* GetHandle() const = 0;

protected:
    explicit SharedObject(const char* path);

private:
    char* path;
};

}  // namespace Zeplo

#endif
